#!/bin/sh
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for SECONDS (default 30) from its seed corpus, under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any finding; the
# input that found it is left in BUILD/artifacts/. A summary line per target
# gives its executions.
#
#   fuzz/run.sh [SECONDS]        FUZZ_BUILD_DIR (default build-fuzz)
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}

targets="image env firmware_record mtd cmdline gate signature env_copies options env_edit stream
  agent_poll agent_deployment agent_cancel agent_pending agent_finished"

# The build's progress goes to standard error; standard output keeps the
# summary lines.
echo "Building the fuzz targets with clang in $build..." >&2
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# shellcheck disable=SC2046
cmake --build "$build" -j2 --target $(for t in $targets; do echo "${t}_fuzz"; done) >&2

# An input file is bounded by its own size.
max_len() {
  case "$1" in
    image | stream) echo 16384 ;;
    env | env_edit) echo 8192 ;;
    env_copies) echo 16384 ;;
    signature) echo 4096 ;;
    # The suite's server answers in well under 1 KiB; room for nesting.
    agent_*) echo 4096 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p "$build/artifacts"

# One target's run; its summary line goes to BUILD/TARGET.summary and its
# status is the finding's.
fuzz_one() {
  target=$1
  # New inputs go to a corpus in the build directory; the seeds stay as
  # they are.
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/$target.log"
  if "$build/${target}_fuzz" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    result="no findings"
    status=0
  else
    result="FINDING (see $log and $build/artifacts/)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%s: %s executions in %s s, %s\n' "$target" "${runs:-?}" "$seconds" "$result" \
    >"$build/$target.summary"
  return "$status"
}

# The targets run side by side, one a processor (FUZZ_JOBS to choose): each
# is one process on one core, so the machine's cores divide the wall time.
jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
# shellcheck disable=SC2086
set -- $targets
while [ $# -gt 0 ]; do
  batch=""
  pids=""
  n=0
  while [ $# -gt 0 ] && [ "$n" -lt "$jobs" ]; do
    fuzz_one "$1" &
    pids="$pids $!"
    batch="$batch $1"
    n=$((n + 1))
    shift
  done
  for pid in $pids; do
    wait "$pid" || failed=1
  done
  for target in $batch; do
    cat "$build/$target.summary"
  done
done
exit "$failed"
