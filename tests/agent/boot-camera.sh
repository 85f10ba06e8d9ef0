#!/bin/sh
# Stands in for the camera's restart in the agent's tests: the boot loader
# boots what the boot variables name, so the kernel command line becomes
# their bootargs; the kernel's boot id changes.
#   boot-camera.sh UPDATE_SIM ROOT
set -eu
sim=$1
root=$2
bootargs=$(UPDATE_SIM_ROOT=$root "$sim" --show | sed -n 's/^bootargs=//p')
[ -n "$bootargs" ] || { echo "boot-camera.sh: no bootargs in $root" >&2; exit 1; }
printf '%s\n' "$bootargs" > "$root/proc/cmdline"
mkdir -p "$root/proc/sys/kernel/random"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$root/proc/sys/kernel/random/boot_id"
echo >> "$root/proc/sys/kernel/random/boot_id"
