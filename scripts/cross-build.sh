#!/bin/sh
# The camera's programs: a static 32-bit ARM build, ready to be copied onto a
# camera (BUILD_DIR, default build-camera; update is BUILD_DIR/update, the
# fleet client BUILD_DIR/update-agent). Installs the cross compiler and the
# agent's headers if missing; extra arguments go to cmake.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh cmake make g++-arm-linux-gnueabihf file libboost-dev nlohmann-json3-dev

build_dir=${BUILD_DIR:-build-camera}
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
case "$build_dir" in /*) build_path=$build_dir ;; *) build_path=$PWD/$build_dir ;; esac
sodium=$(scripts/target-sodium.sh armhf "$build_path/libsodium-armhf")
mbedtls=$(scripts/target-package.sh armhf "$build_path/libmbedtls-armhf" libmbedtls-dev)
cmake -S . -B "$build_dir" -DUPDATE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
  -DUPDATE_BUILD_TESTS=OFF -DUPDATE_STATIC=ON -DUPDATE_SODIUM_ROOT="$sodium" \
  -DUPDATE_MBEDTLS_ROOT="$mbedtls" "$@" >/dev/null
cmake --build "$build_dir" -j"$jobs"
for program in update update-agent; do
  [ -e "$build_dir/$program" ] || continue
  description=$(file -b "$build_dir/$program")
  echo "$build_dir/$program: $description"
  case "$description" in
    *"ELF 32-bit"*ARM*"statically linked"*) ;;
    *) echo "$build_dir/$program is not a static 32-bit ARM program" >&2; exit 1 ;;
  esac
done
