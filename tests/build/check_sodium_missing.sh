#!/bin/sh
# Without libsodium the build stops when it configures, with what to do:
# Debian's package for a native build, scripts/target-sodium.sh for a cross
# build or a UPDATE_SODIUM_ROOT that holds no library. The library is hidden
# by rooting CMake's search at an empty directory. Everything is written
# inside a temporary directory, which is removed at the end.
#   check_sodium_missing.sh CMAKE SOURCE_DIR CXX_COMPILER
set -u
[ $# -eq 3 ] || { echo "usage: $0 CMAKE SOURCE_DIR CXX_COMPILER" >&2; exit 2; }
cmake=$1
source_dir=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/empty" || exit 1
failed=0
fail() {
  printf '%s\n' "$*" >&2
  failed=1
}

# A cross build on the build machine's own compiler: what matters here is
# only that CMake counts it as one.
cat >"$tmp/cross.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER "$3")
EOF

# configure NAME EXPECTED OPTION...: the configure fails and its message
# names EXPECTED.
configure() {
  name=$1
  expected=$2
  shift 2
  build=$tmp/$name
  if "$cmake" -S "$source_dir" -B "$build" -DUPDATE_BUILD_TESTS=OFF \
      -DCMAKE_FIND_ROOT_PATH="$tmp/empty" -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
      -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY "$@" >"$build.log" 2>&1; then
    fail "$name: configured without libsodium"
  elif ! tr -s ' \n' '  ' <"$build.log" | grep -qF "$expected"; then
    fail "$name: the message does not name $expected:"
    cat "$build.log" >&2
  fi
}

configure native "Debian's libsodium-dev" -DCMAKE_CXX_COMPILER="$3"
configure native-static "Debian's libsodium-dev" -DCMAKE_CXX_COMPILER="$3" -DUPDATE_STATIC=ON
configure cross scripts/target-sodium.sh -DCMAKE_TOOLCHAIN_FILE="$tmp/cross.cmake"
configure empty-root scripts/target-sodium.sh -DCMAKE_CXX_COMPILER="$3" \
  -DUPDATE_SODIUM_ROOT="$tmp/empty"
exit $failed
