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

targets="image env firmware_record mtd cmdline gate signature env_copies options env_edit stream"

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
    *) echo 4096 ;;
  esac
}

mkdir -p "$build/artifacts"
failed=0
for target in $targets; do
  # New inputs go to a corpus in the build directory; the seeds stay as
  # they are.
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/$target.log"
  if "$build/${target}_fuzz" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    result="no findings"
  else
    result="FINDING (see $log and $build/artifacts/)"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%s: %s executions in %s s, %s\n' "$target" "${runs:-?}" "$seconds" "$result"
done
exit "$failed"
