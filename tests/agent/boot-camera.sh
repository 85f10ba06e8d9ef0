#!/bin/sh
# The agent's reboot command in its tests: the simulated camera restarts as
# its boot loader would (mkcamera --boot rewrites R/proc/cmdline from the
# boot variables), and, as a kernel does at each boot, gets a new boot id.
#   boot-camera.sh MKCAMERA ROOT
set -eu
mkcamera=$1
root=$2
"$mkcamera" --boot "$root"
mkdir -p "$root/proc/sys/kernel/random"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$root/proc/sys/kernel/random/boot_id"
echo >> "$root/proc/sys/kernel/random/boot_id"
