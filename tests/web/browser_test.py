"""The upgrade page in a real browser: Debian's Chromium, headless, driven by
chromium-driver through python3-selenium, against busybox httpd on 127.0.0.1
serving web/ and its CGI over update-sim's simulated cameras.

With UPDATE_WEB_SCREENSHOTS=DIR each state the page reaches is saved there
as a PNG (scripts/web-screenshots.sh makes docs/web/ so).

  browser_test.py UPDATE_SIM MKUPFW MKCAMERA
"""

import base64
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import webcam

WAIT = 120  # seconds for any one thing the page must reach
ENDED = ("Installed", "Not installed", "Upload broke off")
LARGE = ("--size", "fs=64M")
SHOTS = os.environ.get("UPDATE_WEB_SCREENSHOTS")

# What the page records of itself while an upload runs: every text of the
# upload and installation lines, in order.
RECORDER = """
window.seen = {upload: [], install: []};
for (const [key, id] of [['upload', 'upload-text'], ['install', 'install-text']]) {
  const node = document.getElementById(id);
  new MutationObserver(() => window.seen[key].push(node.textContent))
      .observe(node, {childList: true, characterData: true, subtree: true});
}
"""

# A JPEG photograph stand-in, drawn by the browser itself.
JPEG = """
const c = document.createElement('canvas');
c.width = 320; c.height = 240;
const g = c.getContext('2d');
for (let i = 0; i < 400; i++) {
  g.fillStyle = 'hsl(' + (i * 37 % 360) + ',70%,' + (30 + i % 50) + '%)';
  g.fillRect((i * 53) % 320, (i * 29) % 240, 24, 18);
}
return c.toDataURL('image/jpeg', 0.92);
"""


def start_browser(profile_parent, scripts=True):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # Root in a container, and a closed network: without these it hangs.
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + tempfile.mkdtemp(dir=profile_parent),
                "--window-size=900,1000"):
        options.add_argument(arg)
    if not scripts:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tools = webcam.Tools(*sys.argv[1:4], cls.tmp.name)
        cls.driver = start_browser(cls.tmp.name)
        cls.big = cls.tools.image("big", ker_size=3 * 1024 * 1024, fs_size=14 * 1024 * 1024)
        # A root file system of 60 MiB for a camera made with LARGE: sent
        # at the pace slow_upload sets, it arrives and installs over seconds,
        # so the page polls the installation many times and a cut certainly
        # falls inside the upload.
        cls.large = cls.tools.image("large", fs_size=60 * 1024 * 1024)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.tmp.cleanup()

    def shot(self, name, driver=None):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            (driver or self.driver).save_screenshot(os.path.join(SHOTS, name + ".png"))

    def text(self, element_id, driver=None):
        return (driver or self.driver).find_element(By.ID, element_id).text

    def wait(self, condition, what, driver=None, timeout=WAIT):
        try:
            # The firmware lines are redrawn whole: an element found may be
            # replaced before it is read.
            return WebDriverWait(driver or self.driver, timeout, 0.05,
                                 (StaleElementReferenceException,)).until(condition)
        except TimeoutException:
            self.fail("the page never showed %s" % what)

    def open(self, server, driver=None):
        driver = driver or self.driver
        driver.get(server.url)
        self.wait(lambda d: d.find_elements(By.ID, "running-slot"), "the running slot", driver)

    def slow_upload(self, driver=None):
        """The browser sends at most 16 MB/s from here on (until the test's
        end): a large image then takes seconds to arrive whatever the host's
        pace, so what must happen during an installation certainly does."""
        driver = driver or self.driver
        driver.set_network_conditions(offline=False, latency=0,
                                      download_throughput=1 << 30, upload_throughput=16 << 20)
        self.addCleanup(driver.delete_network_conditions)

    def choose_and_install(self, path, driver=None):
        driver = driver or self.driver
        driver.execute_script(RECORDER)
        driver.find_element(By.ID, "image").send_keys(path)
        driver.find_element(By.ID, "install").click()

    def wait_for_end(self, driver=None):
        self.wait(lambda d: d.find_element(By.ID, "state-title").text in ENDED, "an end", driver)
        return self.text("state-title", driver)

    def test_good_image_then_restart_then_a_second_upgrade(self):
        # The upload's and the installation's progress rise to success; the
        # restart runs the new slot, where a second upgrade installs too.
        root = self.tools.camera("good", *LARGE)
        second = self.tools.image("second", ker="4.2.2.12", fs="40.7.0.82")
        with webcam.Server(self.tools, root) as server:
            self.open(server)
            self.assertEqual(self.text("running-slot"), "1")
            self.shot("01-page")
            self.slow_upload()
            self.choose_and_install(self.large)
            self.wait(lambda d: re.search(r": [1-9][0-9]?%$", d.find_element(
                By.ID, "install-text").text), "the installation under way")
            self.shot("02-installing")
            self.assertEqual(self.wait_for_end(), "Installed")
            self.assertEqual(self.text("words"),
                             "The new firmware is installed. It runs once the camera restarts.")
            self.assertEqual(self.text("message"), "update success!")
            seen = self.driver.execute_script("return window.seen")
            size = os.path.getsize(self.large)
            self.assertIn("100%% of %d bytes" % size, seen["upload"])
            percents = [int(t.rsplit(" ", 1)[1].rstrip("%")) for t in seen["install"] if t]
            self.assertEqual(percents, sorted(percents))
            self.assertGreaterEqual(len({p for p in percents if 0 < p < 100}), 2, percents)
            self.assertEqual(percents[-1], 100)
            self.wait(lambda d: "slot 2 starts at the next restart" in
                      d.find_element(By.ID, "firmware-slot").text, "the next slot")
            self.shot("03-installed")

            self.driver.find_element(By.ID, "restart").click()
            self.wait(lambda d: d.find_element(By.ID, "words").text ==
                      "The camera has restarted and runs slot 2.", "the restart")
            self.assertEqual(webcam.running_slot(root), 2)
            self.shot("04-restarted")

            self.choose_and_install(second)
            self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))
            self.driver.find_element(By.ID, "restart").click()
            self.wait(lambda d: d.find_element(By.ID, "words").text ==
                      "The camera has restarted and runs slot 1.", "the second restart")
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#firmware-table tbody tr")
            self.assertIn("fs1 40.7.0.82 running", [r.text for r in rows])

    def test_refusals_are_named_and_change_nothing(self):
        # Each refusal reads as its cause in words, beside the tool's own
        # message; a refused image writes nothing, a damaged one switches
        # nothing.
        release, release_pub = self.tools.key("release")
        other, _ = self.tools.key("other")
        signed = ("--sign", release, "--security-version", "1")
        damaged = self.tools.image("damaged")
        with open(damaged, "r+b") as f:
            f.seek(-4096, os.SEEK_END)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        jpeg = os.path.join(self.tools.scratch("jpeg"), "photo.jpg")
        self.driver.get("about:blank")
        with open(jpeg, "wb") as f:
            f.write(base64.b64decode(self.driver.execute_script(JPEG).split(",", 1)[1]))
        keyring = ("--keyring", release_pub, "--security-version", "2")
        cases = [
            ("not-signed", keyring, self.tools.image("unsigned"),
             "Refused: the file is not signed.", True),
            ("untrusted-key", keyring,
             self.tools.image("other", signing=("--sign", other, "--security-version", "2")),
             "Refused: the file is signed with a key this camera does not trust.", True),
            ("older-than-allowed", keyring, self.tools.image("old", signing=signed),
             "Refused: this firmware is older than the camera allows", True),
            ("wrong-hardware", ("sensor",), self.tools.image("sensor", fs="40.7.0.64"),
             "Refused: wrong hardware.", True),
            ("damaged", (), damaged, "The image is damaged", False),
            ("not-an-image", (), jpeg, "Refused: not an upgrade image", True),
        ]
        for name, options, image, words, nothing_written in cases:
            with self.subTest(name=name):
                if options == ("sensor",):
                    root = self.tools.camera(name)
                    with open(os.path.join(root, "tmp", "sensor_type"), "w") as f:
                        f.write("imx327\n")
                else:
                    root = self.tools.camera(name, *options)
                before = webcam.boot_variables(self.tools, root)
                with webcam.Server(self.tools, root) as server:
                    self.open(server)
                    self.choose_and_install(image)
                    self.assertEqual(self.wait_for_end(), "Not installed")
                    self.assertTrue(self.text("words").startswith(words), self.text("words"))
                    self.assertTrue(self.text("message"))
                    self.shot("05-refused-" + name)
                self.assertEqual(webcam.boot_variables(self.tools, root), before)
                self.assertEqual(webcam.running_slot(root), 1)
                if nothing_written:
                    self.assertEqual(webcam.flash_changes(root, firmware_only=True), [])

    def test_another_update_running(self):
        # A second browser that uploads while the first one's image installs
        # is told another update is running; the first still installs. The
        # first image arrives at the pace slow_upload sets, over seconds:
        # the second answer must come while the first has not ended.
        root = self.tools.camera("busy", *LARGE)
        second = start_browser(self.tmp.name)
        try:
            with webcam.Server(self.tools, root) as server:
                self.open(server)
                self.slow_upload()
                self.choose_and_install(self.large)
                self.wait(lambda d: re.search(r": [0-9]+%$", d.find_element(
                    By.ID, "install-text").text), "the first installation under way")
                self.open(server, second)
                self.choose_and_install(self.big, second)
                self.assertEqual(self.wait_for_end(second), "Not installed")
                self.assertNotIn(self.text("state-title"), ENDED,
                                 "the first installation ended before the second upload")
                self.assertTrue(self.text("words", second).startswith(
                    "Another update is running"), self.text("words", second))
                self.shot("06-another-update-running", second)
                self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))
        finally:
            second.quit()
        self.assertIn("ubi.mtd=fs2", webcam.boot_variables(self.tools, root)[0])

    def test_upload_broken_off_then_the_next_works(self):
        # An upload cut mid-way leaves the camera as it was, and the next
        # upload installs.
        root = self.tools.camera("broken", *LARGE)
        before = webcam.boot_variables(self.tools, root)
        with webcam.Server(self.tools, root) as server:
            self.open(server)
            self.slow_upload()
            self.choose_and_install(self.large)
            self.wait(lambda d: 5 <= int(d.find_element(By.ID, "upload-bar")
                                         .get_attribute("value")) < 50, "the upload under way")
            self.driver.find_element(By.ID, "cancel").click()
            self.assertEqual(self.wait_for_end(), "Upload broke off")
            self.assertTrue(self.text("words").startswith("The upload broke off"))
            self.shot("07-upload-broke-off")
            deadline = time.monotonic() + WAIT
            while server.get_json().get("stage") != "failed":
                self.assertLess(time.monotonic(), deadline, "the cut run never ended")
                time.sleep(0.1)
            self.assertEqual(webcam.boot_variables(self.tools, root), before)
            self.assertEqual(self.text("running-slot"), "1")
            self.choose_and_install(self.tools.image("after"))
            self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))

    def test_scripts_off_the_plain_form_installs_and_restarts(self):
        # Without scripts the page is a plain form: the CGI answers a page in
        # words, whose "Restart now" restarts the camera.
        root = self.tools.camera("plain")
        driver = start_browser(self.tmp.name, scripts=False)
        try:
            with webcam.Server(self.tools, root) as server:
                driver.get(server.url)
                frame = driver.find_element(By.TAG_NAME, "iframe")
                driver.switch_to.frame(frame)
                self.assertEqual(driver.find_element(By.ID, "slot").text, "1")
                driver.switch_to.default_content()
                self.shot("08-plain-form", driver)
                driver.find_element(By.ID, "image").send_keys(self.big)
                driver.find_element(By.ID, "install").click()
                self.wait(lambda d: d.find_elements(By.ID, "words"), "the answer", driver)
                self.assertEqual(self.text("words", driver),
                                 "The new firmware is installed. It runs once the camera restarts.")
                self.assertEqual(self.text("message", driver), "update success!")
                self.shot("09-plain-form-installed", driver)
                driver.find_element(By.TAG_NAME, "button").click()
                self.wait(lambda d: "restarting" in d.find_element(By.TAG_NAME, "p").text,
                          "the restart", driver)
                deadline = time.monotonic() + WAIT
                while webcam.running_slot(root) != 2:
                    self.assertLess(time.monotonic(), deadline, "the camera never restarted")
                    time.sleep(0.1)
        finally:
            driver.quit()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
