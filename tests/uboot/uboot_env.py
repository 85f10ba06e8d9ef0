#!/usr/bin/env python3
"""A real U-Boot reads the environment copies that update-sim wrote.

Each case makes a simulated camera (mkcamera, mkupfw, update-sim), then
Debian's U-Boot for qemu_arm, booted once under qemu-system-arm for all cases,
imports both copies of every case with its CRC check and prints them. The
copy U-Boot would take and the variables it holds must be those the simulated
boot loader takes and starts (mkcamera --show-boot).

A copy on flash is a CRC-32 of the data area, a flag byte, then the data
area. This U-Boot keeps one copy (no flag byte), so `env import -c` checks a
CRC word followed directly by the data: the copy's raw bytes go into guest RAM
as they lie on flash, and U-Boot itself moves the data area up against the
CRC word before importing. The flag byte is read by U-Boot too (setexpr.b);
which of two valid copies is newer is this script's rule, written from the
documented counter (0 follows 255).

Usage: uboot_env.py --tools DIR [--work DIR] [--uboot FILE] [--keep]
Exit status: 0 every case agrees, 1 a case disagrees or U-Boot did not answer.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

COPY_SIZE = 0x40000  # one copy, as the tool writes it
DATA_AT = 5  # CRC word, flag byte
LOAD_BASE = 0x41000000  # the copies, as they lie on flash, one after another
SCRATCH = 0x48000000  # one copy as this U-Boot imports it: CRC word, data
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

BOOT_DEADLINE = 90  # seconds from qemu's start to U-Boot's prompt (TCG, busy host)
COMMAND_DEADLINE = 30  # seconds for one command's output
PROGRAM_DEADLINE = 60  # seconds for one run of mkcamera, mkupfw or update-sim


class Failure(Exception):
    pass


# ---- the simulated camera ---------------------------------------------------


def run(argv, root=None, status=0, stdin=None):
    env = dict(os.environ)
    if root is not None:
        env["UPDATE_SIM_ROOT"] = root
    try:
        done = subprocess.run(argv, env=env, stdin=stdin, capture_output=True,
                              timeout=PROGRAM_DEADLINE, check=False)
    except subprocess.TimeoutExpired as error:
        raise Failure(f"{' '.join(argv)}: no answer in {PROGRAM_DEADLINE} s") from error
    if done.returncode != status:
        raise Failure(f"{' '.join(argv)}: status {done.returncode}, expected {status}\n"
                      + done.stderr.decode(errors="replace"))
    return done.stdout.decode(errors="replace")


def payload(path, size, seed):
    # Bytes that are neither erased flash nor a repeated page.
    state = seed
    out = bytearray(size)
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    with open(path, "wb") as f:
        f.write(out)


def install(tools, root, work):
    kernel = os.path.join(work, "uImage")
    fs = os.path.join(work, "rootfs.ubi")
    payload(kernel, 300000, 1)
    payload(fs, 700000, 2)
    image = os.path.join(root, "dev/shm/updateFM.bin")
    run([tools["mkupfw"], "-o", image, "-e", f"1:ker:4.2.2.11:{kernel}:2022/5/6",
         "-e", f"2:fs:40.7.0.81:{fs}:2022/5/6:0:1"])
    # An absolute path is taken under the camera's root.
    run([tools["update-sim"], "-u", "/dev/shm/updateFM.bin"], root=root)


def switch(tools, root, _work, cut=None, status=0, slot="2"):
    if cut is not None:
        with open(os.path.join(root, "faults"), "w", encoding="ascii") as f:
            f.write(f"powercut {cut}\n")
        status = 99
    run([tools["update-sim"], "-S", slot], root=root, status=status)
    if cut is not None:
        os.remove(os.path.join(root, "faults"))


def write_copy(root, device, entries, flag, crc_right=True):
    data = b"".join(e + b"\0" for e in entries) + b"\0"
    data += b"\0" * (COPY_SIZE - DATA_AT - len(data))
    crc = zlib.crc32(data)
    if not crc_right:
        crc ^= 0xFFFFFFFF
    with open(os.path.join(root, "dev", device), "r+b") as f:
        f.write(crc.to_bytes(4, "little") + bytes([flag]) + data)


def hand_made(_tools, root, _work):
    # What the tool never writes but may find: names twice, an entry without
    # '=', a newline in a value, bytes behind the end of the list.
    write_copy(root, "mtd1", [
        b"bootargs=mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs",
        b"bootcmd=nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
        b"bootargs=mem=148M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs",
        b"bootcmd=nand read 0x82000000 ker2 0x400000; bootm 0x82000000",
        b"no-equals-sign", b"two=lines\nof text", b"", b"behind=the end"], flag=7)
    write_copy(root, "mtd2", [b"bootcmd=never"], flag=8, crc_right=False)


def trial_armed(_tools, root, _work):
    # A trial of slot 2 as a boot loader finds it, with the way back to
    # mkcamera's slot 1 in altbootcmd: the shape the tool is to write.
    args = "mem=148M console=ttyAMA0,115200 ubi.mtd=fs{} root=ubi0:rootfs rw rootfstype=ubifs " \
        "init=/linuxrc"
    cmd = "nand read 0x82000000 ker{} 0x400000; bootm 0x82000000"
    back = (f"setenv bootargs '{args.format(1)}'; setenv bootcmd '{cmd.format(1)}'; "
            "setenv upgrade_available; setenv bootcount; saveenv; run bootcmd")
    entries = [f"bootargs={args.format(2)}", f"bootcmd={cmd.format(2)}", "upgrade_available=1",
               "bootcount=1", f"altbootcmd={back}"]
    write_copy(root, "mtd1", [e.encode() for e in entries], flag=3)


def wrap_around(_tools, root, _work):
    entries = [b"bootargs=ubi.mtd=fs1", b"bootcmd=nand read 0x82000000 ker1 0x400000"]
    write_copy(root, "mtd1", entries, flag=255)
    write_copy(root, "mtd2", [e.replace(b"1", b"2") for e in entries], flag=0)


# name, the steps after mkcamera, what mkcamera makes
CASES = [
    ("fresh", [], []),
    ("fresh-slot2-newer-env2", [], ["--slot", "2", "--flags", "3,4"]),
    ("install", [install], []),
    ("install-on-trial", [install], ["--set", "bootlimit=3"]),
    ("switch", [switch], []),
    # One save writes env2 (erase, write), then env1 (erase, write): cut
    # inside the first copy's write, between the copies and inside the second.
    ("switch-cut-1", [lambda t, r, w: switch(t, r, w, cut=1)], []),
    ("switch-cut-2", [lambda t, r, w: switch(t, r, w, cut=2)], []),
    ("switch-cut-3", [lambda t, r, w: switch(t, r, w, cut=3)], []),
    ("switch-cut-4", [lambda t, r, w: switch(t, r, w, cut=4)], []),
    ("install-then-switch-back", [install, lambda t, r, w: switch(t, r, w, slot="1")], []),
    ("hand-made", [hand_made], []),
    ("counter-wraps", [wrap_around], []),
    ("hand-made-trial", [trial_armed], []),
    ("both-crcs-wrong", [], ["--env", "corrupt"]),
]
# Cases that U-Boot then also runs `altbootcmd` in, as a boot loader does when
# a trial boot fails: U-Boot must end on the slot the camera ran before.
TRIAL_CASES = ["install", "install-on-trial", "hand-made-trial"]


def loader_view(tools, root):
    """What the simulated boot loader takes: (outcome, copy, variables)."""
    lines = run([tools["mkcamera"], "--show-boot", root]).split("\n")
    if len(lines) < 2 or not lines[1].startswith("copy "):
        raise Failure(f"mkcamera --show-boot {root}: unexpected output {lines[:2]}")
    variables = {}
    for line in lines[2:]:
        if not line:
            continue
        name, _, value = line.partition("=")
        variables[name] = unescape(value)
    return lines[0], lines[1][len("copy "):], variables


def unescape(value):
    # mkcamera --show-boot writes a backslash as \\ and a newline as \n.
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append("\n" if value[i + 1] == "n" else value[i + 1])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def make_cases(tools, work):
    made = []
    for name, steps, options in CASES:
        root = os.path.join(work, name)
        run([tools["mkcamera"], *options, root])
        before = loader_view(tools, root)
        for step in steps:
            step(tools, root, work)
        copies = []
        for device in ("mtd1", "mtd2"):
            with open(os.path.join(root, "dev", device), "rb") as f:
                copies.append(f.read(COPY_SIZE))
            with open(os.path.join(root, "dev", device + ".geometry"), encoding="ascii") as f:
                if "type=nand" not in f.read().replace(" ", ""):
                    raise Failure(f"{name}: {device} is not NAND; only its counter is known here")
        made.append({"name": name, "root": root, "copies": copies, "before": before,
                     "view": loader_view(tools, root)})
    return made


# ---- U-Boot's console -------------------------------------------------------


class Console:
    """U-Boot on qemu's serial line; every wait has a deadline."""

    def __init__(self, argv, transcript):
        self.transcript = transcript
        self.out = b""
        self.count = 0
        # In this process group: an interrupt or a killed group ends qemu too.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
        if ready:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise Failure("qemu ended:\n" + self.tail())
            self.out += chunk
            self.transcript.write(chunk)
        return True

    def wait_for(self, marker, seconds, start=0, poke=None):
        deadline = time.monotonic() + seconds
        while marker not in self.out[start:]:
            if poke is not None:
                poke()
            if not self._read(deadline):
                raise Failure(f"no {marker!r} from U-Boot in {seconds} s:\n" + self.tail())
        return self.out.index(marker, start) + len(marker)

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def stop_autoboot(self):
        at = self.wait_for(b"Hit any key to stop autoboot", BOOT_DEADLINE)
        last = [0.0]

        def key():
            # A key every half second until the prompt: one that comes late
            # (a busy host) still lands on the prompt, harmlessly.
            if time.monotonic() - last[0] >= 0.5:
                self.send(" ")
                last[0] = time.monotonic()

        self.wait_for(b"=> ", BOOT_DEADLINE, start=at, poke=key)
        self.command("true")  # in step with the prompt, whatever keys are left

    def command(self, line):
        """Runs one command line; its output, without the echo and the prompt."""
        self.count += 1
        start = len(self.out)
        # The quotes keep the echoed command line from matching the marker.
        self.send(f'{line}; echo @@E""ND{self.count}\n')
        marker = f"@@END{self.count}".encode()
        end = self.wait_for(marker, COMMAND_DEADLINE, start=start)
        self.wait_for(b"=> ", COMMAND_DEADLINE, start=end)
        text = self.out[start:end - len(marker)].decode(errors="replace").replace("\r", "")
        # Drop the echoed command line, which U-Boot ends with the Enter key.
        return text.split("\n", 1)[1] if "\n" in text else ""

    def tail(self):
        return self.out[-3000:].decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


def printed_variables(text):
    """printenv's lines as name -> value. A newline inside a value is
    printed as a backslash ending the line."""
    variables = {}
    name = None
    for line in text.split("\n"):
        if line.startswith("Environment size:"):
            break
        if name is not None and variables[name].endswith("\\"):
            variables[name] = variables[name][:-1] + "\n" + line
            continue
        if "=" not in line:
            continue
        name, _, value = line.partition("=")
        variables[name] = value
    return variables


def import_copy(console, address):
    """U-Boot's import of the copy at address: (valid, flag, variables)."""
    flag = console.command(f"setexpr.b flag *{address + 4:#x}; echo flag=$flag")
    flag = int(flag.strip().rsplit("=", 1)[-1], 16)
    console.command(f"cp.b {address:#x} {SCRATCH:#x} 4")
    console.command(f"cp.b {address + DATA_AT:#x} {SCRATCH + 4:#x} {COPY_SIZE - DATA_AT:#x}")
    # This build has no boot counter: the count the camera's boot loader adds
    # at this boot (upgrade_available=1) is added by its shell. setexpr
    # answers in hexadecimal, which is the decimal below ten.
    out = console.command(f"if env import -d -c {SCRATCH:#x} {COPY_SIZE - DATA_AT + 4:#x}; "
                          "then echo @@valid; if test \"${upgrade_available}\" = 1; then "
                          "setexpr bootcount ${bootcount} + 1; fi; printenv; "
                          "else echo @@invalid; fi")
    if "@@valid\n" in out:
        return True, flag, printed_variables(out.split("@@valid\n", 1)[1])
    if "@@invalid" in out:
        return False, flag, {}
    raise Failure(f"env import: unexpected output:\n{out}")


def newer(flags):
    """Of two valid copies, the newer by the counter raised on every save;
    0 follows 255."""
    f0, f1 = flags
    if (f0, f1) == (255, 0):
        return 1
    if (f0, f1) == (0, 255):
        return 0
    return 1 if f1 > f0 else 0


def difference(label, expected, actual):
    lines = []
    for name in sorted(set(expected) | set(actual)):
        if expected.get(name) != actual.get(name):
            lines.append(f"  {label} {name}: simulated boot loader {expected.get(name)!r}, "
                         f"U-Boot {actual.get(name)!r}")
    return lines


def judge(console, case, address):
    imported = [import_copy(console, address + k * COPY_SIZE) for k in (0, 1)]
    valid = [v for v, _, _ in imported]
    if valid[0] and valid[1]:
        taken = newer([f for _, f, _ in imported])
    elif valid[0] or valid[1]:
        taken = 0 if valid[0] else 1
    else:
        taken = None
    outcome, sim_copy, sim_vars = case["view"]
    uboot_copy = "none" if taken is None else f"env{taken + 1}"
    problems = []
    if uboot_copy != sim_copy:
        problems.append(f"  copy: simulated boot loader {sim_copy}, U-Boot {uboot_copy} "
                        f"(CRC {valid}, flags {[f for _, f, _ in imported]})")
    uboot_vars = {} if taken is None else imported[taken][2]
    problems += difference("variable", sim_vars, uboot_vars)
    summary = (f"{case['name']}: {outcome}; copy {uboot_copy} "
               f"(CRC right: env1 {valid[0]}, env2 {valid[1]}; "
               f"flags {imported[0][1]},{imported[1][1]}); {len(uboot_vars)} variables; "
               f"bootcmd {uboot_vars.get('bootcmd', '-')!r}")
    return taken, summary, problems


def trial(console, case, address, taken):
    """After a failed trial the boot loader runs altbootcmd: the slot that ran
    before the install, upgrade_available cleared."""
    if taken is None or "altbootcmd" not in case["view"][2]:
        return None, []
    import_copy(console, address + taken * COPY_SIZE)
    out = console.command("run altbootcmd; echo @@after; printenv")
    after = printed_variables(out.split("@@after\n", 1)[1] if "@@after\n" in out else "")
    before = case["before"][2]
    expected = {name: before.get(name) for name in ("bootargs", "bootcmd")}
    expected["upgrade_available"] = None
    actual = {name: after.get(name) for name in expected}
    return (f"{case['name']}: run altbootcmd ends on {actual['bootcmd']!r}",
            difference("after altbootcmd", expected, actual))


def qemu_argv(uboot, blob):
    # The camera's bootcmd, run at the end of altbootcmd, loads from 0x82000000:
    # RAM must reach past it (read lazily, it costs the host nothing), so that
    # bootm finds no image there rather than a data abort resetting the board.
    return ["qemu-system-arm", "-M", "virt", "-m", "1536", "-accel", "tcg", "-bios", uboot,
            "-display", "none", "-serial", "stdio", "-monitor", "none", "-nic", "none",
            "-no-reboot", "-device", f"loader,file={blob},addr={LOAD_BASE:#x},force-raw=on"]


def stopped(signum, _frame):
    # A timeout's SIGTERM unwinds like a failure, so qemu is stopped.
    raise Failure(f"stopped by signal {signum}")


def main():
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True, help="folder of mkcamera, mkupfw, update-sim")
    parser.add_argument("--work", help="folder for the cameras and the console transcript")
    parser.add_argument("--uboot", default=UBOOT)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    tools = {name: os.path.join(os.path.abspath(args.tools), name)
             for name in ("mkcamera", "mkupfw", "update-sim")}
    work = args.work or tempfile.mkdtemp(prefix="uboot-env.")
    os.makedirs(work, exist_ok=True)
    console = None
    failed = False
    try:
        cases = make_cases(tools, work)
        blob = os.path.join(work, "copies.bin")
        with open(blob, "wb") as f:
            for case in cases:
                f.write(b"".join(case["copies"]))
        with open(os.path.join(work, "console.log"), "wb") as transcript:
            console = Console(qemu_argv(args.uboot, blob), transcript)
            console.stop_autoboot()
            print("uboot: " + console.command("version").split("\n", 1)[0])
            for n, case in enumerate(cases):
                address = LOAD_BASE + n * 2 * COPY_SIZE
                taken, summary, problems = judge(console, case, address)
                print(("ok   " if not problems else "FAIL ") + summary)
                for line in problems:
                    print(line)
                failed |= bool(problems)
                if case["name"] in TRIAL_CASES:
                    said, problems = trial(console, case, address, taken)
                    if said is None:
                        print(f"skip {case['name']}: run altbootcmd "
                              "(no trial armed: the camera has no bootlimit)")
                        continue
                    print(("ok   " if not problems else "FAIL ") + said)
                    for line in problems:
                        print(line)
                    failed |= bool(problems)
    except Failure as error:
        print(f"FAIL {error}")
        failed = True
    finally:
        if console is not None:
            console.close()
        if args.keep or failed:
            print(f"uboot: cameras and console.log kept in {work}")
        elif args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
