"""The upgrade page in a real browser: Debian's Chromium, headless, driven by
chromium-driver through python3-selenium, against busybox httpd on 127.0.0.1
serving web/ and its CGI over update-sim's simulated cameras.

With UPDATE_WEB_SCREENSHOTS=DIR each state the page reaches is saved there
as a PNG (scripts/web-screenshots.sh makes docs/web/ so).

  browser_test.py UPDATE_SIM MKUPFW MKCAMERA
"""

import base64
import contextlib
import json
import os
import re
import signal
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
ENDED = ("Installed", "Not installed", "Cancelled", "Connection lost",
         "Stopped while switching slots")
TRIAL = ("--set", "bootlimit=3")
LARGE = ("--size", "fs=64M")
SHOTS = os.environ.get("UPDATE_WEB_SCREENSHOTS")

# What the page records of itself while an upload runs: every text of the
# upload and installation lines, in order.
RECORDER = """
window.seen = {bar: [], text: []};
const bar = document.getElementById('bar');
new MutationObserver(() => window.seen.bar.push(bar.value))
    .observe(bar, {attributes: true});
const text = document.getElementById('progress-text');
new MutationObserver(() => window.seen.text.push(text.textContent))
    .observe(text, {childList: true, characterData: true, subtree: true});
"""

# Whether leaving the page now would ask first.
LEAVING = """
const e = new Event('beforeunload', {cancelable: true});
window.dispatchEvent(e);
return e.defaultPrevented;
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
    # DevTools' page events, among them the dialogs the browser opens.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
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

    def slow_upload(self, driver=None, rate=16 << 20):
        """The browser sends at most 16 MB/s (or `rate`) from here on (until
        the test's end): a large image then takes seconds to arrive whatever
        the host's pace, so what must happen during an installation certainly
        does."""
        driver = driver or self.driver
        driver.set_network_conditions(offline=False, latency=0,
                                      download_throughput=1 << 30, upload_throughput=rate)
        self.addCleanup(driver.delete_network_conditions)

    def dialogs_opened(self):
        """The types of the dialogs the browser opened since the last call
        (DevTools' Page.javascriptDialogOpening)."""
        events = (json.loads(e["message"])["message"] for e in self.driver.get_log("performance"))
        return [e["params"]["type"] for e in events
                if e["method"] == "Page.javascriptDialogOpening"]

    def reload_by_script(self):
        """Reloads the page as a link would (not as the driver's own refresh,
        which answers the question itself) and waits for the new page."""
        self.driver.execute_script("window.before = true; setTimeout(() => location.reload(), 0)")
        self.wait(lambda d: d.execute_script("return !window.before"), "the page reloaded")
        self.wait(lambda d: d.find_elements(By.ID, "running-slot"), "the running slot")

    def choose_and_install(self, path, driver=None):
        driver = driver or self.driver
        driver.execute_script(RECORDER)
        driver.find_element(By.ID, "image").send_keys(path)
        driver.find_element(By.ID, "install").click()

    def wait_for_end(self, driver=None):
        self.wait(lambda d: d.find_element(By.ID, "state-title").text in ENDED, "an end", driver)
        return self.text("state-title", driver)

    def test_good_image_then_restart_then_a_second_upgrade(self):
        # The chosen file's header shows before Install; one bar rises
        # evenly to success; the restart runs the new slot's version, where
        # a second upgrade installs too.
        root = self.tools.camera("good", *LARGE)
        faults = os.path.join(root, "faults")
        with open(faults, "w") as f:
            # The read-back at about 20 MB/s, a camera's NAND (the simulated
            # one reads it faster than the page polls): the page sees it as
            # it sees the upload and the writing.
            f.write("slow read %s 20\n" % webcam.device(root, "fs2"))
        second = self.tools.image("second", ker="4.2.2.12", fs="40.7.0.82")
        with webcam.Server(self.tools, root) as server:
            self.open(server)
            self.assertEqual(self.text("running-slot"), "1")
            self.assertEqual(self.text("running-version"), "40.7.0.80")
            self.shot("01-page")
            self.driver.find_element(By.ID, "image").send_keys(self.large)
            self.wait(lambda d: d.find_element(By.ID, "preview-table").is_displayed(),
                      "the image's header")
            rows = [r.text for r in self.driver.find_elements(By.CSS_SELECTOR,
                                                              "#preview-table tbody tr")]
            self.assertEqual(len(rows), 2, rows)
            self.assertTrue(rows[0].startswith("kernel (ker) 4.2.2.11 1.5 MB"), rows)
            self.assertTrue(rows[1].startswith("root file system (fs) 40.7.0.81 62.9 MB"), rows)
            self.shot("02-header-before-install")
            self.slow_upload()
            self.driver.execute_script(RECORDER)
            self.driver.find_element(By.ID, "install").click()
            self.wait(lambda d: "Writing" in d.find_element(By.ID, "progress-text").text,
                      "the installation under way")
            self.shot("03-installing")
            self.assertEqual(self.wait_for_end(), "Installed")
            self.assertEqual(self.text("words"),
                             "The new firmware is installed. It runs once the camera restarts.")
            self.assertEqual(self.text("message"), "update success!")
            os.remove(faults)
            seen = self.driver.execute_script("return window.seen")
            bar = [int(v) for v in seen["bar"]]
            self.assertEqual(bar, sorted(bar), "the bar went back")
            self.assertEqual(bar[-1], 1000)
            for stage in ("Uploading: ", "Writing fs2", "Reading back what was written fs2"):
                self.assertTrue(any(stage in t for t in seen["text"]), (stage, seen["text"]))
            # Each step of the bar is the work between two polls (300 ms, the
            # tool writing its progress every 250 ms): at these rates at most
            # a twentieth of the bar. A tenth leaves room for polls twice as
            # far apart on a busy machine, and no more: the bar that counted
            # the tool's reading of the payloads, which for an upload is never
            # counted until the end, stopped at three quarters and jumped a
            # quarter at the answer.
            steps = [b - a for a, b in zip([0] + bar, bar)]
            self.assertLessEqual(max(steps), 100, bar)
            self.wait(lambda d: "slot 2 starts at the next restart" in
                      d.find_element(By.ID, "firmware-slot").text, "the next slot")
            self.shot("04-installed")

            self.driver.find_element(By.ID, "restart").click()
            self.wait(lambda d: d.find_element(By.ID, "words").text ==
                      "The camera has restarted and runs 40.7.0.81 from slot 2.", "the restart")
            self.assertEqual(webcam.running_slot(root), 2)
            self.assertTrue(self.driver.find_element(By.ID, "trial").get_attribute("hidden"))
            self.shot("05-restarted")

            self.choose_and_install(second)
            self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))
            self.driver.find_element(By.ID, "restart").click()
            self.wait(lambda d: d.find_element(By.ID, "words").text ==
                      "The camera has restarted and runs 40.7.0.82 from slot 1.",
                      "the second restart")
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#firmware-table tbody tr")
            self.assertIn("fs1 40.7.0.82 running", [r.text for r in rows])

    def test_a_file_that_is_not_an_image_shows_so_before_install(self):
        path = os.path.join(self.tools.scratch("text"), "notes.txt")
        with open(path, "w") as f:
            f.write("not firmware\n" * 400)
        root = self.tools.camera("header")
        with webcam.Server(self.tools, root) as server:
            self.open(server)
            self.driver.find_element(By.ID, "image").send_keys(path)
            self.wait(lambda d: d.find_element(By.ID, "preview").is_displayed(), "the header")
            self.assertEqual(self.text("preview-words"), "notes.txt (0.0 MB) is not an upgrade "
                             "image: its first 2048 bytes are no image header.")
            self.shot("06-header-not-an-image")

    def test_restart_outcomes(self):
        # After "Restart now" the page tells the slot that answers: the new
        # one on trial (kept, or undone), the old one when the new did not
        # start, and "not answering" only while nothing answers.
        broken = self.tools.image("broken-kernel", kernel_starts=b"CAMCOMP1")
        good = self.tools.image("trial")
        for case in ("kept", "undone", "did not start", "not answering"):
            with self.subTest(case=case):
                root = self.tools.camera(case.replace(" ", "-"), *TRIAL)
                port = webcam.free_port()
                reboot = None
                if case == "not answering":
                    # The restart takes the web server down with it.
                    reboot = os.path.join(os.path.dirname(root), "reboot")
                    with open(reboot, "w") as f:
                        f.write("#!/bin/sh\n\"%s\" --boot \"$UPDATE_SIM_ROOT\" >/dev/null\n"
                                "kill $(cat \"%s/httpd.pid\")\n"
                                % (self.tools.mkcamera, os.path.dirname(root)))
                    os.chmod(reboot, 0o755)
                server = webcam.Server(self.tools, root, port=port, reboot=reboot)
                with server:
                    with open(os.path.join(os.path.dirname(root), "httpd.pid"), "w") as f:
                        f.write(str(server.process.pid))
                    self.open(server)
                    self.choose_and_install(broken if case == "did not start" else good)
                    self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))
                    self.driver.find_element(By.ID, "restart").click()
                    if case == "not answering":
                        self.wait(lambda d: d.find_element(By.ID, "words").text ==
                                  "The camera is not answering yet.", "no answer")
                        self.assertFalse(self.driver.find_element(By.ID, "firmware-table")
                                         .is_displayed(), "the table before the restart")
                        self.shot("09-restart-not-answering")
                    else:
                        self.follow_restart(case, root)
                if case == "not answering":
                    with webcam.Server(self.tools, root, port=port):
                        self.wait(lambda d: d.find_element(By.ID, "state-title").text ==
                                  "Restarted", "the answer once the camera is back")

    def follow_restart(self, case, root):
        if case == "did not start":
            self.wait(lambda d: d.find_element(By.ID, "state-title").text ==
                      "Back on the old firmware", "the fallback")
            self.assertEqual(self.text("words"), "Back on slot 1: the new firmware "
                             "did not start. The camera runs 40.7.0.80 from slot 1.")
            self.shot("10-restart-back-on-the-old-slot")
            return
        self.wait(lambda d: d.find_element(By.ID, "trial").is_displayed(), "the trial")
        self.assertEqual(self.text("trial-title"), "New firmware on trial (boot 1 of 3)")
        self.assertIn("goes back to slot 1 after 3 restarts", self.text("trial-words"))
        if case == "kept":
            self.shot("11-trial")
            self.driver.find_element(By.ID, "keep").click()
            self.wait(lambda d: d.find_element(By.ID, "state-title").text ==
                      "Firmware kept", "the trial kept")
            self.wait(lambda d: not d.find_element(By.ID, "trial").is_displayed(),
                      "the trial's end")
            self.shot("12-trial-kept")
            for _ in range(4):
                subprocess.run([self.tools.mkcamera, "--boot", root], check=True,
                               stdout=subprocess.DEVNULL)
            self.assertEqual(webcam.running_slot(root), 2)
        else:
            self.driver.find_element(By.ID, "go-back").click()
            self.wait(lambda d: d.find_element(By.ID, "words").text ==
                      "The camera has restarted and runs 40.7.0.80 from slot 1.", "the way back")
            self.shot("13-trial-undone")
            self.assertEqual(webcam.running_slot(root), 1)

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
             "Refused: the file is not signed.", "firmware untouched"),
            ("untrusted-key", keyring,
             self.tools.image("other", signing=("--sign", other, "--security-version", "2")),
             "Refused: the file is signed with a key this camera does not trust.",
             "firmware untouched"),
            ("older-than-allowed", keyring, self.tools.image("old", signing=signed),
             "Refused: this firmware is older than the camera allows", "firmware untouched"),
            ("wrong-hardware", ("sensor",), self.tools.image("sensor", fs="40.7.0.64"),
             "Refused: wrong hardware. This camera has imx327 Sensor and needs firmware "
             "version 7.0.65 or later.", "firmware untouched"),
            # The gate's one save of the chip information made already: the
            # refusal itself must leave the flash without any operation.
            ("too-large", ("--size", "fs=4M", "--set", "chipinfo=" + webcam.chip_info(self.tools)),
             self.tools.image("too-large"), "Too large for this camera's flash: the new root "
             "file system does not fit its 4.2 MB partition. Nothing was changed.", "untouched"),
            ("damaged", (), damaged, "The image is damaged", "fs2 incomplete"),
            ("not-an-image", (), jpeg, "Refused: not an upgrade image", "firmware untouched"),
        ]
        for name, options, image, words, flash in cases:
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
                    self.shot("07-refused-" + name)
                    # A failure leaves no progress behind it, and the table
                    # read again names a slot left half written.
                    self.assertFalse(self.driver.find_element(By.ID, "bar").is_displayed())
                    if flash == "fs2 incomplete":
                        self.wait_for_incomplete_spare()
                    else:
                        self.assertNotIn("incomplete", self.text("firmware-table"))
                self.assertEqual(webcam.boot_variables(self.tools, root), before)
                self.assertEqual(webcam.running_slot(root), 1)
                if flash != "fs2 incomplete":
                    self.assertEqual(webcam.flash_changes(
                        root, firmware_only=flash == "firmware untouched"), [])

    def wait_for_incomplete_spare(self):
        self.wait(lambda d: "fs2 incomplete" in [r.text for r in d.find_elements(
            By.CSS_SELECTOR, "#firmware-table tbody tr")], "fs2 incomplete")
        self.assertEqual(self.text("firmware-note"), "Slot 2 is incomplete: an installation "
                         "into it did not finish, so it cannot start until new firmware is "
                         "installed into it.")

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
                self.wait(lambda d: "Writing" in d.find_element(By.ID, "progress-text").text,
                          "the first installation under way")
                self.open(server, second)
                self.wait(lambda d: d.find_element(By.ID, "state-title").text ==
                          "Another installation is running", "the other installation", second)
                self.assertFalse(second.find_element(By.ID, "cancel").is_displayed())
                self.wait(lambda d: d.find_element(By.ID, "firmware-note").text ==
                          "Slot 2 is incomplete: the installation under way is writing it.",
                          "the slot being written", second)
                self.shot("14-opened-during-another-install", second)
                self.choose_and_install(self.big, second)
                self.assertEqual(self.wait_for_end(second), "Not installed")
                self.assertNotIn(self.text("state-title"), ENDED,
                                 "the first installation ended before the second upload")
                self.assertTrue(self.text("words", second).startswith(
                    "Another update is running"), self.text("words", second))
                self.wait(lambda d: d.find_element(By.ID, "firmware-note").text ==
                          "Slot 2 is incomplete: the installation under way is writing it.",
                          "the slot being written", second)
                self.shot("15-another-update-running", second)
                self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))
                # The second page still tells its own answer.
                self.assertEqual(self.text("state-title", second), "Not installed")
        finally:
            second.quit()
        self.assertIn("ubi.mtd=fs2", webcam.boot_variables(self.tools, root)[0])

    def test_leaving_during_an_upload_asks_first(self):
        # Reloading during an upload opens the browser's question (after the
        # click on Install, the gesture a page needs to ask); chromedriver
        # answers it at once with "leave", as headless Chromium draws no
        # dialog and leaves none for DevTools' Page.handleJavaScriptDialog.
        # The reloaded page then tells how the cut upload ended, and once an
        # installation has ended, leaving asks nothing.
        root = self.tools.camera("leave")
        before = webcam.boot_variables(self.tools, root)
        with webcam.Server(self.tools, root) as server:
            self.open(server)
            self.slow_upload(rate=4 << 20)
            self.choose_and_install(self.big)
            self.wait(lambda d: 30 <= int(d.find_element(By.ID, "bar")
                                          .get_attribute("value")), "the upload under way")
            self.shot("16-upload-under-way")
            self.dialogs_opened()
            self.reload_by_script()
            self.assertEqual(self.dialogs_opened(), ["beforeunload"])
            self.wait(lambda d: d.find_element(By.ID, "state-title").text.startswith(
                "Last installation on "), "the cut upload's end")
            self.assertIn("not installed", self.text("state-title"))
            self.assertTrue(self.text("words").startswith("The upload broke off"),
                            self.text("words"))
            self.assertEqual(webcam.boot_variables(self.tools, root), before)

            self.driver.delete_network_conditions()
            self.choose_and_install(self.tools.image("idle"))
            self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))
            self.dialogs_opened()
            self.reload_by_script()
            self.assertEqual(self.dialogs_opened(), [])

    def test_cancel_then_reopen_then_the_next_works(self):
        # Leaving mid-upload asks first; a cancel reads as cancelled once
        # the camera said how the run ended, and changes nothing; a page
        # opened afterwards shows that last run; the next upload installs.
        root = self.tools.camera("cancel", *LARGE)
        before = webcam.boot_variables(self.tools, root)
        with webcam.Server(self.tools, root) as server:
            self.open(server)
            self.slow_upload()
            self.choose_and_install(self.large)
            self.wait(lambda d: 30 <= int(d.find_element(By.ID, "bar")
                                          .get_attribute("value")), "the upload under way")
            # Leaving asks first (the browser's own dialog, which headless
            # Chromium under a driver does not show: the event is asked).
            self.assertTrue(self.driver.execute_script(LEAVING), "leaving would not ask")
            self.driver.find_element(By.ID, "cancel").click()
            self.assertEqual(self.wait_for_end(), "Cancelled")
            self.wait(lambda d: "The upload broke off" in d.find_element(By.ID, "words").text,
                      "the camera's outcome")
            self.assertTrue(self.text("words").startswith("You cancelled the upload."))
            self.assertFalse(self.driver.find_element(By.ID, "bar").is_displayed())
            self.wait_for_incomplete_spare()
            self.shot("17-cancelled")
            self.assertEqual(webcam.boot_variables(self.tools, root), before)
            self.assertFalse(self.driver.execute_script(LEAVING), "leaving asks after the end")
            self.open(server)
            self.wait(lambda d: d.find_element(By.ID, "state-title").text.startswith(
                "Last installation on "), "the last run")
            self.assertIn("not installed", self.text("state-title"))
            self.shot("18-opened-after-an-install")
            self.choose_and_install(self.tools.image("after"))
            self.assertEqual(self.wait_for_end(), "Installed", self.text("words"))

    def test_a_lost_connection_is_told_by_the_switch(self):
        # The whole image arrived, then the connection was lost before the
        # answer: the page tells what the tool left in the progress file,
        # installed only when it switched, and a switch it could not store
        # (18) as the old slot still starting.
        release = os.path.join(self.tmp.name, "release")
        wrapper = os.path.join(self.tools.scratch("held"), "update")
        with open(wrapper, "w") as f:
            # An installation's answer is held back until the test has cut
            # the connection; sixty seconds at most.
            f.write('#!/bin/sh\n[ "$1" = -u ] || exec "%s" "$@"\n"%s" "$@"\nstatus=$?\n'
                    'n=0\nwhile [ ! -e "%s" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done\n'
                    'exit $status\n' % (self.tools.update_sim, self.tools.update_sim, release))
        os.chmod(wrapper, 0o755)
        cases = [
            ("switched", "", "Installed", "The whole image had arrived and the camera installed "
             "it. The new firmware is installed. It runs once the camera restarts.", 2),
            ("switch not stored", webcam.switch_save_faults(self.tools, self.big), "Not installed",
             "The whole image had arrived. The firmware was written but the "
             "boot settings could not be stored; the camera still starts its current firmware.",
             1),
        ]
        for name, faults, title, words, next_slot in cases:
            with self.subTest(name=name):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(release)
                root = self.tools.camera(name.replace(" ", "-"))
                with open(os.path.join(root, "faults"), "w") as f:
                    f.write(faults)
                server = webcam.Server(self.tools, root, update=wrapper)
                with server:
                    self.open(server)
                    self.choose_and_install(self.big)
                    progress = os.path.join(root, "tmp", "upfw", "progress")
                    deadline = time.monotonic() + WAIT
                    while not webcam.read_text(progress).count('"result"'):
                        self.assertLess(time.monotonic(), deadline, "the installation never ended")
                        time.sleep(0.1)
                    os.remove(os.path.join(root, "faults"))
                    self.assertTrue(server.cut_cgi_connections(), "no upload to cut")
                    self.wait(lambda d: d.find_element(By.ID, "state-title").text ==
                              "Connection lost", "the lost connection")
                    self.wait(lambda d: d.find_element(By.ID, "state-title").text == title,
                              "the camera's outcome")
                    open(release, "w").close()
                    self.assertEqual(self.text("words"), words)
                    self.wait(lambda d: ("slot 2 starts at the next restart" in
                                         d.find_element(By.ID, "firmware-slot").text) ==
                              (next_slot == 2), "the next slot")
                    self.assertEqual(self.driver.find_element(By.ID, "restart").is_displayed(),
                                     next_slot == 2)
                    if next_slot == 1:
                        self.shot("21-connection-lost-switch-not-stored")
                self.assertIn("ubi.mtd=fs%d" % next_slot,
                              webcam.boot_variables(self.tools, root)[0])

    def test_killed_while_switching_slots(self):
        # The tool killed in the switch, between the two copies of the
        # environment: the newer copy already names slot 2. The upload's
        # answer, and the page opened afterwards, say the run stopped while
        # switching and name the slot the environment starts, as the camera's
        # boot loader does.
        root = self.tools.camera("killed-switching")
        work = os.path.dirname(root)
        pid_file = os.path.join(work, "update.pid")
        wrapper = os.path.join(work, "update")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = -u ] && echo $$ >"%s"\nexec "%s" "$@"\n'
                    % (pid_file, self.tools.update_sim))
        os.chmod(wrapper, 0o755)
        env_devices = webcam.environment_devices(root)
        with open(os.path.join(root, "faults"), "w") as f:
            # Each erase of a copy takes a third of a second: the switch
            # waits there, after the first copy was written, long enough
            # for the kill.
            f.write("".join("slow erase %s 300000\n" % d for d in sorted(env_devices)))
        progress = os.path.join(root, "tmp", "upfw", "progress")
        with webcam.Server(self.tools, root, update=wrapper) as server:
            self.open(server)
            self.choose_and_install(self.big)
            deadline = time.monotonic() + WAIT
            while '"stage":"switch"' not in webcam.read_text(progress):
                self.assertLess(time.monotonic(), deadline, "the switch never began")
                time.sleep(0.02)
            before_switch = len(webcam.flash_changes(root))
            while [op.split()[0] for op in webcam.flash_changes(root)[before_switch:]] != [
                    "erase", "write"]:
                self.assertLess(time.monotonic(), deadline, "the first copy was never written")
                time.sleep(0.02)
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGKILL)
            self.assertEqual(self.wait_for_end(), "Stopped while switching slots",
                             self.text("words"))
            words = ("The installation was stopped while it switched slots: the camera starts "
                     "the slot its boot settings name, shown above. Slot 2 starts at the next "
                     "restart.")
            self.wait(lambda d: "next restart" in d.find_element(By.ID, "words").text,
                      "the next slot")
            self.assertEqual(self.text("words"), words)
            self.open(server)
            self.wait(lambda d: d.find_element(By.ID, "state-title").text.endswith(
                ": stopped while switching slots"), "the last run")
            self.wait(lambda d: "next restart" in d.find_element(By.ID, "words").text,
                      "the next slot")
            self.assertEqual(self.text("words"), words)
            self.assertIn("slot 2 starts at the next restart", self.text("firmware-slot"))
            self.shot("22-opened-after-a-kill-while-switching")
        os.remove(os.path.join(root, "faults"))
        self.assertIn("ubi.mtd=fs2", webcam.boot_variables(self.tools, root)[0])
        self.assertEqual(subprocess.run([self.tools.mkcamera, "--boot", root], check=True,
                                        capture_output=True, text=True).stdout.split()[:3],
                         ["boots", "slot", "2"])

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
                self.shot("19-plain-form", driver)
                driver.find_element(By.ID, "image").send_keys(self.big)
                driver.find_element(By.ID, "install").click()
                self.wait(lambda d: d.find_elements(By.ID, "words"), "the answer", driver)
                self.assertEqual(self.text("words", driver),
                                 "The new firmware is installed. It runs once the camera restarts.")
                self.assertEqual(self.text("message", driver), "update success!")
                self.shot("20-plain-form-installed", driver)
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
