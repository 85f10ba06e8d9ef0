#!/bin/sh
# Reproduces the figures of docs/performance.md: crc32 throughput beside
# zlib's crc32 and the plain table method, the time of an installation
# (unsigned, and signed on a camera with a keyring) and of a variable set on
# the simulated camera, the peak memory of installations of an 8 MiB and a
# 64 MiB image, unsigned and signed, and streamed from a pipe, and the size
# of the camera's stripped update.
#
#   REPEAT  rounds of the checksum benchmark (default 20)
#   RUNS    timed runs of each installation (default 5)
#   BUILD_DIR  the Release build to use (default build-perf)
#   VM=1    also time an installation, unsigned and signed, against the
#           flash's own floor in the real-kernel rig (tests/vm/run.sh 60)
#
# The camera's size needs the cross compiler (g++-arm-linux-gnueabihf, which
# scripts/cross-build.sh installs); without it that line is skipped. It
# builds into build-camera (BUILD_CAMERA_DIR for another).
#
# The machine is shared, so every figure is the best and the median of
# several runs. The checksum methods take turns, one run of the benchmark
# binary per method and round, and are compared on their medians, so that a
# busy moment slows one round of one method, not the verdict.
#
# Every target is printed "met" or "MISSED"; the script ends with status 1,
# naming them, when any was missed.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-perf}
repeat=${REPEAT:-20}
runs=${RUNS:-5}

for tool in /usr/bin/time awk sort openssl; do
  command -v "$tool" >/dev/null || { echo "perf.sh: $tool is missing" >&2; exit 1; }
done

echo "== build (Release, benchmarks on) in $build"
cmake -S . -B "$build" -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TESTS=OFF \
  -DUPDATE_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j2 >/dev/null

work=$(mktemp -d /tmp/update-perf-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The middle value of the numbers on standard input (the lower of two).
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
smallest() { sort -g | head -n 1; }
largest() { sort -g | tail -n 1; }

echo "== machine"
printf 'cpu:      %s (%s cores)\n' "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" \
  "$(nproc)"
printf 'kernel:   %s\n' "$(uname -srm)"
printf 'compiler: %s\n' "$(c++ --version | head -n 1)"
printf 'zlib:     %s, benchmark: %s\n' "$(dpkg-query -W -f='${Version}' zlib1g 2>/dev/null || echo '?')" \
  "$(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo '?')"
printf 'load:     %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

# The targets missed, one a line.
: >"$work/missed"

echo
echo "== crc32 throughput: $repeat rounds of the three methods in turn, CPU time"
# Each round runs every method once at every size, one process per method,
# the order rotating from round to round: A B C, B C A, C A B, ...
: >"$work/samples"
round=0
while [ "$round" -lt "$repeat" ]; do
  case $((round % 3)) in
    0) order="portable zlib table" ;;
    1) order="zlib table portable" ;;
    *) order="table portable zlib" ;;
  esac
  for method in $order; do
    "$build/bench/crc32_bench" --benchmark_filter="^throughput/$method/" \
      --benchmark_min_time=0.1 --benchmark_format=csv >"$work/bench.csv" 2>"$work/bench.err" || {
      echo "perf.sh: crc32_bench failed for $method:" >&2
      cat "$work/bench.err" >&2
      exit 1
    }
    if grep -q ',true,' "$work/bench.csv"; then
      echo "perf.sh: a benchmark failed:" >&2
      grep ',true,' "$work/bench.csv" >&2
      exit 1
    fi
    # "method size cpu-ns" for each size.
    awk -F, 'NR > 1 { gsub(/"/, "", $1); split($1, part, "/"); print part[2], part[3], $4 }' \
      "$work/bench.csv" >>"$work/samples"
  done
  round=$((round + 1))
done
# One line per method and size: best and median CPU time in ns.
for method in portable zlib table; do
  for size in 1024 65536 16777216; do
    awk -v m="$method" -v s="$size" '$1 == m && $2 == s { print $3 }' "$work/samples" >"$work/one"
    printf '%s %s %s %s\n' "$method" "$size" "$(smallest <"$work/one")" "$(median <"$work/one")"
  done
done >"$work/times"

awk -v missed="$work/missed" '
  { best[$1, $2] = $3; mid[$1, $2] = $4 }
  function rate(ns, size) { return size / ns * 1e9 / 1048576 }
  END {
    printf "%-8s  %-22s  %-22s  %-22s  %-15s  %-15s\n", "size", "portable MiB/s", "zlib MiB/s",
           "table MiB/s", "portable/zlib", "portable/table"
    printf "%-8s  %-22s  %-22s  %-22s  %-15s  %-15s\n", "", "best (median)", "best (median)",
           "best (median)", "best (median)", "best (median)"
    n = split("1024 65536 16777216", sizes, " ")
    split("1 KiB,64 KiB,16 MiB", label, ",")
    for (i = 1; i <= n; ++i) {
      s = sizes[i]
      printf "%-8s  %8.0f (%8.0f)     %8.0f (%8.0f)     %8.0f (%8.0f)     %5.2f (%5.2f)    %5.2f (%5.2f)\n",
             label[i], rate(best["portable", s], s), rate(mid["portable", s], s),
             rate(best["zlib", s], s), rate(mid["zlib", s], s),
             rate(best["table", s], s), rate(mid["table", s], s),
             best["zlib", s] / best["portable", s], mid["zlib", s] / mid["portable", s],
             best["table", s] / best["portable", s], mid["table", s] / mid["portable", s]
    }
    for (i = 2; i <= n; ++i) {
      s = sizes[i]
      z = mid["zlib", s] / mid["portable", s]
      t = mid["table", s] / mid["portable", s]
      printf "target %-6s portable >= zlib: %s (median ratio %.2f); portable >= 3 x table: %s (%.2f)\n",
             label[i], (z >= 1 ? "met" : "MISSED"), z, (t >= 3 ? "met" : "MISSED"), t
      if (z < 1)
        printf "crc32 %s: portable >= zlib (median ratio %.2f)\n", label[i], z >>missed
      if (t < 3)
        printf "crc32 %s: portable >= 3 x table (median ratio %.2f)\n", label[i], t >>missed
    }
    # What the checksum costs the work below: an installation checks its
    # payload twice (verification and read-back), a variable set walks the
    # 262139-byte data area of the environment.
    printf "checksum of 2 x 32 MiB: portable %.0f ms, table %.0f ms (16 MiB medians)\n",
           4 * mid["portable", 16777216] / 1e6, 4 * mid["table", 16777216] / 1e6
    printf "checksum of 262139 bytes: portable %.0f us, table %.0f us (64 KiB medians)\n",
           262139 / 65536 * mid["portable", 65536] / 1e3, 262139 / 65536 * mid["table", 65536] / 1e3
  }' "$work/times"

# A key of this run's own for the signed installations.
SIGNED=0
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub" 2>/dev/null

# A camera whose second slot takes the payloads, with an image of `ker` and
# `fs` bytes of payload in dev/shm/updateFM.bin; with SIGNED=1 the image is
# signed and the camera trusts its key.
make_image() {
  head -c "$1" /dev/urandom >"$work/ker"
  head -c "$2" /dev/urandom >"$work/fs"
  set -- -e 1:ker:4.2.2.11:"$work/ker":2022/5/6 -e 2:fs:40.7.0.81:"$work/fs":2022/5/6:0:1
  [ "${SIGNED:-0}" = 1 ] && set -- "$@" --sign "$work/key.pem" --security-version 1
  "$build/mkupfw" -o "$work/updateFM.bin" "$@"
}
fresh_camera() {
  set -- --size fs=64M --size ker=8M
  [ "${SIGNED:-0}" = 1 ] && set -- "$@" --keyring "$work/key.pub" --security-version 1
  "$build/mkcamera" --force "$@" "$work/camera"
  cp "$work/updateFM.bin" "$work/camera/dev/shm/updateFM.bin"
}

# Runs update-sim with the arguments under /usr/bin/time -v; appends
# "elapsed-seconds max-rss-KiB" to the file named first.
timed() {
  into=$1
  shift
  UPDATE_SIM_ROOT="$work/camera" /usr/bin/time -v -o "$work/time.txt" "$build/update-sim" "$@" \
    >"$work/run.out" 2>&1 || {
    echo "perf.sh: update-sim $* failed:" >&2
    tail -n 5 "$work/run.out" >&2
    exit 1
  }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0
                                          for (i = 1; i <= n; ++i) s = s * 60 + t[i] }
              /Maximum resident set size/ { rss = $2 }
              END { print s, rss }' "$work/time.txt" >>"$into"
}

# $runs installations of the current image, each on a fresh camera; their
# figures go to the file named.
installs() {
  : >"$1"
  i=0
  while [ "$i" -lt "$runs" ]; do
    fresh_camera
    timed "$1" -u
    i=$((i + 1))
  done
}

echo
echo "== installation on the simulated camera (update-sim -u), $runs runs, fresh camera each"
mkdir -p "$work/camera"
make_image $((6 << 20)) $((26 << 20))
installs "$work/install32"
printf '32 MiB of payload (6 MiB ker, 26 MiB fs): best %s s, median %s s\n' \
  "$(cut -d' ' -f1 "$work/install32" | smallest)" "$(cut -d' ' -f1 "$work/install32" | median)"
SIGNED=1
make_image $((6 << 20)) $((26 << 20))
installs "$work/signed32"
SIGNED=0
printf 'the same signed, on a camera with a keyring: best %s s, median %s s\n' \
  "$(cut -d' ' -f1 "$work/signed32" | smallest)" "$(cut -d' ' -f1 "$work/signed32" | median)"

echo
echo "== variable set (update-sim -N), 50 sets in a row"
fresh_camera
start=$(date +%s%N)
i=0
while [ "$i" -lt 50 ]; do
  UPDATE_SIM_ROOT="$work/camera" "$build/update-sim" -N "SN$i" >/dev/null 2>&1 || {
    echo "perf.sh: update-sim -N failed" >&2
    exit 1
  }
  i=$((i + 1))
done
end=$(date +%s%N)
awk -v ns=$((end - start)) 'BEGIN { printf "one variable set: %.1f ms (mean of 50)\n", ns / 50 / 1e6 }'

echo
echo "== peak resident memory of an installation, $runs runs per image size"
for SIGNED in 0 1; do
  kind=unsigned
  [ "$SIGNED" = 1 ] && kind='signed, camera with a keyring'
  for mib in 8 64; do
    make_image $((2 << 20)) $(((mib - 2) << 20))
    installs "$work/memory$SIGNED.$mib"
    printf '%2s MiB image, %s: max RSS %s to %s KiB\n' "$mib" "$kind" \
      "$(cut -d' ' -f2 "$work/memory$SIGNED.$mib" | smallest)" \
      "$(cut -d' ' -f2 "$work/memory$SIGNED.$mib" | largest)"
  done
done
SIGNED=0
# The floor: the same binary printing its version, with no installation.
: >"$work/memory0"
timed "$work/memory0" -v
printf 'update-sim -v alone: max RSS %s KiB\n' "$(cut -d' ' -f2 "$work/memory0")"
for signed in 0 1; do
  small=$(cut -d' ' -f2 "$work/memory$signed.8" | largest)
  big=$(cut -d' ' -f2 "$work/memory$signed.64" | largest)
  awk -v a="$small" -v b="$big" -v kind="$([ "$signed" = 1 ] && echo signed || echo unsigned)" \
    -v missed="$work/missed" '
    BEGIN { printf "%s: target under 8 MiB: %s; 64 MiB against 8 MiB: %+d KiB\n", kind,
                   (a < 8192 && b < 8192) ? "met" : "MISSED", b - a
            if (!(a < 8192 && b < 8192))
              printf "memory, %s: under 8 MiB (%d and %d KiB)\n", kind, a, b >>missed }'
done

# A streamed installation (update-sim -u -) reads the image from a pipe and
# never stores it: its memory must not grow with the image. The images here
# carry no boot loader, the one payload a stream holds whole, so the bound
# is 8 MiB flat.
echo
echo "== peak resident memory of a streamed installation (cat IMAGE | update-sim -u -), $runs runs per image size"
streams() {
  : >"$1"
  i=0
  while [ "$i" -lt "$runs" ]; do
    fresh_camera
    # Nothing to fall back on: the image exists only in the pipe.
    rm -f "$work/camera/dev/shm/updateFM.bin"
    cat "$work/updateFM.bin" | timed "$1" -u - || exit 1
    i=$((i + 1))
  done
}
held=0
for mib in 8 64; do
  make_image $((2 << 20)) $(((mib - 2) << 20))
  streams "$work/stream.$mib"
  printf '%2s MiB image, streamed: max RSS %s to %s KiB; wall time best %s s, median %s s\n' "$mib" \
    "$(cut -d' ' -f2 "$work/stream.$mib" | smallest)" "$(cut -d' ' -f2 "$work/stream.$mib" | largest)" \
    "$(cut -d' ' -f1 "$work/stream.$mib" | smallest)" "$(cut -d' ' -f1 "$work/stream.$mib" | median)"
done
awk -v a="$(cut -d' ' -f2 "$work/stream.8" | largest)" \
  -v b="$(cut -d' ' -f2 "$work/stream.64" | largest)" -v held="$held" -v missed="$work/missed" '
  BEGIN { bound = 8192 + held
          printf "streamed: target under 8 MiB plus the held boot loader (%d KiB): %s; 64 MiB against 8 MiB: %+d KiB\n",
                 bound, (a < bound && b < bound) ? "met" : "MISSED", b - a
          if (!(a < bound && b < bound))
            printf "memory, streamed: under %d KiB (%d and %d KiB)\n", bound, a, b >>missed }'

# The camera's program as it is copied onto a camera: the static armhf
# build, stripped.
echo
echo "== size of the camera's update (static armhf, stripped)"
if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v arm-linux-gnueabihf-strip >/dev/null
then
  camera_build=${BUILD_CAMERA_DIR:-build-camera}
  BUILD_DIR=$camera_build scripts/cross-build.sh >"$work/cross.log" 2>&1 || {
    cat "$work/cross.log" >&2
    exit 1
  }
  arm-linux-gnueabihf-strip -o "$work/update.armhf" "$camera_build/update"
  awk -v bytes="$(wc -c <"$work/update.armhf")" -v dir="$camera_build" \
    -v missed="$work/missed" 'BEGIN {
    printf "%s/update stripped: %d bytes (%.1f kB, %.1f KiB); budget 700 kB: %s\n", dir,
           bytes, bytes / 1000, bytes / 1024, bytes <= 700000 ? "met" : "MISSED"
    if (bytes > 700000) printf "size of update for the camera: at most 700 kB (%d bytes)\n", bytes >>missed }'
else
  echo "skipped: no arm-linux-gnueabihf-g++ and -strip (scripts/cross-build.sh installs them)"
fi

# The installation against the flash's own floor needs the real kernel: the
# VM rig's timing scenario, unsigned and signed (about two minutes once the
# rig's kernel is cached; tests/vm/run.sh installs what it needs).
if [ "${VM:-0}" = 1 ]; then
  echo
  echo "== installation against the flash's own floor (VM rig, nandsim's timing model)"
  UPDATE_VM_TIMING=$work/vm UPDATE_VM_TIMING_LIMIT= UPDATE_VM_SIGNED_LIMIT= \
    UPDATE_VM_STREAM_LIMIT= UPDATE_VM_STREAM_OVER_LIMIT= \
    tests/vm/run.sh 60 >"$work/vm.log" 2>&1 || {
    cat "$work/vm.log" >&2
    exit 1
  }
  # Lines "STEP install=... seconds=... ratio=..." in the order taken (the
  # unsigned, the streamed and the signed installation by turns), and lines
  # "over STEP install step=... base=... ratio=..." for the best signed and
  # the best streamed over the best unsigned wall time.
  awk '$1 == "over" { for (i = 4; i <= NF; i++) { split($i, kv, "="); o[kv[1]] = kv[2] }
                      over = over sprintf("%s over %s: best %.2f s over best %.2f s, ratio %.3f (at most %s)\n",
                        $2, $3, o["step"], o["base"], o["ratio"], o["limit"]); next }
       { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         printf "%-8s install %.2f s, floor %.2f s, ratio %.3f; delays alone %.2f s\n",
           $1 ":", v["install"], v["seconds"], v["ratio"], v["delays"] }
       END { printf "%d erases, %d page programs, %d page reads (%d of the environment)\n",
           v["erases"], v["programs"], v["reads"], v["environment_reads"]
             printf "%s", over }' "$work/vm"
fi

if [ -s "$work/missed" ]; then
  echo >&2
  echo "perf.sh: $(wc -l <"$work/missed") target(s) MISSED:" >&2
  sed 's/^/  /' "$work/missed" >&2
  exit 1
fi
