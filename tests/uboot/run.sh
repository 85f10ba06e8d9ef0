#!/bin/sh
# A real boot loader reads our environment: Debian's U-Boot for qemu_arm,
# under qemu-system-arm, imports the environment copies that update-sim wrote
# (CRC checked) and prints them, and uboot_env.py compares that with the
# simulated boot loader's view (docs/uboot.md).
#   tests/uboot/run.sh [--ctest] [--build-dir DIR] [--keep]
# --ctest      install and build nothing; without qemu-system-arm or
#              u-boot-qemu, skip (status 77)
# --build-dir  where update-sim, mkcamera and mkupfw are built (default build)
# --keep       keep the cameras and U-Boot's console transcript
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
ctest=0
keep=
build=$top/build
while [ $# -gt 0 ]; do
  case $1 in
    --ctest) ctest=1 ;;
    --keep) keep=--keep ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "uboot: --build-dir needs a folder" >&2; exit 2; }
      build=$2
      shift
      ;;
    *) echo "usage: $0 [--ctest] [--build-dir DIR] [--keep]" >&2; exit 2 ;;
  esac
  shift
done

uboot=/usr/lib/u-boot/qemu_arm/u-boot.bin
if [ $ctest = 1 ]; then
  if ! command -v qemu-system-arm >/dev/null || [ ! -f $uboot ]; then
    echo "uboot: qemu-system-arm or $uboot not found: skipped" \
      "(tests/uboot/run.sh installs qemu-system-arm and u-boot-qemu)"
    exit 77
  fi
else
  "$top/scripts/setup.sh" qemu-system-arm u-boot-qemu python3 cmake g++ make
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DUPDATE_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target update-sim mkcamera mkupfw >/dev/null
fi
# shellcheck disable=SC2086  # $keep is one word or none
exec python3 "$here/uboot_env.py" --tools "$build" --uboot $uboot $keep
