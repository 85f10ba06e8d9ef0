"""Peak memory of a web upgrade against the image's size: each image is
posted to the CGI through busybox httpd on 127.0.0.1, streamed into
update-sim -u -, and the peak resident size (VmHWM) of update-sim and of the
CGI's shell is read from /proc while they run. Prints a Markdown table for
docs/web.md; status 1 when update-sim's peak grows with the image by more
than a tenth of the growth.

  stream_memory.py UPDATE_SIM MKUPFW MKCAMERA
"""

import os
import sys
import tempfile
import threading
import time

import webcam

MIB = 1024 * 1024


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measure(tools, fs_mib):
    root = tools.camera("memory", "--size", "fs=64M")
    image = tools.image("memory", fs_size=fs_mib * MIB)
    work = os.path.dirname(root)
    pids = os.path.join(work, "pids")
    wrapper = os.path.join(work, "update")
    with open(wrapper, "w") as f:
        # update-sim and the shell that started it, for the watcher.
        f.write('#!/bin/sh\necho "$$ $PPID" >"%s"\nexec "%s" "$@"\n' % (pids, tools.update_sim))
    os.chmod(wrapper, 0o755)
    tools_env = tools.env
    peaks = {"update": 0, "shell": 0}
    done = threading.Event()

    def watch():
        deadline = time.monotonic() + 300
        while not os.path.exists(pids) and not done.is_set() and time.monotonic() < deadline:
            time.sleep(0.005)
        if not os.path.exists(pids):
            return
        with open(pids) as f:
            update, shell = (int(x) for x in f.read().split())
        while not done.is_set() and time.monotonic() < deadline:
            for key, pid in (("update", update), ("shell", shell)):
                kib = peak_kib(pid)
                if kib is not None:
                    peaks[key] = max(peaks[key], kib)
            time.sleep(0.01)

    tools.env = lambda r: dict(tools_env(r), UPDATE=wrapper)
    try:
        with webcam.Server(tools, root) as server:
            watcher = threading.Thread(target=watch)
            watcher.start()
            with open(image, "rb") as body:
                status, answer = server.post(body, {
                    "X-Requested-With": "XMLHttpRequest",
                    "Content-Type": "application/octet-stream",
                    "Content-Length": str(os.path.getsize(image))})
            done.set()
            watcher.join()
    finally:
        tools.env = tools_env
    if status != 200 or '"status":0,' not in answer:
        raise SystemExit("the upload did not install: %d %s" % (status, answer))
    return os.path.getsize(image), peaks


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tools = webcam.Tools(*sys.argv[1:4], tmp)
        rows = [measure(tools, mib) for mib in (8, 60)]
    print("| image | update-sim peak RSS | CGI shell peak RSS |")
    print("|---|---|---|")
    for size, peaks in rows:
        print("| %.1f MiB | %.1f MiB | %.1f MiB |" % (size / MIB, peaks["update"] / 1024,
                                                     peaks["shell"] / 1024))
    grown = (rows[1][1]["update"] - rows[0][1]["update"]) * 1024
    return 1 if grown > (rows[1][0] - rows[0][0]) / 10 else 0


if __name__ == "__main__":
    sys.exit(main())
