# What scenario steps are written with. Sourced on both sides of the rig:
#   VM_SIDE=kernel  in the guest: the production update on the kernel's
#                   devices, ROOT empty
#   VM_SIDE=sim     on the host: update-sim on the simulated camera ROOT
# The same steps and the same expected files judge both.
# VM_EXPECTED: the scenario's expected files; VM_OUT: where outputs go.

vm_passed=0
vm_failed=0

# sim_root_ok: on the simulated camera, status 0 only when ROOT and VM_CAMERA
# both name a directory other than the host's root (an empty one would too,
# once a device path is put after it), so that what the steps remove or
# overwrite on the camera stays on the camera; else it says why.
sim_root_ok() {
  on_kernel && return 0
  for path in "$ROOT" "$VM_CAMERA"; do
    case $path in
      *[!/]*) ;;
      *)
        echo "refusing the simulated camera's root: ROOT='$ROOT' VM_CAMERA='$VM_CAMERA'"
        return 1
        ;;
    esac
  done
}

pass() {
  vm_passed=$((vm_passed + 1))
  echo "ok - $VM_SIDE: $1"
}

fail() {
  vm_failed=$((vm_failed + 1))
  echo "not ok - $VM_SIDE: $1"
}

# The path of a camera file: dev 4 is /dev/mtd4 on the camera.
dev() { echo "$ROOT/dev/mtd$1"; }

# same NAME EXPECTED ACTUAL: a missing expected file stands for no output. A
# file EXPECTED.sim or EXPECTED.kernel beside it, where there is one, is what
# that side alone must give: a difference between the simulated camera and
# the kernel that is known, and written down there.
same() {
  expected=$2
  [ -f "$expected.$VM_SIDE" ] && expected=$expected.$VM_SIDE
  [ -f "$expected" ] || expected=/dev/null
  if cmp -s "$expected" "$3"; then
    pass "$1"
  else
    fail "$1"
    diff -u "$expected" "$3" | sed 's/^/    /'
  fi
}

# One-line summary of a flash trace: runs of consecutive erase blocks and
# programmed pages of the whole chip, "erase 12-15", "program 768-1023".
vm_runs() {
  awk '
    function flush() { if (op != "") print op " " (first == last ? first : first "-" last) }
    { if ($1 == op && $2 == last + 1) { last = $2; next } flush(); op = $1; first = $2; last = $2 }
    END { flush() }'
}

# The trace of the flash operations the last step made; the kernel's also
# has the page reads where the scenario logs them (trace_on).
vm_trace() {
  if [ "$VM_SIDE" = kernel ]; then
    dmesg -c | sed -n 's/.*log: erase sector \([0-9]*\).*/erase \1/p
                       s/.*log: programm page \([0-9]*\).*/program \1/p
                       s/.*log: read page \([0-9]*\)$/read \1/p'
  else
    [ -f "$ROOT/flash.log" ] || return 0
    awk -v starts="$VM_PART_START" -v block="$VM_ERASESIZE" -v page="$VM_PAGESIZE" '
      function hex(s,   i, c, v) {
        v = 0; s = tolower(substr(s, 3))
        for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
        return v
      }
      BEGIN { split(starts, start, " ") }
      {
        n = $2; sub(/.*mtd/, "", n); base = start[n + 1] * block
        from = base + hex($3); count = hex($4)
        if ($1 == "erase") for (b = from / block; b < (from + count) / block; b++) print "erase " b
        if ($1 == "write") for (p = from / page; p < (from + count) / page; p++) print "program " p
      }' "$ROOT/flash.log"
    rm -f "$ROOT/flash.log"
  fi
}

# tool STEP STATUS ARGS...: runs the tool with ARGS in the data directory and
# checks its exit status, standard output (STEP.out), standard error
# (STEP.err), the shell commands it ran (STEP.shell) and, where the scenario
# traces, the flash operations (STEP.trace).
tool() {
  step=$1
  status=$2
  shift 2
  out=$VM_OUT/$step
  rm -f "$out.shell"
  # VM_TIMED=1: the run's wall time goes to STEP.seconds.
  timer=
  [ "${VM_TIMED:-0}" = 1 ] && timer="vmcheck time $out.seconds"
  # VM_STDIN=COMMAND: the tool reads COMMAND's output from a pipe, as a
  # streamed image arrives; without it, standard input stays as it is.
  if [ "$VM_SIDE" = kernel ]; then
    if [ -n "${VM_STDIN:-}" ]; then
      eval "$VM_STDIN" | VMSH_LOG=$out.shell $timer /bin/update "$@" >"$out.out" 2>"$out.err"
    else
      VMSH_LOG=$out.shell $timer /bin/update "$@" >"$out.out" 2>"$out.err"
    fi
    rc=$?
  else
    rm -f "$ROOT/shell.log"
    if [ -n "${VM_STDIN:-}" ]; then
      eval "$VM_STDIN" | UPDATE_SIM_ROOT=$ROOT $timer "$UPDATE_SIM" "$@" >"$out.out" 2>"$out.err"
    else
      UPDATE_SIM_ROOT=$ROOT $timer "$UPDATE_SIM" "$@" >"$out.out" 2>"$out.err"
    fi
    rc=$?
    # A pause is waited on the camera, only noted by the simulation.
    [ -f "$ROOT/shell.log" ] && grep -v '^# sleep ' "$ROOT/shell.log" >"$out.shell"
  fi
  touch "$out.shell"
  if [ "$rc" = "$status" ]; then
    pass "$step: update $* exits with $status"
  else
    fail "$step: update $* exits with $rc, not $status"
  fi
  same "$step: standard output" "$VM_EXPECTED/$step.out" "$out.out"
  same "$step: standard error" "$VM_EXPECTED/$step.err" "$out.err"
  same "$step: shell commands" "$VM_EXPECTED/$step.shell" "$out.shell"
  if [ "${VM_TRACE:-0}" = 1 ]; then
    # The simulation notes no reads: the judged trace leaves them out, and
    # STEP.ops keeps them for the floor.
    vm_trace | vm_runs >"$out.ops"
    grep -v '^read ' "$out.ops" | vm_runs >"$out.trace"
    same "$step: flash operations" "$VM_EXPECTED/$step.trace" "$out.trace"
  fi
}

# trace_on, trace_off: from here on the kernel logs every erase, page
# program and page read, or no longer does (for a scenario that loads nandsim
# with log=1 and wants a trace of some steps only).
trace_on() {
  VM_TRACE=1
  if on_kernel; then
    echo 'module nandsim +p' >/proc/dynamic_debug/control
    dmesg -c >/dev/null
  else
    rm -f "$ROOT/flash.log"
  fi
}

trace_off() {
  VM_TRACE=0
  on_kernel && echo 'module nandsim -p' >/proc/dynamic_debug/control
  return 0
}

# restore N...: devices N, and the files under /mnt/nand (the result log),
# hold again what the camera held before the first step.
restore() {
  if on_kernel; then
    camera=/vm/root
  else
    why=$(sim_root_ok) || { fail "restore $*: $why"; return 1; }
    camera=$VM_CAMERA
    rm -f "$ROOT/flash.log"
  fi
  for mtd in "$@"; do
    if on_kernel; then
      check "mtd$mtd restored" vmcheck write "$(dev $mtd)" "/vm/flash/mtd$mtd"
    else
      check "mtd$mtd restored" cp "$camera/dev/mtd$mtd" "$(dev $mtd)"
    fi
  done
  rm -rf "$ROOT/mnt/nand"
  mkdir -p "$ROOT/mnt/nand"
  [ -d "$camera/mnt/nand" ] && cp -a "$camera/mnt/nand/." "$ROOT/mnt/nand/"
  return 0
}

# floor STEP NAME: the kernel carries out STEP's traced flash operations
# again with nothing else around them (vmcheck floor); the figures go to NAME.
floor() {
  on_kernel || return 0
  if vmcheck floor "$VM_OUT/$1.ops" >"$VM_OUT/$2" 2>&1; then
    pass "$1: the flash operations carried out again ($2)"
  else
    fail "$1: the flash operations carried out again ($2)"
    sed 's/^/    /' "$VM_OUT/$2"
  fi
}

# timing STEP BEFORE AFTER: STEP's last wall time against the mean of the
# floors BEFORE and AFTER, measured around it; the figures go to the console
# on a "VM-TIMING" line and to STEP.timing. Status 0 when the ratio is at
# most VM_TIMING_LIMIT.
timing() {
  on_kernel || return 0
  line=$(cd "$VM_OUT" && awk -v limit="$(judged_limit "$VM_TIMING_LIMIT")" '
    FILENAME == ARGV[1] { install = $1; next }
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      floors += v["seconds"]; n++ }
    END { floor = floors / n; ratio = install / floor
      printf "install=%.3f seconds=%.3f ratio=%.3f limit=%s", install, floor, ratio, limit
      for (k in v) if (k != "seconds") printf " %s=%s", k, v[k]
      printf "\n"
      exit limit == "none" || ratio <= limit ? 0 : 1 }' "$1.seconds" "$2" "$3")
  within=$?
  echo "VM-TIMING $1 $line"
  echo "$line" >>"$VM_OUT/$1.timing"
  return $within
}

# timing_judged: status 0 where wall times are judged against their limits
# (VM_JUDGE_TIMING, from the rig: amd64); elsewhere they are printed only.
# judged_limit LIMIT: LIMIT where judged, else "none".
timing_judged() { [ "${VM_JUDGE_TIMING:-1}" = 1 ]; }
judged_limit() { if timing_judged; then echo "$1"; else echo none; fi; }

# best_ratio STEP: the lowest ratio of STEP's timings so far (empty when
# there is none); within VALUE LIMIT: status 0 when VALUE is at most LIMIT.
best_ratio() {
  sed -n 's/.* ratio=\([0-9.]*\) .*/\1/p' "$VM_OUT/$1.timing" 2>/dev/null | sort -n | head -1
}

within() { [ -n "$1" ] && awk -v value="$1" -v limit="$2" 'BEGIN { exit !(value <= limit) }'; }

# timing_is STEP: the best of STEP's timings is at most VM_TIMING_LIMIT times
# the flash's own floor. A busy host stretches the tool's own work but not the
# chip's busy-waits, so a run is taken again before it counts as too slow.
timing_is() {
  on_kernel || return 0
  best=$(best_ratio "$1")
  if ! timing_judged; then
    pass "$1: ${best:-no} ratio to the flash's own floor, printed, not judged on $VM_ARCH"
  elif within "$best" "$VM_TIMING_LIMIT"; then
    pass "$1: at most $VM_TIMING_LIMIT times the flash's own floor ($best)"
  else
    fail "$1: at most $VM_TIMING_LIMIT times the flash's own floor: the best was $best"
  fi
}

# timing_over STEP BASE LIMIT: STEP's best wall time over BASE's, both from
# their timings so far; the figures go to the console on a "VM-TIMING-OVER"
# line. Status 0 when the ratio is at most LIMIT.
timing_over() {
  on_kernel || return 0
  line=$(cd "$VM_OUT" && awk -v limit="$(judged_limit "$3")" '
    { split($1, kv, "="); t = kv[2] + 0 }
    FILENAME == ARGV[1] && (step == "" || t < step) { step = t }
    FILENAME == ARGV[2] && (base == "" || t < base) { base = t }
    END { if (step == "" || base == "") exit 2
      ratio = step / base
      printf "step=%.3f base=%.3f ratio=%.3f limit=%s\n", step, base, ratio, limit
      exit limit == "none" || ratio <= limit ? 0 : 1 }' "$1.timing" "$2.timing" 2>/dev/null)
  status=$?
  echo "VM-TIMING-OVER $1 $2 $line"
  echo "$line" >"$VM_OUT/$1.over"
  return $status
}

# timing_over_is STEP BASE LIMIT: STEP's best wall time is at most LIMIT
# times BASE's (timing_over, as last taken).
timing_over_is() {
  on_kernel || return 0
  ratio=$(sed -n 's/.* ratio=\([0-9.]*\) .*/\1/p' "$VM_OUT/$1.over" 2>/dev/null)
  if ! timing_judged; then
    pass "$1: ${ratio:-no} ratio to the wall time of $2, printed, not judged on $VM_ARCH"
  elif within "$ratio" "$3"; then
    pass "$1: at most $3 times the wall time of $2 ($ratio)"
  else
    fail "$1: at most $3 times the wall time of $2: it was ${ratio:-not measured}"
  fi
}

# trust KEYRING FLOOR: from here on the camera trusts the public keys of the
# file KEYRING and takes no signed image below security version FLOOR, as
# `mkcamera --keyring KEYRING --security-version FLOOR` would have made it;
# untrust: it has no keyring again and takes unsigned images.
trust() { check "/etc/update trusts $1 from security version $2" vm_trust "$1" "$2"; }
untrust() { check "/etc/update holds no keyring" vm_untrust; }

vm_untrust() {
  sim_root_ok || return 1
  rm -f "$ROOT/etc/update/trusted-keys.pem" "$ROOT/etc/update/security-version"
}

vm_trust() {
  sim_root_ok || return 1
  mkdir -p "$ROOT/etc/update" && cp "$1" "$ROOT/etc/update/trusted-keys.pem" &&
    echo "$2" >"$ROOT/etc/update/security-version"
}

# env_is NAME N: the environment copy on device N, as vmcheck reads it
# (CRC, flag byte, variables), is the expected file NAME.
env_is() {
  vmcheck env "$(dev $2)" >"$VM_OUT/$1" 2>&1
  same "$1: environment copy on mtd$2" "$VM_EXPECTED/$1" "$VM_OUT/$1"
}

# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
  name=$1
  shift
  if "$@" >"$VM_OUT/check.log" 2>&1; then
    pass "$name"
  else
    fail "$name"
    sed 's/^/    /' "$VM_OUT/check.log"
  fi
}

# payload_is N FILE [BAD,...]: device N holds FILE on its good blocks, then
# 0xFF to its end (the bad erase blocks of the partition are skipped).
payload_is() {
  check "mtd$1 holds $2${3:+, skipping block $3}" vmcheck payload "$(dev $1)" "$2" "$VM_ERASESIZE" ${3:-}
}

# blank_is N: device N is erased.
blank_is() { check "mtd$1 is erased" vmcheck blank "$(dev $1)"; }

# file_is NAME PATH: the camera file PATH holds the expected file NAME.
file_is() {
  rm -f "$VM_OUT/$1"
  [ -f "$ROOT$2" ] && cp "$ROOT$2" "$VM_OUT/$1"
  same "$1: $2" "$VM_EXPECTED/$1" "$VM_OUT/$1"
}

# eeprom_fill FILE: the identity chip on bus 2 now holds FILE (256 bytes).
eeprom_fill() {
  if on_kernel; then
    check "the identity chip filled with $1" vmcheck eeprom /dev/i2c-2 0x50 "$1"
  else
    check "the identity chip filled with $1" vm_sim_eeprom_fill "$1"
  fi
}

vm_sim_eeprom_fill() { sim_root_ok && cp "$1" "$ROOT/dev/i2c-2"; }

# eeprom_is FILE: the identity chip on bus 2 holds FILE's 256 bytes; read
# back from the kernel's chip, or from the simulated camera's R/dev/i2c-2.
# Compared as hex dumps, so a difference shows which bytes.
eeprom_is() {
  if on_kernel; then
    vmcheck eeprom-read /dev/i2c-2 0x50 >"$VM_OUT/eeprom.bytes" 2>"$VM_OUT/eeprom.why"
  else
    head -c 256 "$ROOT/dev/i2c-2" >"$VM_OUT/eeprom.bytes" 2>"$VM_OUT/eeprom.why"
  fi
  { od -An -tx1 -v "$VM_OUT/eeprom.bytes"; cat "$VM_OUT/eeprom.why"; } >"$VM_OUT/eeprom.read"
  head -c 256 "$1" | od -An -tx1 -v >"$VM_OUT/eeprom.expected"
  same "the identity chip holds $1" "$VM_OUT/eeprom.expected" "$VM_OUT/eeprom.read"
}

# Steps that only the kernel can answer.
on_kernel() { [ "$VM_SIDE" = kernel ]; }

# Nothing below a bad root: a scenario's steps remove and overwrite camera
# files under it.
if ! why=$(sim_root_ok); then
  fail "$why"
  echo "VM-RESULT passed=$vm_passed failed=$vm_failed"
  exit 1
fi
