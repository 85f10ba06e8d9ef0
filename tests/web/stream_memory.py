"""Peak memory of a web upgrade against the image's size: each image is
posted to the CGI through busybox httpd on 127.0.0.1, streamed through
busybox head into update-sim -u -, and every process serving the upload
(httpd's for the connection, the CGI's shells, head, update-sim) is read
from /proc while they run: the peak resident size (VmHWM) of each, and the
peak of their proportional sizes added up (Pss: a page shared by n of them
counts 1/n in each), what they hold together. Prints a Markdown table for docs/web.md; status 1 when
update-sim's peak, or the sum's, grows with the image by more than a tenth
of the growth.

  stream_memory.py UPDATE_SIM MKUPFW MKCAMERA
"""

import contextlib
import os
import sys
import tempfile
import threading
import time

import webcam

MIB = 1024 * 1024
# The columns, by the name the kernel gives each process (busybox's applets
# by the link they run as; httpd's own processes are busybox).
KINDS = (("update-sim", "update-sim"), ("head", "head"), ("sh", "CGI shell"),
         ("busybox", "httpd (connection)"))


def status_kib(pid, field, name="status"):
    with contextlib.suppress(OSError), open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def children(pid):
    with contextlib.suppress(OSError), open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]
    return []


def descendants(pid):
    found, todo = [], children(pid)
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children(p))
    return found


def comm(pid):
    with contextlib.suppress(OSError), open("/proc/%d/comm" % pid) as f:
        return f.read().strip()
    return ""


def measure(tools, fs_mib):
    root = tools.camera("memory", "--size", "fs=64M")
    image = tools.image("memory", fs_size=fs_mib * MIB)
    peaks = {kind: 0 for kind, _ in KINDS}
    peaks["sum"] = 0
    done = threading.Event()

    with webcam.Server(tools, root) as server:
        def watch():
            deadline = time.monotonic() + 300
            while not done.is_set() and time.monotonic() < deadline:
                total = 0
                for pid in descendants(server.process.pid):
                    kind = comm(pid)
                    total += status_kib(pid, "Pss", "smaps_rollup") or 0
                    if kind in peaks:
                        peaks[kind] = max(peaks[kind], status_kib(pid, "VmHWM") or 0)
                peaks["sum"] = max(peaks["sum"], total)
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            with open(image, "rb") as body:
                status, answer = server.post(body, {
                    "X-Requested-With": "XMLHttpRequest",
                    "Content-Type": "application/octet-stream",
                    "Content-Length": str(os.path.getsize(image))})
        finally:
            done.set()
            watcher.join()
    if status != 200 or '"status":0,' not in answer:
        raise SystemExit("the upload did not install: %d %s" % (status, answer))
    if not all(peaks.values()):
        raise SystemExit("a process was never seen: %s" % peaks)
    return os.path.getsize(image), peaks


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tools = webcam.Tools(*sys.argv[1:4], tmp)
        rows = [measure(tools, mib) for mib in (8, 60)]
    print("| image | %s | all together (PSS) |" % " | ".join(name for _, name in KINDS))
    print("|---" * (len(KINDS) + 2) + "|")
    for size, peaks in rows:
        print("| %.1f MiB | %s | %.1f MiB |" % (
            size / MIB, " | ".join("%.1f MiB" % (peaks[kind] / 1024) for kind, _ in KINDS),
            peaks["sum"] / 1024))
    growth = (rows[1][0] - rows[0][0]) / 10
    grown = max((rows[1][1][key] - rows[0][1][key]) * 1024 for key in ("update-sim", "sum"))
    return 1 if grown > growth else 0


if __name__ == "__main__":
    sys.exit(main())
