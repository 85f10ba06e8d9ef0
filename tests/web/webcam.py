"""Simulated cameras, images and the web server for the upgrade page's tests.

Everything lives in one temporary directory; the web server is busybox
httpd on 127.0.0.1, started and stopped by the caller, running the CGI
under busybox sh as the camera does.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
WEB_DIR = os.path.join(SOURCE_DIR, "web")
CGI = os.path.join(WEB_DIR, "cgi-bin", "upgrade.cgi")
BUSYBOX = shutil.which("busybox") or "/bin/busybox"


class Tools:
    """The built programs, and a scratch directory under `work`."""

    def __init__(self, update_sim, mkupfw, mkcamera, work):
        self.update_sim = os.path.abspath(update_sim)
        self.mkupfw = os.path.abspath(mkupfw)
        self.mkcamera = os.path.abspath(mkcamera)
        self.work = work
        self._count = 0
        # The camera's shell and the commands the CGI runs are busybox's, as
        # on the camera; sh is the name httpd.conf's interpreter line gives.
        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin, exist_ok=True)
        for applet in ("sh", "awk", "cat", "date", "find", "head", "kill", "sed", "sleep", "stat", "tail",
                       "tr"):
            if not os.path.exists(os.path.join(self.bin, applet)):
                os.symlink(BUSYBOX, os.path.join(self.bin, applet))
        self.sh = os.path.join(self.bin, "sh")
        self.reboot = os.path.join(self.bin, "reboot")
        with open(self.reboot, "w") as f:
            # The camera's restart: the simulated camera boots as its boot
            # loader would, so the next run sees the slot it started.
            f.write("#!/bin/sh\n"
                    "echo reboot >>\"$UPDATE_SIM_ROOT/reboot.log\"\n"
                    "exec \"%s\" --boot \"$UPDATE_SIM_ROOT\" >/dev/null\n" % self.mkcamera)
        os.chmod(self.reboot, 0o755)

    def scratch(self, name):
        self._count += 1
        path = os.path.join(self.work, "%02d-%s" % (self._count, name))
        os.makedirs(path)
        return path

    def camera(self, name, *options):
        root = os.path.join(self.scratch(name), "camera")
        subprocess.run([self.mkcamera, *options, root], check=True, stdout=subprocess.DEVNULL)
        return root

    def key(self, name):
        """An Ed25519 key pair: (private PEM path, public PEM path)."""
        base = os.path.join(self.work, name)
        if not os.path.exists(base + ".pem"):
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", base + ".pem"],
                           check=True)
            subprocess.run(["openssl", "pkey", "-in", base + ".pem", "-pubout", "-out",
                            base + ".pub"], check=True)
        return base + ".pem", base + ".pub"

    def image(self, name, ker="4.2.2.11", fs="40.7.0.81", ker_size=1500000, fs_size=6000000,
              signing=(), kernel_starts=b""):
        """An upgrade image with a kernel and a root file system of random
        bytes; the kernel begins with `kernel_starts`."""
        d = self.scratch(name)
        with open(os.path.join(d, "uImage"), "wb") as f:
            f.write(kernel_starts + os.urandom(ker_size - len(kernel_starts)))
        with open(os.path.join(d, "rootfs.ubi"), "wb") as f:
            f.write(os.urandom(fs_size))
        path = os.path.join(d, name + ".bin")
        subprocess.run([self.mkupfw, "-o", path, "-e", "1:ker:%s:%s/uImage" % (ker, d),
                        "-e", "2:fs:%s:%s/rootfs.ubi" % (fs, d), *signing],
                       check=True, stdout=subprocess.DEVNULL)
        return path

    def env(self, root):
        """The environment the CGI runs in over the camera at `root`."""
        env = dict(os.environ)
        env.update(CAMERA_ROOT=root, UPDATE_SIM_ROOT=root, UPDATE=self.update_sim,
                   REBOOT=self.reboot, PATH=self.bin + ":" + os.environ.get("PATH", ""))
        return env


def running_slot(root):
    with open(os.path.join(root, "proc", "cmdline")) as f:
        return int(re.search(r"ubi\.mtd=fs([12])", f.read()).group(1))


def boot_variables(tools, root):
    """bootargs and bootcmd as stored in the camera's boot environment."""
    out = subprocess.run([tools.update_sim, "--show"], env=tools.env(root), check=True,
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.startswith(("bootargs=", "bootcmd="))]


def flash_changes(root, firmware_only=False):
    """The erases and writes update-sim has traced on the camera's flash;
    with firmware_only, not those of the boot environment (the gate stores
    the chip information it reads from the identity chip there)."""
    path = os.path.join(root, "flash.log")
    if not os.path.exists(path):
        return []
    skipped = environment_devices(root) if firmware_only else set()
    with open(path) as f:
        return [line for line in f
                if line.startswith(("erase", "write")) and line.split()[1] not in skipped]


def device(root, name):
    """The device of the partition `name`, as the tool names it (/dev/mtd6)."""
    with open(os.path.join(root, "proc", "mtd")) as f:
        for line in f:
            if line.rstrip().endswith('"%s"' % name):
                return "/dev/" + line.split(":")[0]
    raise KeyError(name)


def environment_devices(root):
    with open(os.path.join(root, "proc", "mtd")) as f:
        return {"/dev/" + line.split(":")[0] for line in f
                if line.rstrip().endswith(('"env1"', '"env2"'))}


def switch_save_faults(tools, image, *options):
    """Fault rules that fail the erase of both environment copies in the
    switch's save (the last save of an installation), for a camera made
    with `options` and `image` streamed into it: the environment keeps the
    old slot. Counted on a camera of its own, as update-sim numbers them."""
    root = tools.camera("count-saves", *options)
    with open(image, "rb") as f:
        subprocess.run([tools.update_sim, "-u", "-"], stdin=f, env=tools.env(root), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env_devices = environment_devices(root)
    with open(os.path.join(root, "flash.log")) as f:
        ops = [line.split()[:2] for line in f if line.startswith(("erase", "write"))]
    trailing = 0
    while trailing < len(ops) and ops[-1 - trailing][1] in env_devices:
        trailing += 1
    # The trailing environment operations are the records' save and the
    # switch's, each both copies erased and written.
    assert trailing and trailing % 2 == 0, ops[-trailing:]
    rules = []
    for at in range(len(ops) - trailing // 2, len(ops)):
        op, dev = ops[at]
        if op == "erase":
            nth = sum(1 for o in ops[:at + 1] if o == [op, dev])
            rules.append("fail erase %s %d\n" % (dev, nth))
    return "".join(rules)


def chip_info(tools):
    """What the gate stores as `chipinfo` on a camera made by default: a
    camera made with it set has no save left for the gate to make."""
    root = tools.camera("chip")
    with open(os.path.join(root, "dev", "i2c-2"), "rb") as f:
        return f.read(32).split(b"\0")[0].decode()


def read_text(path):
    """The file's text, or "" while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """busybox httpd serving web/ with the CGI over one simulated camera."""

    def __init__(self, tools, root, port=None, reboot=None, update=None):
        self.tools = tools
        self.root = root
        self.port = port
        self.reboot = reboot
        self.update = update
        self.conf = os.path.join(os.path.dirname(root), "httpd.conf")
        with open(self.conf, "w") as f:
            f.write("*.cgi:%s\n" % tools.sh)
        self.process = None
        self.url = None

    def __enter__(self):
        # A port another program takes between the probe and the bind makes
        # httpd exit at once: three tries.
        env = self.tools.env(self.root)
        if self.reboot:
            env["REBOOT"] = self.reboot
        if self.update:
            env["UPDATE"] = self.update
        for _ in range(3):
            port = self.port or free_port()
            self.process = subprocess.Popen(
                [BUSYBOX, "httpd", "-f", "-p", "127.0.0.1:%d" % port, "-h", WEB_DIR,
                 "-c", self.conf], env=env)
            self.url = "http://127.0.0.1:%d/" % port
            for _ in range(50):
                if self.process.poll() is not None:
                    break
                with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
                    return self
                time.sleep(0.1)
            self.stop()
        raise RuntimeError("busybox httpd did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def __exit__(self, *exc):
        self.stop()

    def cut_cgi_connections(self):
        """Kills the processes of httpd that serve a CGI still running (its
        children for each connection): those browsers lose the connection
        before any answer, while the CGI itself runs on."""
        def children(pid):
            found = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    with contextlib.suppress(OSError), open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                            found.append(int(entry))
            return found
        cut = [pid for pid in children(self.process.pid) if children(pid)]
        for pid in cut:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return cut

    def get_json(self, query=""):
        url = self.url + "cgi-bin/upgrade.cgi" + ("?" + query if query else "")
        with urllib.request.urlopen(url, timeout=30) as answer:
            return json.load(answer)

    def post(self, body, headers=None, query=""):
        """(HTTP status, answer text) of a POST to the CGI."""
        url = self.url + "cgi-bin/upgrade.cgi" + ("?" + query if query else "")
        request = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
