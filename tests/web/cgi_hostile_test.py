"""The upgrade CGI against what a hostile neighbour or a broken client does.

Runs web/cgi-bin/upgrade.cgi under busybox sh as the web server would (the
request on standard input, its headers in the environment) over update-sim's
simulated cameras. The old CGI stored the upload through names in /dev/shm
that anyone could plant, served whatever the progress path linked to,
cleared the progress before looking at the length and polled for ever after
a killed run; each case below is one of those, or a request that must
change nothing.

  cgi_hostile_test.py UPDATE_SIM MKUPFW MKCAMERA
"""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import webcam

HOST = "camera.local"
SCRIPTED = {"HTTP_X_REQUESTED_WITH": "XMLHttpRequest"}
TIMEOUT = 60


def run_cgi(tools, root, method="GET", body=b"", query="", headers=None, length=None,
            content_type="application/octet-stream", stdin=None):
    """(status line, headers text, body text) of one CGI request."""
    env = tools.env(root)
    env.update(REQUEST_METHOD=method, QUERY_STRING=query, HTTP_HOST=HOST)
    if method == "POST":
        env["CONTENT_LENGTH"] = str(len(body)) if length is None else length
        env["CONTENT_TYPE"] = content_type
    env.update(headers or {})
    out = subprocess.run([tools.sh, webcam.CGI], env=env, input=None if stdin else body,
                         stdin=stdin, capture_output=True, timeout=TIMEOUT).stdout.decode()
    head, _, text = out.partition("\r\n\r\n")
    return head.splitlines()[0], head, text


def post_image(tools, root, image, **kwargs):
    with open(image, "rb") as f:
        return run_cgi(tools, root, "POST", f.read(), headers=dict(SCRIPTED), **kwargs)


def multipart(parts, boundary="----formboundary7MA4YWxk"):
    body = b""
    for headers, content in parts:
        body += b"--" + boundary.encode() + b"\r\n" + headers + b"\r\n\r\n" + content + b"\r\n"
    return body + b"--" + boundary.encode() + b"--\r\n", "multipart/form-data; boundary=" + boundary


def files_as_large_as(root, size):
    """Files under the camera other than its flash that could hold the image."""
    found = []
    for d, _, names in os.walk(root):
        for name in names:
            path = os.path.join(d, name)
            rel = os.path.relpath(path, root)
            if rel.startswith("dev/mtd") or os.path.islink(path) or not os.path.isfile(path):
                continue
            if os.path.getsize(path) >= size:
                found.append(rel)
    return found


class CgiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tools = webcam.Tools(*sys.argv[1:4], cls.tmp.name)
        cls.image = cls.tools.image("good")
        with open(cls.image, "rb") as f:
            cls.image_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_installed(self, answer):
        status, _, text = answer
        self.assertEqual(status, "Status: 200 OK", text)
        self.assertEqual(json.loads(text)["status"], 0, text)

    def test_planted_names_of_the_old_cgi_are_left_alone(self):
        # Given a link, a FIFO or a directory where the old CGI stored the
        # upload, an upload installs and neither follows nor touches it.
        for name in ("updateFM.bin", "updateFM.bin.part"):
            for kind in ("link", "fifo", "directory"):
                with self.subTest(name=name, kind=kind):
                    root = self.tools.camera("plant")
                    victim = os.path.join(os.path.dirname(root), "victim")
                    with open(victim, "w") as f:
                        f.write("root:x:0:0\n")
                    planted = os.path.join(root, "dev", "shm", name)
                    if kind == "link":
                        os.symlink(victim, planted)
                    elif kind == "fifo":
                        os.mkfifo(planted)
                    else:
                        os.mkdir(planted)
                    self.assert_installed(post_image(self.tools, root, self.image))
                    with open(victim) as f:
                        self.assertEqual(f.read(), "root:x:0:0\n")
                    self.assertEqual(sorted(os.listdir(os.path.join(root, "dev", "shm"))), [name])
                    if kind == "link":
                        self.assertEqual(os.readlink(planted), victim)
                    self.assertEqual(files_as_large_as(root, len(self.image_bytes) // 2), [])

    def test_progress_is_served_only_from_the_tools_own_directory(self):
        # Given a progress file the tool did not make, GET serves none of it.
        secret = "SECRET-SHADOW-LINE"
        for case in ("link in the tool's directory", "tool's directory is a link",
                     "tool's directory writable by others"):
            with self.subTest(case=case):
                root = self.tools.camera("progress")
                other = os.path.join(os.path.dirname(root), "elsewhere")
                os.mkdir(other)
                with open(os.path.join(other, "progress"), "w") as f:
                    f.write('{"stage":"write","x":"%s"}\n' % secret)
                tool_dir = os.path.join(root, "tmp", "upfw")
                if case == "tool's directory is a link":
                    os.symlink(other, tool_dir)
                else:
                    os.mkdir(tool_dir, 0o755)
                    if case.startswith("link"):
                        os.symlink(os.path.join(other, "progress"),
                                   os.path.join(tool_dir, "progress"))
                    else:
                        os.chmod(tool_dir, 0o777)
                        os.rename(os.path.join(other, "progress"),
                                  os.path.join(tool_dir, "progress"))
                status, _, text = run_cgi(self.tools, root)
                self.assertEqual(status, "Status: 200 OK")
                self.assertNotIn(secret, text)
                self.assertEqual(json.loads(text), {"stage": "none"})

    def test_a_length_that_is_no_image_changes_nothing(self):
        # Given a malformed, too large or too small length, nothing runs and
        # the last run's progress stays as it was.
        root = self.tools.camera("length")
        self.assert_installed(post_image(self.tools, root, self.image))
        progress = os.path.join(root, "tmp", "upfw", "progress")
        with open(progress) as f:
            before = f.read()
        os.remove(os.path.join(root, "flash.log"))
        with open(os.path.join(root, "proc", "mtd")) as f:
            largest = 2048 + sum(int(line.split()[1], 16) for line in f if line.startswith("mtd"))
        cases = [("huge", "9" * 40, "413"), ("one past the largest image", str(largest + 1), "413"),
                 ("letters", "12abc", "411"), ("negative", "-1", "411"), ("hex", "0x800", "411"),
                 ("leading zero", "07503872", "411"), ("empty", "", "411"),
                 ("space", " 7503872", "411"), ("shorter than a header", "100", "400")]
        for name, length, code in cases:
            with self.subTest(name=name):
                status, _, text = post_image(self.tools, root, self.image, length=length)
                self.assertTrue(status.startswith("Status: " + code), status + text)
                self.assertIn("error", json.loads(text))
                with open(progress) as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(webcam.flash_changes(root), [])

    def test_requests_not_from_the_page_are_refused(self):
        # A form or script of another site cannot install or restart; the
        # page's script and the page's own plain form can.
        form_body, form_type = multipart(
            [(b'Content-Disposition: form-data; name="image"; filename="up.bin"\r\n'
              b"Content-Type: application/octet-stream", self.image_bytes)])
        own = "http://" + HOST
        cases = [
            ("script", SCRIPTED, None, True),
            ("script from its page", dict(SCRIPTED, HTTP_ORIGIN=own), None, True),
            ("plain form from its page", {"HTTP_ORIGIN": own}, form_type, True),
            ("plain form, referer only", {"HTTP_REFERER": own + "/index.html"}, form_type, True),
            ("form of another site", {"HTTP_ORIGIN": "http://evil.example"}, form_type, False),
            ("form of a look-alike host", {"HTTP_ORIGIN": own + ".evil.example"}, form_type, False),
            ("opaque origin", {"HTTP_ORIGIN": "null"}, form_type, False),
            ("referer of another site", {"HTTP_REFERER": "http://evil.example/"}, form_type,
             False),
            ("no origin at all", {}, form_type, False),
            ("script header from another site", dict(SCRIPTED, HTTP_ORIGIN="http://evil.example"),
             None, False),
            ("script header, referer of another site",
             dict(SCRIPTED, HTTP_REFERER="http://evil.example/"), None, False),
        ]
        for name, headers, content_type, allowed in cases:
            with self.subTest(name=name):
                root = self.tools.camera("source")
                body = form_body if content_type else self.image_bytes
                status, _, text = run_cgi(self.tools, root, "POST", body, headers=headers,
                                          content_type=content_type or "application/octet-stream")
                if allowed:
                    self.assertEqual(status, "Status: 200 OK", text)
                    self.assertIn("ubi.mtd=fs2", webcam.boot_variables(self.tools, root)[0])
                else:
                    self.assertEqual(status, "Status: 403 Forbidden", text)
                    self.assertEqual(webcam.flash_changes(root), [])
                    self.assertFalse(os.path.exists(os.path.join(root, "tmp", "upfw")))
        root = self.tools.camera("restart")
        for name, method, headers, status in [
                ("restart from another site", "POST", {"HTTP_ORIGIN": "http://evil.example"},
                 "Status: 403 Forbidden"),
                ("restart by a link", "GET", {}, "Status: 400 Bad Request")]:
            with self.subTest(name=name):
                got, _, _ = run_cgi(self.tools, root, method, query="action=reboot",
                                    headers=headers, length="0")
                self.assertEqual(got, status)
                self.assertFalse(os.path.exists(os.path.join(root, "reboot.log")))

    def test_a_form_whose_first_part_is_not_the_file_is_refused(self):
        # The plain form's file is streamed only when it comes first; other
        # bodies are refused with what to send, before update runs.
        after_field, form_type = multipart(
            [(b'Content-Disposition: form-data; name="note"', b"hello"),
             (b'Content-Disposition: form-data; name="image"; filename="up.bin"',
              self.image_bytes)])
        for name, body, content_type in [("a field first", after_field, form_type),
                                         ("no boundary", after_field, "multipart/form-data"),
                                         ("text", self.image_bytes, "text/plain")]:
            with self.subTest(name=name):
                root = self.tools.camera("form")
                status, _, text = run_cgi(self.tools, root, "POST", body, headers=SCRIPTED,
                                          content_type=content_type)
                self.assertEqual(status, "Status: 415 Unsupported Media Type")
                self.assertIn("multipart/form-data", json.loads(text)["error"])
                self.assertFalse(os.path.exists(os.path.join(root, "tmp", "upfw")))

    def start_slow_post(self, root, extra_env=None):
        """A POST whose body arrives in two halves: (process, write the rest)."""
        env = self.tools.env(root)
        env.update(REQUEST_METHOD="POST", QUERY_STRING="", HTTP_HOST=HOST,
                   CONTENT_LENGTH=str(len(self.image_bytes)),
                   CONTENT_TYPE="application/octet-stream", **SCRIPTED)
        env.update(extra_env or {})
        cgi = subprocess.Popen([self.tools.sh, webcam.CGI], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
        half = len(self.image_bytes) // 2
        cgi.stdin.write(self.image_bytes[:half])
        cgi.stdin.flush()

        def rest():
            cgi.stdin.write(self.image_bytes[half:])
            cgi.stdin.close()
            cgi.stdin = None  # communicate() then only reads
        return cgi, rest

    def wait_for_stage(self, root, stages):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            _, _, text = run_cgi(self.tools, root)
            if json.loads(text)["stage"] in stages:
                return json.loads(text)
            time.sleep(0.1)
        self.fail("no stage of %s within %d s" % (stages, TIMEOUT))

    def test_two_posts_at_once(self):
        # While one upload installs, a second is refused as another update
        # running, and so is a restart; the first still ends as installed.
        root = self.tools.camera("two")
        first, rest = self.start_slow_post(root)
        try:
            self.wait_for_stage(root, ("erase", "write"))
            status, _, text = post_image(self.tools, root, self.image)
            self.assertEqual(status, "Status: 200 OK")
            answer = json.loads(text)
            self.assertEqual(answer["status"], 75)
            self.assertIn("Another update is running", answer["words"])
            self.assertIn("another update is running", answer["message"])
            status, _, _ = run_cgi(self.tools, root, "POST", query="action=reboot",
                                   headers=SCRIPTED)
            self.assertEqual(status, "Status: 409 Conflict")
            self.assertFalse(os.path.exists(os.path.join(root, "reboot.log")))
            rest()
            out, _ = first.communicate(timeout=TIMEOUT)
        finally:
            first.kill()
            first.wait()
        self.assertEqual(json.loads(out.decode().partition("\r\n\r\n")[2])["status"], 0)
        self.assertEqual(json.loads(run_cgi(self.tools, root)[2])["stage"], "done")

    def test_a_killed_run_reads_as_failed_once_the_lock_is_free(self):
        # An installation killed mid-way never writes done or failed; GET
        # says failed once nothing holds the lock, not while it runs.
        root = self.tools.camera("killed")
        pid_file = os.path.join(os.path.dirname(root), "update.pid")
        wrapper = os.path.join(os.path.dirname(root), "update")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >"%s"\nexec "%s" "$@"\n' % (pid_file, self.tools.update_sim))
        os.chmod(wrapper, 0o755)
        cgi, _ = self.start_slow_post(root, {"UPDATE": wrapper})
        try:
            running = self.wait_for_stage(root, ("erase", "write"))
            self.assertNotIn("result", running)
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGKILL)
            threading.Thread(target=cgi.communicate, kwargs={"timeout": TIMEOUT}).start()
            ended = self.wait_for_stage(root, ("failed",))
        finally:
            cgi.kill()
        self.assertEqual(ended["ended"], "killed")
        self.assertIsNone(ended["result"])
        # Killed before the switch: it did not switch.
        self.assertIn(ended["killed_in"], ("erase", "write", "readback", "record"))
        self.assertIs(ended["switched"], False)
        self.assertIn("ubi.mtd=fs1", webcam.boot_variables(self.tools, root)[0])

    def test_a_client_below_the_pace_frees_the_camera(self):
        # A client that sends part of the body and then a byte now and then
        # is cut at the upload's deadline, whether update is still reading
        # (the install ends as cut, its lock freed) or refused the header
        # at once (the unread rest is drained no longer than that).
        junk = bytes(2048) + self.image_bytes[2048:]
        for name, body, status in [("installing", self.image_bytes, 235),
                                   ("refused at the header", junk, 241)]:
            with self.subTest(name=name):
                root = self.tools.camera("slow")
                env = self.tools.env(root)
                env.update(REQUEST_METHOD="POST", QUERY_STRING="", HTTP_HOST=HOST,
                           CONTENT_LENGTH=str(len(body)), CONTENT_TYPE="application/octet-stream",
                           UPLOAD_MIN_RATE="4000000", UPLOAD_GRACE="2", **SCRIPTED)
                cgi = subprocess.Popen([self.tools.sh, webcam.CGI], env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                out = []
                reader = threading.Thread(target=lambda: out.append(cgi.stdout.read()))
                reader.start()
                try:
                    cgi.stdin.write(body[:len(body) // 2])
                    cgi.stdin.flush()
                    # One byte a second: every byte would restart a stall timer.
                    for at in range(len(body) // 2, len(body) // 2 + TIMEOUT):
                        if not reader.is_alive():
                            break
                        with contextlib.suppress(BrokenPipeError):
                            cgi.stdin.write(body[at:at + 1])
                            cgi.stdin.flush()
                        reader.join(1)
                    self.assertFalse(reader.is_alive(), "the slow client held the CGI")
                finally:
                    cgi.kill()
                    cgi.wait()
                answer = json.loads(out[0].decode().partition("\r\n\r\n")[2])
                self.assertEqual(answer["status"], status, answer)
                if status == 235:
                    self.assertTrue(answer["words"].startswith("The upload was too slow"), answer)
                self.assertIn("ubi.mtd=fs1", webcam.boot_variables(self.tools, root)[0])
                self.assert_installed(post_image(self.tools, root, self.image))

    def test_an_unread_body_is_drained_so_the_answer_arrives(self):
        # A body refused at its header is read to its end by the CGI: the
        # browser would otherwise see a reset connection, not the answer.
        root = self.tools.camera("drain")
        junk = bytes(2048) + self.image_bytes[2048:]
        with webcam.Server(self.tools, root) as server:
            status, text = server.post(junk, {"X-Requested-With": "XMLHttpRequest",
                                              "Content-Type": "application/octet-stream"})
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["status"], 241)

    def test_every_exit_status_of_the_tool_has_its_words(self):
        # The CGI's table of outcomes against the result codes the tool
        # exits with: each has a row of its own, and no row is for a status
        # the tool never gives.
        with open(os.path.join(webcam.SOURCE_DIR, "update", "result.h")) as f:
            header = f.read()
        codes = set()
        for enum in ("GateRefusal", "InstallFailure", "FlashFailure"):
            body = re.search(r"enum class %s[^{]*\{(.*?)\};" % enum, header, re.S).group(1)
            codes |= {int(v) for v in re.findall(r"= (-?\d+),", body)}
        with open(os.path.join(webcam.SOURCE_DIR, "cli", "run_lock.h")) as f:
            codes |= {int(v) for v in re.findall(r"Status = (\d+);", f.read())}
        # The header not parsed at all exits as the driver's -1 does.
        statuses = {code & 0xFF for code in codes} | {0}
        with open(webcam.CGI) as f:
            table = re.search(r"outcome_table\(\) \{\n  cat <<'EOF'\n(.*?)\nEOF", f.read(),
                              re.S).group(1)
        rows = [line.split("|") for line in table.splitlines()]
        listed = {int(s) for row in rows for s in row[0].split() if s != "*"}
        self.assertEqual(sorted(statuses - listed), [], "statuses without words")
        self.assertEqual(sorted(listed - statuses), [], "rows for statuses the tool never gives")
        self.assertEqual(rows[-1][:2], ["*", "*"], "no row for what nobody foresaw")
        # The CGI takes 129 to 159 for a tool killed by a signal.
        self.assertEqual([s for s in statuses if 128 < s < 160], [], "statuses of a killed tool")
        for row in rows:
            self.assertEqual(len(row), 4, row)
            self.assertIn(row[2], ("installed", "refused", "failed"), row)

    def test_outcomes_in_words(self):
        # The sentences that need the camera's facts: a file system too
        # large for its partition names the partition's size in MB; a
        # model's refusal says what the camera has and what it needs.
        root = self.tools.camera("small", "--size", "fs=4M")
        status, _, text = post_image(self.tools, root, self.image)
        answer = json.loads(text)
        self.assertEqual(answer["status"], 7, answer)
        self.assertEqual(answer["words"], "Too large for this camera's flash: the new root file "
                         "system does not fit its 4.2 MB partition. Nothing was changed.")
        root = self.tools.camera("sensor")
        with open(os.path.join(root, "tmp", "sensor_type"), "w") as f:
            f.write("imx327\n")
        old = self.tools.image("sensor", fs="40.7.0.64")
        answer = json.loads(post_image(self.tools, root, old)[2])
        self.assertEqual(answer["status"], 240, answer)
        self.assertEqual(answer["words"], "Refused: wrong hardware. This camera has imx327 Sensor "
                         "and needs firmware version 7.0.65 or later.")
        self.assertEqual(answer["message"], "imx327 Sensor version must >= 7.0.65")

    def test_the_ended_run_as_the_tool_left_it(self):
        # The progress line and the firmware after each way an installation
        # ends: switched only when the tool wrote done; a slot left half
        # written reads as incomplete, without the version its record kept;
        # a switch not stored (18) leaves the old slot next; a too-large
        # image erases nothing at all.
        switch_faults = webcam.switch_save_faults(self.tools, self.image)
        chip = ("--set", "chipinfo=" + webcam.chip_info(self.tools))
        cases = [
            # name, camera options, faults, status, switched, next, incomplete
            ("installed", (), "", 0, True, 2, []),
            ("write of the file system fails", (), "fail write /dev/mtd6 2\n", 10, False, 1,
             ["fs2"]),
            ("switch not stored", (), switch_faults, 18, False, 1, []),
            ("too large", ("--size", "fs=4M") + chip, "", 7, False, 1, []),
        ]
        for name, options, faults, status, switched, next_slot, incomplete in cases:
            with self.subTest(name=name):
                root = self.tools.camera("ended", *options)
                with open(os.path.join(root, "faults"), "w") as f:
                    f.write(faults)
                answer = json.loads(post_image(self.tools, root, self.image)[2])
                self.assertEqual(answer["status"], status, answer)
                os.remove(os.path.join(root, "faults"))
                line = json.loads(run_cgi(self.tools, root)[2])
                self.assertIs(line["switched"], switched, line)
                self.assertEqual(line["words"], answer["words"], line)
                firmware = json.loads(run_cgi(self.tools, root, query="firmware")[2])
                self.assertEqual(firmware["next"], next_slot, firmware)
                parts = {p["name"]: p for p in firmware["partitions"]}
                self.assertEqual(sorted(n for n, p in parts.items() if p["incomplete"]),
                                 incomplete, firmware)
                for n in incomplete:
                    self.assertEqual(parts[n]["version"], "", parts[n])
                if status == 18:
                    self.assertEqual(parts["fs2"]["version"], "40.7.0.81", parts)
                if status == 7:
                    self.assertEqual(answer["outcome"], "refused", answer)
                    self.assertEqual(webcam.flash_changes(root), [])
                html = run_cgi(self.tools, root, query="firmware=html")[2]
                for n in incomplete:
                    self.assertIn("<tr><td>%s</td><td>incomplete</td></tr>" % n, html)

    def test_only_the_reports_record_lines_name_partitions(self):
        # The firmware is read from `update -v` by its exact lines: a line
        # that merely mentions "incomplete", or a mark the report never
        # prints, names no partition and marks none incomplete.
        root = self.tools.camera("lines")
        fake = os.path.join(os.path.dirname(root), "update")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ncat <<'EOF'\n"
                    "Vantiro update version: 0.1.0.2\n"
                    "ker2:\n\tversion = 4.2.2.11\n\tnote    = incomplete\n"
                    "fs1:(current)\n\tversion = 40.7.0.80\n"
                    "fs2:(current)(incomplete)\n\tversion = 40.7.0.80\n\tsize    = 0 K\n"
                    "cfg:(incomplete) but more\n\tversion = 1.0.0.0\n"
                    "EOF\n")
        os.chmod(fake, 0o755)
        env = {"UPDATE": fake}
        out = subprocess.run([self.tools.sh, webcam.CGI], capture_output=True, timeout=TIMEOUT,
                             env=dict(self.tools.env(root), REQUEST_METHOD="GET",
                                      QUERY_STRING="firmware", **env)).stdout.decode()
        firmware = json.loads(out.partition("\r\n\r\n")[2])
        self.assertEqual(firmware["partitions"], [
            {"name": "ker2", "version": "4.2.2.11", "next": False, "incomplete": False},
            {"name": "fs1", "version": "40.7.0.80", "next": True, "incomplete": False},
            {"name": "fs2", "version": "", "next": True, "incomplete": True}])
        self.assertEqual(firmware["next"], 2)

    def test_trial_actions_only_from_the_page(self):
        # Keeping or undoing a trial takes the page's own request: another
        # site's changes nothing; the page's keeps it, and says so.
        root = self.tools.camera("trial", "--set", "bootlimit=3")
        self.assert_installed(post_image(self.tools, root, self.image))
        subprocess.run([self.tools.mkcamera, "--boot", root], check=True,
                       stdout=subprocess.DEVNULL)
        trial = {"slot": 2, "boots": 1, "limit": 3, "fallback": 1}
        self.assertEqual(json.loads(run_cgi(self.tools, root, query="firmware")[2])["trial"],
                         trial)
        for action in ("mark-good", "mark-bad"):
            for name, method, headers, status in [
                    ("another site", "POST", {"HTTP_ORIGIN": "http://evil.example"},
                     "Status: 403 Forbidden"),
                    ("a script of another site",
                     dict(SCRIPTED, HTTP_REFERER="http://evil.example/"), None,
                     "Status: 403 Forbidden"),
                    ("a link", "GET", {}, "Status: 400 Bad Request")]:
                with self.subTest(action=action, name=name):
                    if headers is None:
                        method, headers = "POST", dict(SCRIPTED, HTTP_REFERER="http://evil.example/")
                    got, _, _ = run_cgi(self.tools, root, method, query="action=" + action,
                                        headers=headers, length="0")
                    self.assertEqual(got, status)
                    answer = json.loads(run_cgi(self.tools, root, query="firmware")[2])
                    self.assertEqual((answer["running"], answer["trial"]), (2, trial))
        status, _, text = run_cgi(self.tools, root, "POST", query="action=mark-good",
                                  headers=SCRIPTED, length="0")
        self.assertEqual((status, json.loads(text)["status"]), ("Status: 200 OK", 0), text)
        self.assertNotIn("trial", json.loads(run_cgi(self.tools, root, query="firmware")[2]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
