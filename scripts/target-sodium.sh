#!/bin/sh
# Unpacks Debian's libsodium-dev for a cross target into DIR and prints DIR,
# for cmake's UPDATE_SODIUM_ROOT. The package is fetched with apt-get
# download and unpacked with dpkg -x, not installed: installing a foreign
# architecture's package needs the build machine's C library at the very
# same version, which the archive does not always offer for every target.
#   scripts/target-sodium.sh armhf|s390x DIR
set -eu
arch=$1
dir=$2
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
if ! (cd "$work" && apt-get download "libsodium-dev:$arch" >/dev/null 2>&1); then
  $as_root apt-get update -qq
  (cd "$work" && apt-get download "libsodium-dev:$arch" >/dev/null)
fi
rm -rf "$dir"
mkdir -p "$dir"
dpkg -x "$work"/libsodium-dev_*.deb "$dir"
touch "$dir/.unpacked"
echo "$dir"
