#!/bin/sh
# Unpacks a Debian -dev package of a cross target into DIR and prints DIR,
# for cmake's UPDATE_<NAME>_ROOT (as scripts/target-sodium.sh does for
# libsodium-dev): fetched with apt-get download, unpacked with dpkg -x, never
# installed, so the build machine's C library need not match the target's.
#   scripts/target-package.sh armhf|s390x DIR PACKAGE
set -eu
arch=$1
dir=$2
package=$3
if [ -f "$dir/.unpacked" ]; then
  echo "$dir"
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  $as_root dpkg --add-architecture "$arch"
  $as_root apt-get update -qq
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download "$package:$arch" >/dev/null 2>&1); then
  $as_root apt-get update -qq
  (cd "$work" && apt-get download "$package:$arch" >/dev/null)
fi
rm -rf "$dir"
mkdir -p "$dir"
dpkg -x "$work"/"$package"_*.deb "$dir"
touch "$dir/.unpacked"
echo "$dir"
