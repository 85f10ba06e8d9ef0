"""update-agent end to end: the built agent against the suite's DDI server
(ddi_server.py, loopback only), installing onto a simulated camera through
update-sim. Run by ctest; the programs come from the environment:
AGENT_BINARY, UPDATE_SIM_BINARY, MKUPFW_BINARY, MKCAMERA_BINARY."""

import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ddi_server import DdiServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = os.environ.get("AGENT_BINARY", "")
SIM = os.environ.get("UPDATE_SIM_BINARY", "")
MKUPFW = os.environ.get("MKUPFW_BINARY", "")
MKCAMERA = os.environ.get("MKCAMERA_BINARY", "")
BOOT = os.path.join(HERE, "boot-camera.sh")


def run(args, timeout=120, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


class Camera:
    """A simulated camera in `directory`/camera and an image for it."""

    def __init__(self, directory, options=()):
        self.root = os.path.join(directory, "camera")
        made = run([MKCAMERA, "--force", "--size", "ker=1M", "--size", "fs=2M",
                    "--codec", "codec_internal", *options, self.root])
        assert made.returncode == 0, made.stderr
        parts = os.path.join(directory, "parts")
        os.mkdir(parts)
        noise = random.Random(23)
        for name, size in (("uImage", 300_000), ("rootfs", 700_000)):
            with open(os.path.join(parts, name), "wb") as f:
                f.write(noise.randbytes(size))
        with open(os.path.join(parts, "update"), "w") as f:
            f.write("#!/bin/sh\necho new tool\n")
        image = os.path.join(directory, "upfw.bin")
        made = run([MKUPFW, "-o", image,
                    "-e", "1:ker:4.2.2.11:" + os.path.join(parts, "uImage"),
                    "-e", "2:fs:40.7.0.81:" + os.path.join(parts, "rootfs") + ":2022/5/6:0:1",
                    "-e", "3:cmd:0.1.0.3:" + os.path.join(parts, "update")])
        assert made.returncode == 0, made.stderr
        with open(image, "rb") as f:
            self.image = f.read()

    def file(self, relative):
        return os.path.join(self.root, relative)

    def read(self, relative):
        with open(self.file(relative)) as f:
            return f.read()

    def slot(self):
        return "fs2" if "ubi.mtd=fs2" in self.read("proc/cmdline") else "fs1"

    def bootargs(self):
        shown = run([SIM, "--show"], env=dict(os.environ, UPDATE_SIM_ROOT=self.root)).stdout
        return [line for line in shown.splitlines() if line.startswith("bootargs=")][0]


class AgentCase(unittest.TestCase):
    """A camera, a server and the agent's configuration between them."""

    controller = "cam1"
    camera_options = ()
    require_client_certificate = False

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="agent-test-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.camera = Camera(self.directory, self.camera_options)
        # The camera's boot id: the agent tells a restart by it.
        os.makedirs(self.camera.file("proc/sys/kernel/random"))
        with open(self.camera.file("proc/sys/kernel/random/boot_id"), "w") as f:
            f.write("first-boot\n")
        self.server = DdiServer(self.directory, self.camera.image, controller=self.controller,
                                require_client_certificate=self.require_client_certificate)
        self.addCleanup(self.server.stop)
        self.settings = {
            "server": self.server.url,
            "tenant": "DEFAULT",
            "controller_id": self.controller,
            "target_token": "secret",
            "ca_file": self.server.ca,
            "root": self.camera.root,
            "state_dir": "/var/lib/update-agent",
            "update_command": SIM,
            "reboot_command": "%s %s %s" % (BOOT, MKCAMERA, self.camera.root),
            "network_timeout": "2",
            "download_retries": "2",
            "poll_floor": "1",
            "poll_ceiling": "4",
        }

    def write_config(self):
        path = os.path.join(self.directory, "agent.conf")
        with open(path, "w") as f:
            f.write("# written by the test\n")
            for key, value in self.settings.items():
                if value is not None:
                    f.write("%s = %s\n" % (key, value))
        return path

    def agent_once(self):
        return run([AGENT, "--once", "--config", self.write_config()],
                   env=dict(os.environ, UPDATE_SIM_ROOT=self.camera.root))

    def start_daemon(self):
        daemon = subprocess.Popen([AGENT, "--config", self.write_config()],
                                  env=dict(os.environ, UPDATE_SIM_ROOT=self.camera.root),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # A test that fails before stop_daemon still leaves no agent behind.
        self.addCleanup(lambda: daemon.poll() is None and (daemon.kill(), daemon.communicate()))
        return daemon

    def stop_daemon(self, daemon):
        daemon.send_signal(signal.SIGTERM)
        out, err = daemon.communicate(timeout=30)
        return daemon.returncode, err

    def state_file(self, name):
        return self.camera.file("var/lib/update-agent/" + name)


class InstallTest(AgentCase):
    def test_installs_restarts_and_reports_success_from_the_new_slot(self):
        """The whole action: streamed into update, restarted, closed after the boot."""
        self.server.faults.pace_seconds = 0.05
        first = self.agent_once()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.camera.slot(), "fs2", first.stderr + str(self.server.details()))
        self.assertNotIn(("closed", "success"), self.server.executions())
        self.assertIn("update success!", self.server.details())
        # Progress from update's file: stage changes and tenths, far within quota.
        progress = [f for f in self.server.feedback if "progress" in f["status"]["result"]]
        self.assertGreaterEqual(len(progress), 3)
        self.assertLessEqual(len(self.server.feedback), 60)
        stages = [line.split(":")[0].split(" ")[0] for line in self.server.details() if line.endswith(" %")]
        self.assertLessEqual(set(stages), {"verify", "erase", "write", "readback", "record", "switch", "done"})
        self.assertEqual(self.server.artifact_bytes_sent, len(self.camera.image))
        pending = os.stat(self.state_file("pending"))
        self.assertEqual(pending.st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.state_file("")).st_mode & 0o777, 0o700)

        second = self.agent_once()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.server.executions()[-1], ("closed", "success"))
        self.assertIn("running 40.7.0.81 from slot 2", self.server.details())
        self.assertFalse(os.path.exists(self.state_file("pending")))
        self.assertEqual(os.stat(self.state_file("agent.log")).st_mode & 0o777, 0o600)

        third = self.agent_once()
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(self.server.kinds().count("artifact"), 1)

    def test_reports_failure_when_the_camera_comes_back_on_the_old_slot(self):
        """Installed, but the boot loader started the old slot: closed/failure."""
        self.settings["reboot_command"] = "true"
        self.assertEqual(self.agent_once().returncode, 0)
        with open(self.camera.file("proc/sys/kernel/random/boot_id"), "w") as f:
            f.write("second-boot\n")
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(self.server.executions()[-1], ("closed", "failure"))
        self.assertIn("the camera came back on the old slot 1", self.server.details())

    def test_waits_for_the_restart_without_reporting(self):
        """reboot = never: the action stays open until the camera restarted."""
        self.settings["reboot"] = "never"
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(self.camera.slot(), "fs1")
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertNotIn("closed", [e for e, _ in self.server.executions()])
        self.assertEqual(self.server.kinds().count("artifact"), 1)
        run([BOOT, MKCAMERA, self.camera.root])
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(self.server.executions()[-1], ("closed", "success"))

    def test_sends_the_camera_attributes_when_asked(self):
        """configData: both slots' versions, the running slot, the hardware."""
        self.server.assigned = False
        self.server.offer_config_data = True
        with open(self.camera.file("tmp/sensor_type"), "w") as f:
            f.write("imx327\n")
        with open(self.camera.file("proc/cpuinfo"), "w") as f:
            f.write("processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n"
                    "Hardware\t: Vantiro V5\n")
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(len(self.server.config_data), 1)
        sent = self.server.config_data[0]
        self.assertEqual(sent["mode"], "merge")
        for key, value in {"fs1_version": "40.7.0.80", "fs2_version": "40.7.0.80",
                           "ker1_version": "4.2.2.10", "slot": "1",
                           "hw_sensor": "imx327", "hw_cpu": "Vantiro V5",
                           "update_version": "0.1.0.2"}.items():
            self.assertEqual(sent["data"].get(key), value, key)
        self.assertIn("agent_version", sent["data"])

    def test_refuses_a_second_installation_while_update_runs(self):
        """update's lock held: status 75, nothing closed, tried again later."""
        os.makedirs(self.camera.file("tmp/upfw"), exist_ok=True)
        os.chmod(self.camera.file("tmp/upfw"), 0o755)
        with open(self.camera.file("tmp/upfw/lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = self.agent_once()
        self.assertEqual(result.returncode, 75, result.stderr)
        self.assertNotIn("closed", [e for e, _ in self.server.executions()])
        self.assertFalse(os.path.exists(self.state_file("pending")))
        self.assertEqual(self.camera.slot(), "fs1")
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(self.camera.slot(), "fs2")


class SerialNumberTest(AgentCase):
    controller = "CAM0001"
    camera_options = ("--set", "sn=CAM0001")

    def test_controller_id_defaults_to_the_serial_number(self):
        """No controller_id: the camera's sn names it at the server."""
        self.settings["controller_id"] = None
        result = self.agent_once()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.server.kinds()[:2], ["poll", "deployment"])


class ClientCertificateTest(AgentCase):
    require_client_certificate = True

    def test_a_proxy_that_checks_the_cameras_certificate(self):
        """Without client_cert the handshake fails; with it the poll goes through."""
        self.server.assigned = False
        refused = self.agent_once()
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("TLS handshake", refused.stderr)
        self.assertEqual(self.server.kinds(), [])
        self.settings.update(client_cert=self.server.client_cert, client_key=self.server.client_key)
        accepted = self.agent_once()
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertEqual(self.server.kinds(), ["poll"])


class TransferTest(AgentCase):
    def test_a_dropped_download_continues_with_range(self):
        """Cut after 300000 bytes: the rest comes by Range, nothing is sent twice."""
        self.server.faults.drop_after = 300_000
        result = self.agent_once()
        self.assertEqual(result.returncode, 0, result.stderr)
        ranges = [r[3] for r in self.server.requests if r[0] == "artifact"]
        self.assertEqual(ranges[0], None)
        self.assertEqual(len(ranges), 2)
        self.assertTrue(ranges[1].startswith("bytes="))
        # Everything the first answer carried arrived: the second starts there.
        self.assertLessEqual(self.server.artifact_bytes_sent, len(self.camera.image) + 16384)
        self.assertEqual(self.camera.slot(), "fs2")

    def test_a_stalled_download_continues_after_the_timeout(self):
        """No byte for longer than network_timeout: dropped and continued."""
        # The shortest timeout: the real socket's deadline is what is shown
        # here; longer and repeated stalls are the unit tests'.
        self.settings["network_timeout"] = "1"
        self.server.faults.stall_after = 200_000
        self.server.faults.stall_seconds = 3
        result = self.agent_once()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.server.kinds().count("artifact"), 2)
        self.assertIn("timed out", result.stderr)
        self.assertEqual(self.camera.slot(), "fs2")

    def test_transfer_failures_are_reported_and_switch_nothing(self):
        """Each way the bytes can be wrong ends as closed/failure on the old slot."""
        cases = [
            ("wrong hash", dict(wrong_hash=True), "SHA-256", None),
            ("range ignored", dict(drop_after=300_000, ignore_range=True),
             "ignored the Range request", 2),
            ("artifact gone", dict(status={"artifact": 404}), "HTTP status 404", 1),
        ]
        for name, faults, detail, artifact_requests in cases:
            with self.subTest(name):
                self.setUp()
                for key, value in faults.items():
                    setattr(self.server.faults, key, value)
                bootargs = self.camera.bootargs()
                result = self.agent_once()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.server.executions()[-1], ("closed", "failure"))
                self.assertTrue(any(detail in line for line in self.server.details()),
                                self.server.details())
                self.assertEqual(self.camera.bootargs(), bootargs)
                self.assertEqual(self.camera.read("proc/sys/kernel/random/boot_id"), "first-boot\n")
                self.assertFalse(os.path.exists(self.state_file("pending")))
                if artifact_requests is not None:
                    self.assertEqual(self.server.kinds().count("artifact"), artifact_requests)

    def test_the_wrong_hash_stops_update_before_the_switch(self):
        """update sees the stream end early (235), never the held last bytes."""
        self.server.faults.wrong_hash = True
        self.agent_once()
        self.assertIn("update: update stream ended early!", self.server.details())
        self.assertEqual(self.camera.read("mnt/nand/upfw.log")[:4], "-21\n")
        self.assertEqual(self.server.codes()[-1], 235)

    def test_a_power_cut_mid_install_is_reported_after_the_restart(self):
        """update-sim loses power while writing: after the boot, failure on the old slot."""
        with open(self.camera.file("faults"), "w") as f:
            f.write("powercut 12\n")
        self.settings["update_command"] = "%s %s" % (os.path.join(HERE, "powercut-update.sh"), SIM)
        first = self.agent_once()
        self.assertEqual(first.returncode, -signal.SIGKILL, first.stderr)
        self.assertEqual(self.server.executions()[-1][0], "proceeding")
        os.remove(self.camera.file("faults"))
        booted = run([BOOT, MKCAMERA, self.camera.root])
        self.assertEqual(booted.stdout, "boots slot 1\n", booted.stderr)
        self.assertEqual(self.camera.slot(), "fs1")
        self.settings["update_command"] = SIM
        second = self.agent_once()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.server.executions()[-1], ("closed", "failure"))
        self.assertTrue(any("interrupted" in line for line in self.server.details()))


class ScheduleTest(AgentCase):
    def test_waits_for_the_maintenance_window(self):
        """Closed as hawkBit sends it (update skip, unavailable): scheduled
        once, nothing downloaded or installed; opened: installed."""
        self.server.faults.window_open_from_poll = 3
        for _ in range(2):
            self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(self.server.executions(), [("scheduled", "none")])
        self.assertEqual(self.server.details(), ["waiting for the maintenance window"])
        self.assertNotIn("artifact", self.server.kinds())
        self.assertFalse(os.path.exists(self.camera.file("mnt/nand/upfw.log")))
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(self.camera.slot(), "fs2")
        self.assertEqual(self.server.executions()[:2], [("scheduled", "none"), ("proceeding", "none")])
        self.assertEqual(self.server.feedback[1]["status"]["details"], ["downloading upfw.bin into update"])
        self.assertEqual(self.server.codes()[-1], 0)

    def test_skip_installs_nothing(self):
        self.server.faults.update_handling = "skip"
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertNotIn("artifact", self.server.kinds())

    def test_cancel_before_the_installation_is_accepted(self):
        """Waiting for the window, then withdrawn: closed/success, never installed."""
        self.server.faults.window_open_from_poll = 100
        self.assertEqual(self.agent_once().returncode, 0)
        self.server.faults.cancel_from_poll = 2
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertEqual(len(self.server.cancel_feedback), 1)
        status = self.server.cancel_feedback[0]["status"]
        self.assertEqual((status["execution"], status["result"]["finished"]), ("closed", "success"))
        self.assertFalse(os.path.exists(self.state_file("pending")))
        self.assertEqual(self.agent_once().returncode, 0)
        self.assertNotIn("artifact", self.server.kinds())
        self.assertEqual(self.camera.slot(), "fs1")

    def test_cancel_after_the_installation_began_is_rejected(self):
        """Installed and waiting for the restart: the cancel is rejected."""
        self.settings["reboot"] = "never"
        self.assertEqual(self.agent_once().returncode, 0)
        self.server.faults.cancel_from_poll = 2
        self.assertEqual(self.agent_once().returncode, 0)
        status = self.server.cancel_feedback[0]["status"]
        self.assertEqual(status["execution"], "rejected")
        self.assertTrue(os.path.exists(self.state_file("pending")))


class ConsentTest(AgentCase):
    def test_an_action_held_for_consent(self):
        """auto confirms at once; operator tells the server once that it
        waits, and installs only after the operator's confirmation."""
        cases = [
            ("auto", "auto", ["confirmed"], False),
            ("operator", "operator", ["denied"], True),
            ("default", None, ["denied"], True),
        ]
        for name, consent, answers, operator_confirms in cases:
            with self.subTest(name):
                self.setUp()
                self.settings["consent"] = consent
                self.server.awaiting_confirmation = True
                for _ in range(2):
                    result = self.agent_once()
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if not operator_confirms:
                        break
                self.assertEqual([f["confirmation"] for f in self.server.confirmation_feedback], answers)
                details = self.server.confirmation_feedback[0]["details"]
                self.assertEqual(details, ["40.7.0.81 confirmed by update-agent (consent = auto)"]
                                 if consent == "auto" else
                                 ["40.7.0.81: waiting for the operator's consent at the server "
                                  "(consent = operator)"])
                kinds = self.server.kinds()
                self.assertEqual(kinds[:3], ["poll", "confirmation", "confirmation-feedback"])
                self.assertNotIn("deployment", kinds)
                self.assertEqual(self.server.feedback, [])
                self.assertEqual(self.camera.slot(), "fs1")
                if operator_confirms:
                    self.assertEqual(kinds[3:], ["poll", "confirmation"])
                    self.server.confirm()
                result = self.agent_once()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.camera.slot(), "fs2")
                self.assertEqual(len(self.server.confirmation_feedback), 1)
                self.assertEqual(self.server.executions()[0], ("proceeding", "none"))


class TrialBootTest(AgentCase):
    """A camera whose boot loader counts boots: the new slot runs on trial."""

    camera_options = ("--set", "bootlimit=3")

    def new_boot_id(self):
        with open(self.camera.file("proc/sys/kernel/random/boot_id"), "w") as f:
            f.write("boot-after-mark-bad\n")

    def broken_kernel(self):
        """The image again, its kernel damaged: it carries the boot loader's
        image header but not a valid one, so the new slot does not come up."""
        kernel = os.path.join(self.directory, "broken-uImage")
        with open(kernel, "wb") as f:
            f.write(b"CAMCOMP1" + random.Random(5).randbytes(300_000))
        image = os.path.join(self.directory, "broken.bin")
        made = run([MKUPFW, "-o", image, "-e", "1:ker:4.2.2.11:" + kernel,
                    "-e", "2:fs:40.7.0.81:" + os.path.join(self.directory, "parts", "rootfs")])
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(image, "rb") as f:
            self.server.artifact = f.read()

    def test_trial_outcomes(self):
        """After the restart: on trial, then the check decides; a slot that
        does not come up is reported once the camera is back."""
        cases = [
            ("check passes", "true", None, "fs2", [
                ("proceeding", "none", ["running 40.7.0.81 from slot 2 on trial"]),
                ("closed", "success", ["running 40.7.0.81 from slot 2",
                                       "the health check passed; the trial ended: slot 2 stays"])]),
            ("no check: the server reached", None, None, "fs2", [
                ("proceeding", "none", ["running 40.7.0.81 from slot 2 on trial"]),
                ("closed", "success", ["running 40.7.0.81 from slot 2",
                                       "the server was reached from slot 2; the trial ended: "
                                       "slot 2 stays"])]),
            ("check fails", "exit 3", None, "fs1", [
                ("proceeding", "none", ["running 40.7.0.81 from slot 2 on trial"]),
                ("proceeding", "none", ["the health check 'exit 3' ended with status 3: "
                                        "update --mark-bad, back to slot 1"]),
                ("closed", "failure", ["the health check 'exit 3' ended with status 3; "
                                       "update --mark-bad gave up 40.7.0.81: back on slot 1"])]),
            ("did not come up", "true", "broken", "fs1", [
                ("closed", "failure", ["the new slot did not come up; back on slot 1"])]),
        ]
        for name, check, image, slot, reports in cases:
            with self.subTest(name):
                self.setUp()
                self.settings["health_check"] = check
                if image:
                    self.broken_kernel()
                installed = self.agent_once()
                self.assertEqual(installed.returncode, 0, installed.stderr)
                self.assertEqual(self.server.executions()[-1], ("proceeding", "none"))
                self.assertEqual(self.server.codes()[-1], 0)
                first = len(self.server.feedback)
                result = self.agent_once()
                self.assertEqual(result.returncode, 0, result.stderr)
                if name == "check fails":
                    # update --mark-bad restarted the camera; the kernel gives
                    # it a new boot id.
                    self.assertEqual(self.server.executions()[-1], ("proceeding", "none"))
                    self.new_boot_id()
                    result = self.agent_once()
                    self.assertEqual(result.returncode, 0, result.stderr)
                got = [(f["status"]["execution"], f["status"]["result"]["finished"],
                        f["status"].get("details")) for f in self.server.feedback[first:]]
                self.assertEqual(got, reports)
                self.assertEqual(self.camera.slot(), slot)
                self.assertNotIn("Trial", run([SIM, "-v"], env=dict(
                    os.environ, UPDATE_SIM_ROOT=self.camera.root)).stdout)
                self.assertFalse(os.path.exists(self.state_file("pending")))
                self.assertEqual(self.server.kinds().count("artifact"), 1)


class ServerTroubleTest(AgentCase):
    def test_errors_of_one_poll(self):
        """Each answer that is no answer: its exit status and a line naming it."""
        cases = [
            ("token refused", {"target_token": "wrong"}, {}, 3, "refused the credentials"),
            ("unknown device", {}, {"poll": 404}, 1, "HTTP 404"),
            ("too many requests", {}, {"poll": 429}, 1, "HTTP 429"),
            ("server error", {}, {"poll": 500}, 1, "HTTP 500"),
            ("untrusted certificate", {"ca_file": "OTHER"}, {}, 1, "certificate verify failed"),
            ("certificate for another name", {"server": "LOCALHOST"}, {}, 1,
             "certificate verify failed (The certificate Common Name (CN) does not match"),
        ]
        for name, settings, statuses, status, message in cases:
            with self.subTest(name):
                self.setUp()
                # The server's certificate names 127.0.0.1 only.
                named = {"OTHER": self.server.other_ca,
                         "LOCALHOST": "https://localhost:%d" % self.server.port}
                for key, value in settings.items():
                    self.settings[key] = named.get(value, value)
                self.server.faults.status = statuses
                result = self.agent_once()
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertNotIn("artifact", self.server.kinds())

    # The back-off's sequence, its jitter and the log's bound over hours are
    # the unit tests' (on a fake clock); these show the real daemon, its
    # sockets and its signals.
    def wait_for(self, condition, seconds=10):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited %d s in vain" % seconds)
            time.sleep(0.05)

    def test_a_refused_token_is_not_retried_in_a_storm(self):
        """401: the second poll comes a back-off later, not at once."""
        self.settings["target_token"] = "wrong"
        daemon = self.start_daemon()

        def polls():
            with self.server.lock:
                return [when for kind, when in self.server.request_times if kind == "poll"]
        self.wait_for(lambda: len(polls()) >= 2)
        time.sleep(0.5)
        status, err = self.stop_daemon(daemon)
        self.assertEqual(status, 0, err)
        times = polls()
        self.assertLessEqual(len(times), 3, times)
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertTrue(all(gap >= 0.75 for gap in gaps), gaps)
        self.assertLessEqual(err.count("refused the credentials"), len(times))

    def test_a_stop_ends_the_wait_after_a_server_that_is_down(self):
        """Connection refused, then a wait of 24 s or more: SIGTERM ends it at once."""
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        self.settings.update({"server": "https://127.0.0.1:%d" % port,
                              "poll_floor": "30", "poll_ceiling": "60"})
        daemon = self.start_daemon()
        log = self.state_file("agent.log")

        def logged_refusal():
            if not os.path.exists(log):
                return False
            with open(log) as f:
                return "Connection refused" in f.read()
        self.wait_for(logged_refusal)
        started = time.monotonic()
        status, err = self.stop_daemon(daemon)
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(status, 0, err)
        with open(log) as f:
            logged = f.read().splitlines()
        self.assertEqual(len(logged), 2, logged)
        self.assertIn("Connection refused", logged[0])
        self.assertIn("stopped", logged[1])


class ForeignServerTest(AgentCase):
    """A second server on another port of 127.0.0.1, trusting the same CA
    and answering anything: only the agent's rules keep it out."""

    def test_links_to_another_origin_get_no_token_and_install_nothing(self):
        cases = [
            # name, link that leads there, its scheme, named in download_origin,
            # the agent's exit status, what the second server receives
            ("deployment over https", "deploymentBase", "https", False, 0, []),
            ("deployment over http", "deploymentBase", "http", False, 0, []),
            ("deployment at a download origin", "deploymentBase", "https", True, 0, []),
            ("cancel over https", "cancelAction", "https", False, 1, []),
            ("cancel over http", "cancelAction", "http", False, 1, []),
            ("configData over https", "configData", "https", False, 0, []),
            ("configData over http", "configData", "http", False, 0, []),
            ("download over https", "download", "https", False, 0, []),
            ("download over http", "download", "http", False, 0, []),
            ("download from an http origin named", "download", "http", True, 2, []),
            ("download from a named origin", "download", "https", True, 0, ["artifact"]),
        ]
        for name, link, scheme, named, status, received in cases:
            with self.subTest(name):
                self.setUp()
                other = os.path.join(self.directory, "other")
                os.mkdir(other)
                foreign = DdiServer(other, self.camera.image, token=None,
                                    certificates=self.server.certificates, tls=scheme == "https")
                self.addCleanup(foreign.stop)
                self.server.faults.link_origin[link] = foreign.url
                if link == "cancelAction":
                    self.server.faults.cancel_from_poll = 1
                if link == "configData":
                    self.server.assigned = False
                    self.server.offer_config_data = True
                if named:
                    self.settings["download_origin"] = foreign.url
                result = self.agent_once()
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(foreign.kinds(), received)
                for headers in foreign.headers:
                    self.assertNotIn("authorization", [key.lower() for key, _ in headers])
                self.assertEqual(self.camera.slot(), "fs2" if received else "fs1")
                if link in ("deploymentBase", "download") and not received and status == 0:
                    self.assertEqual(self.server.executions()[-1], ("closed", "failure"))
                    self.assertTrue(any("not followed" in line for line in self.server.details()),
                                    self.server.details())


class HugeAnswerTest(AgentCase):
    """An answer of 100 MB: refused at its bound, in the memory of an idle poll."""

    def agent_peak(self):
        """One run of the agent: its exit status, standard error and peak
        resident memory (KiB), from its own rusage."""
        with open(os.path.join(self.directory, "stderr"), "w+") as err:
            agent = subprocess.Popen([AGENT, "--once", "--config", self.write_config()],
                                     env=dict(os.environ, UPDATE_SIM_ROOT=self.camera.root),
                                     stdout=subprocess.DEVNULL, stderr=err)
            killer = threading.Timer(60, agent.kill)
            killer.start()
            _, status, usage = os.wait4(agent.pid, 0)
            killer.cancel()
            agent.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            return agent.returncode, err.read(), usage.ru_maxrss

    def test_a_100_mb_answer_is_refused_within_a_few_mib_of_an_idle_poll(self):
        self.server.assigned = False
        status, err, idle = self.agent_peak()
        self.assertEqual(status, 0, err)
        cases = [
            ("poll with a Content-Length", "poll", "length", "100000000 bytes, more than"),
            ("poll in chunks", "poll", "chunked", "more than the 1048576 bytes"),
            ("deployment with a Content-Length", "deployment", "length",
             "100000000 bytes, more than"),
        ]
        for name, kind, framing, message in cases:
            with self.subTest(name):
                self.server.assigned = kind == "deployment"
                self.server.faults.huge_answer = {kind: (100_000_000, framing)}
                status, err, peak = self.agent_peak()
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
                self.assertLess(peak - idle, 4096, (idle, peak))
                self.assertNotIn("artifact", self.server.kinds())


class ServerStringsTest(AgentCase):
    """CR, LF and a forged line in each string a server sends: nothing
    reaches a file name, a request or the log unescaped."""

    FORGED = "\r\nX-Injected: 1\r\n\r\n../update-agent: forged\n"

    def check_nothing_escaped(self, stderr):
        with open(self.state_file("agent.log"), "rb") as f:
            log = f.read().decode()
        self.assertNotIn("\r", log)
        for line in log.splitlines():
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ update-agent: ")
        for line in stderr.splitlines():
            self.assertTrue(line.startswith("update-agent: "), line)
        with self.server.lock:
            for _, _, path, _ in self.server.requests:
                self.assertFalse(set(path) & set("\r\n "), path)
            for headers in self.server.headers:
                self.assertNotIn("x-injected", [key.lower() for key, _ in headers])
        for name in ("pending", "finished"):
            if os.path.exists(self.state_file(name)):
                with open(self.state_file(name)) as f:
                    text = f.read()
                self.assertNotIn("\r", text)
                json.loads(text)
        for _, directories, files in os.walk(self.directory):
            for entry in directories + files:
                self.assertFalse(set(entry) & set("\r\n") or "forged" in entry, entry)
        return log

    def test_control_bytes_in_every_server_string(self):
        forged = self.FORGED
        escaped = "\\x0d\\x0aX-Injected: 1"

        def artifact(document):
            return document["deployment"]["chunks"][0]["artifacts"][0]

        def set_in(path, value):
            def edit(document):
                *parents, last = path
                target = document
                for key in parents:
                    target = target[key]
                target[last] = value(target[last])
                return document
            return edit

        cases = [
            # name, answer kind, change, runs, what the log shows of it
            ("action id", "deployment", set_in(["id"], lambda v: v + forged), 1,
             "no id of digits"),
            ("cancel ids", "cancel",
             lambda d: dict(d, id=d["id"] + forged,
                            cancelAction={"stopId": d["cancelAction"]["stopId"] + forged}),
             1, "no id or stopId of digits"),
            ("deployment link", "poll",
             set_in(["_links", "deploymentBase", "href"], lambda v: v + forged), 1, escaped),
            ("configData link", "poll",
             lambda d: dict(d, _links={"configData": {"href": self.server.url + forged}}), 1,
             escaped),
            ("download link", "deployment",
             lambda d: (artifact(d)["_links"]["download"].update(
                 href=artifact(d)["_links"]["download"]["href"] + forged), d)[1], 1, escaped),
            ("file name", "deployment",
             lambda d: (artifact(d).update(filename=forged + "upfw.bin"), d)[1], 1, escaped),
            ("hash", "deployment",
             lambda d: (artifact(d)["hashes"].update(sha256=artifact(d)["hashes"]["sha256"] + forged),
                        d)[1], 1, "has no SHA-256"),
            ("version", "deployment",
             lambda d: (d["deployment"]["chunks"][0].update(version="40.7.0.81" + forged), d)[1],
             2, escaped),
            ("polling sleep", "poll",
             set_in(["config", "polling", "sleep"], lambda v: v + forged), 1, "bad polling sleep"),
        ]
        for name, kind, edit, runs, shows in cases:
            with self.subTest(name):
                self.setUp()
                if kind == "cancel":
                    self.server.faults.cancel_from_poll = 1
                self.server.faults.edit[kind] = edit
                for _ in range(runs):
                    result = self.agent_once()
                    log = self.check_nothing_escaped(result.stderr)
                self.assertIn(shows, log)


class HeldBytesTest(AgentCase):
    """update-sim, the real reader, stops where the agent's held bytes
    begin to matter: an artifact with bytes after its image installs when
    its SHA-256 matches and never switches when it does not."""

    def test_bytes_after_the_image(self):
        trailer = bytes(range(256)) * 400
        for name, wrong_hash, slot in (("right hash", False, "fs2"), ("wrong hash", True, "fs1")):
            with self.subTest(name):
                self.setUp()
                self.server.artifact = self.camera.image + trailer
                self.server.faults.wrong_hash = wrong_hash
                bootargs = self.camera.bootargs()
                result = self.agent_once()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.camera.slot(), slot, self.server.details())
                if wrong_hash:
                    self.assertEqual(self.camera.bootargs(), bootargs)
                    self.assertEqual(self.server.executions()[-1], ("closed", "failure"))
                    self.assertIn("update: update stream ended early!", self.server.details())


if __name__ == "__main__":
    for name, value in (("AGENT_BINARY", AGENT), ("UPDATE_SIM_BINARY", SIM),
                        ("MKUPFW_BINARY", MKUPFW), ("MKCAMERA_BINARY", MKCAMERA)):
        if not value:
            sys.exit("%s is not set" % name)
    unittest.main(verbosity=2)
