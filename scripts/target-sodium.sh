#!/bin/sh
# Unpacks Debian's libsodium-dev for a cross target into DIR and prints DIR,
# for cmake's UPDATE_SODIUM_ROOT (scripts/target-package.sh says why it is
# unpacked rather than installed).
#   scripts/target-sodium.sh armhf|s390x DIR
set -eu
exec "$(dirname "$0")/target-package.sh" "$1" "$2" libsodium-dev
