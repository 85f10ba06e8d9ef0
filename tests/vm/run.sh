#!/bin/sh
# The real-kernel rig: the production `update` in a qemu guest on Linux's own
# MTD (nandsim) and I2C (i2c-stub) stacks, through every scenario in
# tests/vm/scenarios; update-sim goes through the same steps on the host, and
# the same expected files judge both. See docs/vm.md.
#
#   tests/vm/run.sh [--arch amd64|armhf] [--ci] [--ctest] [--build-dir DIR]
#                   [--keep] [SCENARIO...]
#
# --arch       the guest: amd64 (default; qemu-system-x86_64 on Debian's
#              generic kernel) or armhf, the camera's own (qemu-system-arm
#              -M virt on Debian's armmp kernel, update cross-built)
# --ci         only the scenarios that CI runs on this architecture
#              (VM_CI_ARCHES in the scenario file, docs/vm.md)
# --ctest      install nothing; without qemu, skip (status 77)
# --build-dir  the rig's static build (default: build-vm in the repository;
#              armhf builds the guest's programs into DIR-armhf beside it)
# --keep       keep the work directory (outputs, console logs)
# SCENARIO     names or prefixes of scenario files (default: all)
#
# Environment: UPDATE_VM_CACHE (downloads and the prepared kernel; default
# /var/cache/update-vm, or ~/.cache/update-vm when that is not writable),
# UPDATE_VM_ARCH (as --arch), UPDATE_VM_KERNEL (a kernel ABI such as
# 6.1.0-58, default: Debian's current linux-image-amd64 or
# linux-image-armmp), UPDATE_VM_BUILD_TYPE (default Release),
# UPDATE_VM_ACCEL (default tcg), UPDATE_VM_TIMING (a file that collects the
# timing scenarios' figures).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
ctest=0
keep=0
ci=0
arch=${UPDATE_VM_ARCH:-amd64}
build=$repo/build-vm
while [ $# -gt 0 ]; do
  case $1 in
    --arch)
      [ $# -ge 2 ] || {
        echo "run.sh: --arch needs amd64 or armhf" >&2
        exit 2
      }
      arch=$2
      shift
      ;;
    --arch=*) arch=${1#--arch=} ;;
    --ci) ci=1 ;;
    --ctest) ctest=1 ;;
    --keep) keep=1 ;;
    --build-dir)
      build=$2
      shift
      ;;
    --help | -h)
      sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "run.sh: unknown option $1" >&2
      exit 2
      ;;
    *) break ;;
  esac
  shift
done

say() { echo "vm: $*"; }
die() {
  echo "vm: $*" >&2
  exit 1
}

if [ -n "${UPDATE_VM_CACHE:-}" ]; then
  cache=$UPDATE_VM_CACHE
elif mkdir -p /var/cache/update-vm 2>/dev/null && [ -w /var/cache/update-vm ]; then
  cache=/var/cache/update-vm
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/update-vm
fi
mkdir -p "$cache"
accel=${UPDATE_VM_ACCEL:-tcg}
started=$(date +%s)

# What differs between the guests: the emulator and its machine, the
# console, Debian's kernel flavour, where that kernel is prepared (amd64's
# at the top of the cache, as it always was) and the compiler of its modules.
# The timing scenario's ratios are judged on amd64 only: emulating ARM costs
# the tool's own work far more than the chip's busy-waits, so there they are
# printed.
case $arch in
  amd64)
    qemu="qemu-system-x86_64"
    qemu_package="qemu-system-x86"
    qemu_machine=
    console=ttyS0
    flavour=amd64
    target=
    elf_machine=X86-64
    kernel_cache=$cache
    kernel_cross=
    judge_timing=1
    guest_timeout=600
    ;;
  armhf)
    qemu="qemu-system-arm"
    qemu_package="qemu-system-arm"
    qemu_machine="-M virt"
    console=ttyAMA0
    flavour=armmp
    target=:armhf
    elf_machine=ARM
    kernel_cache=$cache/armhf
    kernel_cross=arm-linux-gnueabihf-
    judge_timing=0
    guest_timeout=1200
    ;;
  *) die "unknown architecture '$arch' (amd64 or armhf)" ;;
esac

# ---- packages -------------------------------------------------------------

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

apt_updated=0
apt_update() {
  [ $apt_updated = 1 ] && return 0
  as_root apt-get update -qq
  apt_updated=1
}

install_packages() {
  missing=
  for p in "$@"; do installed "$p" || missing="$missing $p"; done
  [ -z "$missing" ] && return 0
  if [ $ctest = 1 ]; then
    die "missing packages:$missing (tests/vm/run.sh installs them)"
  fi
  say "installing$missing"
  # shellcheck disable=SC2086
  "$repo/scripts/setup.sh" $missing >/dev/null
}

if [ $ctest = 1 ] && ! command -v $qemu >/dev/null; then
  echo "vm: $qemu not found: the real-kernel rig is skipped" \
    "(apt-get install $qemu_package, or run tests/vm/run.sh, which installs it)"
  exit 77
fi
# qemu for the guest; the compiler, make and libraries that build the
# modules the kernel lacks against its headers; the tool's own build (for
# armhf also the cross compiler, which builds the modules too).
install_packages $qemu_package cmake g++ make gcc-12 libelf1 libssl3 xz-utils gzip libsodium-dev
if [ "$arch" = armhf ]; then
  install_packages g++-arm-linux-gnueabihf gcc-12-arm-linux-gnueabihf
  # The target's packages are downloaded through Debian's multiarch.
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
    apt_updated=0
    apt_update
  fi
fi

# ---- kernel, modules and busybox (cached) ---------------------------------

# Downloads a Debian package by name into the current directory.
download() {
  if ! apt-get download "$@" >/dev/null 2>download.log; then
    apt_update
    apt-get download "$@" >/dev/null 2>download.log || {
      cat download.log >&2
      die "apt-get download $* failed"
    }
  fi
}

newest_prepared() {
  for ready in "$kernel_cache"/kernel-*/ready; do
    [ -f "$ready" ] || continue
    ready=${ready%/ready}
    echo "${ready##*/kernel-}"
  done | sort -V | tail -1
}

# What the guest needs of the kernel, in the order init loads it: each
# CONFIG option, its module, and for what Debian does not build, the source
# file the rig compiles out of tree against the kernel's headers (the
# command-line partition parser in both kernels, the SMBus stub in armmp).
# Built in (=y), a module is simply not there to load.
kernel_parts='MTD:mtd BCH:bch MTD_NAND_CORE:nandcore MTD_RAW_NAND:nand
  MTD_CMDLINE_PARTS:cmdlinepart:drivers/mtd/parsers/cmdlinepart.c MTD_NAND_NANDSIM:nandsim
  I2C:i2c-core I2C_CHARDEV:i2c-dev I2C_STUB:i2c-stub:drivers/i2c/i2c-stub.c'

# The kernel ABI's image, modules and the modules compiled here, with the
# kernel ready to boot: amd64's uncompressed (extracted from the bzImage:
# faster under TCG), armhf's zImage as it is.
prepare_kernel() {
  abi=$1
  dir=$kernel_cache/kernel-$abi
  [ -f "$dir/ready" ] && return 0
  say "preparing the $arch kernel $abi (once)"
  image=linux-image-$abi-$flavour$target
  apt-cache show "$image" >/dev/null 2>&1 || apt_update
  version=$(apt-cache show --no-all-versions "$image" | sed -n 's/^Version: //p')
  [ -n "$version" ] || die "no package $image"
  series=$(echo "$abi" | sed 's/^\([0-9]*\.[0-9]*\).*/\1/')
  mkdir -p "$kernel_cache"
  rm -rf "$dir"
  t=$(mktemp -d "$kernel_cache/prepare.XXXXXX")
  (
    cd "$t"
    # The kbuild programs run on this machine: its own architecture's.
    download "$image=$version" "linux-headers-$abi-$flavour$target=$version" \
      "linux-headers-$abi-common=$version" "linux-kbuild-$series=$version" \
      "linux-source-$series=$version"
    for deb in linux-image-*.deb linux-headers-*.deb linux-kbuild-*.deb; do dpkg -x "$deb" x; done
    config=$(ls x/boot/config-*)
    mkdir -p out/modules parser
    sources=
    for part in $kernel_parts; do
      option=${part%%:*}
      rest=${part#*:}
      module=${rest%%:*}
      source=
      [ "$rest" = "$module" ] || source=${rest#*:}
      case $(sed -n "s/^CONFIG_$option=//p" "$config") in
        y) ;;
        m)
          found=$(find x/lib/modules -name "$module.ko" | head -1)
          [ -n "$found" ] || die "no $module.ko in $image"
          cp "$found" out/modules/
          ;;
        *)
          [ -n "$source" ] || die "$image has no CONFIG_$option"
          sources="$sources linux-source-$series/$source"
          echo "obj-m += $module.o" >>parser/Kbuild
          ;;
      esac
    done
    if [ -n "$sources" ]; then
      dpkg-deb --fsys-tarfile linux-source-*.deb | tar -x --wildcards '*/linux-source-*.tar.xz'
      # shellcheck disable=SC2086
      tar -xJf usr/src/linux-source-$series.tar.xz --occurrence=1 $sources
      # shellcheck disable=SC2086
      cp $sources parser/
      # The headers include their common part by an absolute path; point it
      # into this tree instead of installing anything.
      headers=$t/x/usr/src/linux-headers-$abi-$flavour
      echo "include $t/x/usr/src/linux-headers-$abi-common/Makefile" >"$headers/Makefile"
      make -s -C "$headers" M="$t/parser" ${kernel_cross:+CROSS_COMPILE=$kernel_cross} modules \
        >make.log 2>&1 || {
        cat make.log >&2
        exit 1
      }
      cp parser/*.ko out/modules/
    fi
    image=$(ls x/boot/vmlinuz-*)
    if [ "$arch" = amd64 ]; then
      # vmlinuz is a bzImage: the xz stream starts payload_offset bytes into
      # the protected-mode part, which follows the (setup_sects + 1) sectors.
      setup_sects=$(od -A n -t u1 -j 497 -N 1 "$image" | tr -d ' ')
      payload_offset=$(od -A n -t u4 -j 584 -N 4 "$image" | tr -d ' ')
      payload_length=$(od -A n -t u4 -j 588 -N 4 "$image" | tr -d ' ')
      tail -c +$(((setup_sects + 1) * 512 + payload_offset + 1)) "$image" |
        head -c "$payload_length" | xz -dc --single-stream >out/vmlinux
    else
      cp "$image" out/zImage
    fi
    echo "$version" >out/ready
  ) || {
    rm -rf "$t"
    die "preparing the $arch kernel $abi failed"
  }
  mv "$t/out" "$dir"
  rm -rf "$t"
}

abi=${UPDATE_VM_KERNEL:-$(newest_prepared)}
if [ -z "$abi" ]; then
  apt-cache show "linux-image-$flavour$target" >/dev/null 2>&1 || apt_update
  abi=$(apt-cache depends "linux-image-$flavour$target" |
    sed -n "s/.*Depends: linux-image-\\(.*\\)-$flavour\\(:armhf\\)\\{0,1\\}\$/\\1/p" | head -1)
  [ -n "$abi" ] || die "cannot tell Debian's current kernel (linux-image-$flavour$target)"
fi
prepare_kernel "$abi"
kernel=$kernel_cache/kernel-$abi
if [ "$arch" = amd64 ]; then kernel_image=$kernel/vmlinux; else kernel_image=$kernel/zImage; fi

# busybox_of DIR PACKAGE: busybox from the static package into DIR, once.
busybox_of() {
  [ -x "$1/busybox" ] && return 0
  say "fetching $2 (once)"
  t=$(mktemp -d "$cache/busybox.XXXXXX")
  (cd "$t" && download "$2" && dpkg -x busybox-static_*.deb x) || die "$2"
  mkdir -p "$1"
  cp "$t/x/bin/busybox" "$1/busybox"
  rm -rf "$t"
}
# This machine's busybox packs the initramfs; the guest's runs in it.
busybox_of "$cache/busybox" busybox-static
busybox=$cache/busybox/busybox
guest_busybox=$busybox
if [ "$arch" != amd64 ]; then
  busybox_of "$kernel_cache/busybox" "busybox-static$target"
  guest_busybox=$kernel_cache/busybox/busybox
fi

# ---- the tool, statically linked -------------------------------------------

# This machine's programs (the simulated camera, the image and camera makers,
# vmcheck judging on the host) and the guest's (update and the helpers): one
# build for amd64, a cross build beside it (DIR-armhf) for armhf.
build_type=${UPDATE_VM_BUILD_TYPE:-Release}
host_targets="update-sim mkupfw mkcamera vmcheck vmfacts-sim"
guest_targets="update vmcheck vmsh vmfacts"
if [ "$arch" = amd64 ]; then
  guest_build=$build
  host_targets="$host_targets $guest_targets"
else
  guest_build=$build-$arch
fi
# vm_build DIR TARGETS CMAKE-ARGUMENTS...
vm_build() {
  dir=$1
  targets=$2
  shift 2
  say "building into $dir"
  mkdir -p "$dir"
  cmake -S "$repo" -B "$dir" -DUPDATE_WERROR=ON -DCMAKE_BUILD_TYPE="$build_type" -DUPDATE_STATIC=ON \
    -DUPDATE_BUILD_TESTS=OFF -DUPDATE_SANITIZE=OFF "$@" >"$dir/vm.log" 2>&1 || {
    cat "$dir/vm.log" >&2
    die "configuring $dir failed"
  }
  # shellcheck disable=SC2086
  cmake --build "$dir" -j2 --target $targets >"$dir/vm.log" 2>&1 || {
    cat "$dir/vm.log" >&2
    die "build failed"
  }
}
vm_build "$build" "$host_targets"
if [ "$arch" = armhf ]; then
  # As scripts/cross-build.sh builds the camera's programs, less the agent.
  sodium=$("$repo/scripts/target-sodium.sh" armhf "$guest_build/libsodium-armhf") ||
    die "libsodium-dev for armhf"
  vm_build "$guest_build" "$guest_targets" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabihf.cmake" -DUPDATE_AGENT=OFF \
    -DUPDATE_SODIUM_ROOT="$sodium"
fi
# The guest has nothing to load a dynamic program with.
for program in "$guest_build/update" "$guest_build"/tests/vm/vmcheck "$guest_build"/tests/vm/vmsh \
  "$guest_build"/tests/vm/vmfacts; do
  if readelf -l "$program" | grep -q 'Requesting program interpreter'; then
    die "$program is not statically linked"
  fi
  readelf -h "$program" | grep -q "Machine: *.*$elf_machine" ||
    die "$program is not a program for $arch: $(readelf -h "$program" | grep Machine:)"
done
MKCAMERA=$build/mkcamera
MKUPFW=$build/mkupfw
UPDATE_SIM=$build/update-sim
VMCHECK=$build/tests/vm/vmcheck
export MKCAMERA MKUPFW UPDATE_SIM

# ---- the guest's base (everything but the scenario) ------------------------

work=$(mktemp -d /tmp/update-vm.XXXXXX)
if [ $keep = 1 ]; then
  say "work directory $work"
else
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/bin"
# vmcheck judges the simulated camera's files on the host too.
ln -s "$VMCHECK" "$work/bin/vmcheck"
ln -s "$build/tests/vm/vmfacts-sim" "$work/bin/vmfacts-sim"
PATH=$work/bin:$PATH

base=$work/base
mkdir -p "$base/bin" "$base/lib/modules" "$base/vm" "$base/proc" "$base/sys" "$base/dev" \
  "$base/tmp"
cp "$guest_busybox" "$base/bin/busybox"
cp "$guest_build/tests/vm/vmsh" "$base/bin/sh"
cp "$guest_build/update" "$guest_build/tests/vm/vmcheck" "$guest_build/tests/vm/vmfacts" "$base/bin/"
cp "$kernel"/modules/*.ko "$base/lib/modules/"
# The modules this kernel has as modules, in the order init loads them.
for part in $kernel_parts; do
  module=${part#*:}
  module=${module%%:*}
  [ -f "$kernel/modules/$module.ko" ] && echo "$module"
done >"$base/lib/modules/order"
cp "$here/guest/init" "$base/init"
cp "$here/lib.sh" "$base/vm/lib.sh"
chmod 755 "$base/init"
touch "$base/vm/guest"
cpio_of() { (cd "$1" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null); }
cpio_of "$base" | gzip -1 >"$work/base.cpio.gz"
# The scenario's archive follows uncompressed; the kernel looks for it at a
# multiple of 4 bytes and skips zero bytes up to there.
pad=$(((4 - $(wc -c <"$work/base.cpio.gz") % 4) % 4))
head -c "$pad" /dev/zero >>"$work/base.cpio.gz"

# ---- scenarios -------------------------------------------------------------

# Scenario helper on the host: the camera as mkcamera makes it, with the bad
# blocks the scenario names.
mkcamera() {
  for b in $VM_BAD; do set -- "$@" --bad "$b"; done
  "$MKCAMERA" "$@" "$VM_CAMERA"
}

# random_file NAME SIZE SEED: SIZE bytes of pseudo-random data, the same for
# the same seed everywhere (expected outputs carry the payloads' checksums).
random_file() {
  perl -e 'my ($n, $seed) = @ARGV; srand($seed);
    while ($n > 0) { my $k = $n < 65536 ? $n : 65536;
      print substr(pack("L*", map { int(rand(4294967296)) } 1 .. ($k + 3) / 4), 0, $k); $n -= $k }' \
    "$2" "$3" >"$1"
}

# release_public_key, release_private_key: the tests' release key
# (tests/support/test_keys.h) for the scenarios' cameras and images; a test
# key, not a secret.
release_public_key() {
  printf '%s\n' '-----BEGIN PUBLIC KEY-----' \
    'MCowBQYDK2VwAyEA+PKxwz+31t/fDHGlGt86+OgRu+Vos8DRPQPRARJmXAA=' '-----END PUBLIC KEY-----'
}
release_private_key() {
  printf '%s\n' '-----BEGIN PRIVATE KEY-----' \
    'MC4CAQAwBQYDK2VwBCIEIPv0zY7u77E5lzqdX5+xeUIX/LRJLUBtu+xeJtVAbs+2' '-----END PRIVATE KEY-----'
}

# Reads the camera's partition list into the guest's layout: the partition
# parser's list, each partition's first erase block, and the bad blocks as
# nandsim numbers them (erase blocks of the whole chip).
camera_layout() {
  VM_MTDPARTS=$(awk 'NR > 1 {
      name = $4; gsub(/"/, "", name)
      printf "%s%dk(%s)", (NR > 2 ? "," : ""), ("0x" $2) / 1024, name }' "$1/proc/mtd")
  # awk takes no hexadecimal input portably: let the shell convert.
  VM_PART_START=
  at=0
  for size in $(awk 'NR > 1 { print $2 }' "$1/proc/mtd"); do
    VM_PART_START="$VM_PART_START $((at / VM_ERASESIZE))"
    at=$((at + 0x$size))
  done
  [ "$at" -le $((128 << 20)) ] || die "the camera's partitions exceed the 128 MiB chip"
  VM_NANDSIM_BAD=
  for b in $VM_BAD; do
    name=${b%%:*}
    n=$(awk -v name="\"$name\"" '$4 == name { sub(/^mtd/, "", $1); sub(/:$/, "", $1); print $1 }' \
      "$1/proc/mtd")
    [ -n "$n" ] || die "no partition $name"
    first=$(echo "$VM_PART_START" | awk -v n="$n" '{ print $(n + 1) }')
    for i in $(echo "${b#*:}" | tr ',' ' '); do
      VM_NANDSIM_BAD="$VM_NANDSIM_BAD${VM_NANDSIM_BAD:+,}$((first + i))"
    done
  done
}

passed=0
failed=0
skipped=0
summary=
record() {
  if [ "$2" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  summary="$summary$(printf '  %-22s %-7s %s' "$1" "$2" "$3")
"
}

run_scenario() {
  file=$1
  name=$(basename "$file" .sh)
  w=$work/$name
  mkdir -p "$w/pack/vm/flash" "$w/pack/vm/root" "$w/pack/vm/data" "$w/sim-out"
  expected=$here/expected/$name
  # The scenario and lib.sh are sourced here: the variables set for them and
  # the counts they keep cross in ways shellcheck cannot follow.
  # shellcheck disable=SC1090,SC1091,SC2034,SC2154
  (
    VM_BAD=
    VM_TRACE=0
    VM_SIM=1
    VM_ERASESIZE=131072
    VM_PAGESIZE=2048
    VM_CAMERA=$w/camera
    VM_MEMORY=512
    . "$file"
    camera || die "$name: making the camera failed"
    if type data >/dev/null 2>&1; then (cd "$w/pack/vm/data" && data) || die "$name: data failed"; fi
    camera_layout "$VM_CAMERA"
    # The kernel's NAND simulator takes writes of 512-byte sub-pages.
    for g in "$VM_CAMERA"/dev/mtd*.geometry; do echo 'subpagesize=512' >>"$g"; done
    slot=$(grep -o 'ubi\.mtd=fs[0-9]*' "$VM_CAMERA/proc/cmdline" || true)

    # The simulated camera goes through the steps first.
    if [ "$VM_SIM" = 1 ]; then
      cp -a "$VM_CAMERA" "$w/sim-root"
      cp -a "$w/pack/vm/data" "$w/sim-data"
      (
        # As in the guest's shell: a failing step is a failed check, no more.
        set +eu
        VM_SIDE=sim
        ROOT=$w/sim-root
        VM_OUT=$w/sim-out
        VM_EXPECTED=$expected
        . "$here/lib.sh"
        cd "$w/sim-data"
        steps
        echo "VM-RESULT passed=$vm_passed failed=$vm_failed"
      ) >"$w/sim.log" 2>&1 || true
    fi

    # The guest: the camera's flash images, EEPROM and files, the data and
    # the expected files, packed behind the base.
    pack=$w/pack/vm
    for f in "$VM_CAMERA"/dev/mtd[0-9]*; do
      case $f in *.geometry) continue ;; esac
      vmcheck blank "$f" || cp "$f" "$pack/flash/"
    done
    if [ ! -e "$VM_CAMERA/dev/i2c-2" ]; then
      eeprom=none
    elif [ ! -s "$VM_CAMERA/dev/i2c-2" ]; then
      eeprom=silent
    else
      eeprom=chip
      cp "$VM_CAMERA/dev/i2c-2" "$pack/eeprom"
    fi
    # Its files: under tmp/, mnt/nand/ and dev/shm/, and its keyring and
    # security floor under etc/update/ where it has them.
    for d in tmp mnt/nand dev/shm etc/update; do
      if [ -d "$VM_CAMERA/$d" ]; then
        mkdir -p "$pack/root/$d" && cp -a "$VM_CAMERA/$d/." "$pack/root/$d/"
      fi
    done
    cp "$file" "$pack/scenario.sh"
    cp "$VM_CAMERA/proc/mtd" "$pack/proc-mtd"
    [ -d "$expected" ] && cp -a "$expected" "$pack/expected"
    cat >"$pack/camera.sh" <<EOF
VM_MTDPARTS='$VM_MTDPARTS'
VM_NANDSIM_BAD='$VM_NANDSIM_BAD'
VM_PART_START='$VM_PART_START'
VM_EEPROM=$eeprom
VM_ERASESIZE=$VM_ERASESIZE
VM_PAGESIZE=$VM_PAGESIZE
VM_ARCH=$arch
VM_JUDGE_TIMING=$judge_timing
UPDATE_VM_TIMING_LIMIT='${UPDATE_VM_TIMING_LIMIT:-}'
UPDATE_VM_SIGNED_LIMIT='${UPDATE_VM_SIGNED_LIMIT:-}'
UPDATE_VM_STREAM_LIMIT='${UPDATE_VM_STREAM_LIMIT:-}'
UPDATE_VM_STREAM_OVER_LIMIT='${UPDATE_VM_STREAM_OVER_LIMIT:-}'
EOF
    { cat "$work/base.cpio.gz"; cpio_of "$w/pack"; } >"$w/initrd"
    echo "$slot" >"$w/slot"
    echo "$VM_MEMORY" >"$w/memory"
  ) >"$w/host.log" 2>&1 || {
    cat "$w/host.log"
    record "$name" FAIL "host preparation"
    return 0
  }

  if [ -f "$w/sim.log" ]; then
    sim=$(sed -n 's/^VM-RESULT passed=\([0-9]*\) failed=\([0-9]*\)$/\1 \2/p' "$w/sim.log")
    if [ -n "$sim" ] && [ "${sim#* }" = 0 ]; then
      record "$name" ok "sim: ${sim% *} checks"
    elif [ -n "$sim" ]; then
      record "$name" FAIL "sim: ${sim#* } of $((${sim% *} + ${sim#* })) checks failed"
      grep -v '^ok - ' "$w/sim.log" | sed 's/^/  | /'
    else
      record "$name" FAIL "sim: the steps did not finish"
      tail -20 "$w/sim.log" | sed 's/^/  | /'
    fi
  fi

  t0=$(date +%s)
  # shellcheck disable=SC2086
  timeout "$guest_timeout" $qemu $qemu_machine -accel "$accel" -m "$(cat "$w/memory")" -smp 1 \
    -nodefaults -display none -monitor none -serial stdio -no-reboot -kernel "$kernel_image" \
    -initrd "$w/initrd" \
    -append "console=$console panic=-1 loglevel=3 log_buf_len=32M $(cat "$w/slot")" \
    </dev/null 2>&1 | tr -d '\r' >"$w/console.log" || true
  seconds=$(($(date +%s) - t0))
  result=$(sed -n 's/^VM-RESULT passed=\([0-9]*\) failed=\([0-9]*\)$/\1 \2/p' "$w/console.log")
  if [ -n "$result" ] && [ "${result#* }" = 0 ]; then
    record "$name" ok "kernel: ${result% *} checks (${seconds}s)"
  elif [ -n "$result" ]; then
    record "$name" FAIL "kernel: ${result#* } of $((${result% *} + ${result#* })) checks failed"
    sed -n '/^VM-STEPS-BEGIN/,/^VM-STEPS-END/p' "$w/console.log" | grep -v '^ok - \|^VM-' |
      sed 's/^/  | /'
  else
    record "$name" FAIL "kernel: no result (${seconds}s), console:"
    tail -40 "$w/console.log" | sed 's/^/  | /'
  fi
  timing=$(sed -n 's/^VM-TIMING //p' "$w/console.log")
  if [ -n "$timing" ]; then
    summary="$summary$(echo "$timing" | awk '{
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "    %s: %.2f s, floor %.2f s, ratio %.3f (%s); the chip'"'"'s delays alone %.2f s;\n",
          $1, v["install"], v["seconds"], v["ratio"],
          v["limit"] == "none" ? "printed only" : "at most " v["limit"], v["delays"]
        printf "      %d erases, %d page programs, %d page reads (%d of the environment)",
          v["erases"], v["programs"], v["reads"], v["environment_reads"]
        if (NR < total) printf "\n" }' total="$(echo "$timing" | wc -l)")
"
    if [ -n "${UPDATE_VM_TIMING:-}" ]; then echo "$timing" >>"$UPDATE_VM_TIMING"; fi
  fi
  # Each pair's best wall time over the other's, as last taken.
  over=$(sed -n 's/^VM-TIMING-OVER //p' "$w/console.log" | awk '{
      pair = $1 " " $2; if (!(pair in last)) order[n++] = pair; last[pair] = $0 }
      END { for (i = 0; i < n; i++) print last[order[i]] }')
  if [ -n "$over" ]; then
    summary="$summary$(echo "$over" | awk '{
        for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "    %s over %s: best %.2f s over best %.2f s, ratio %.3f (%s)",
          $1, $2, v["step"], v["base"], v["ratio"],
          v["limit"] == "none" ? "printed only" : "at most " v["limit"]
        if (NR < total) printf "\n" }' total="$(echo "$over" | wc -l)")
"
    if [ -n "${UPDATE_VM_TIMING:-}" ]; then echo "$over" | sed 's/^/over /' >>"$UPDATE_VM_TIMING"; fi
  fi
}

say "$arch kernel $abi, accel $accel, cache $cache"
for file in "$here"/scenarios/*.sh; do
  name=$(basename "$file" .sh)
  if [ $# -gt 0 ]; then
    wanted=0
    for pattern in "$@"; do case $name in "$pattern"*) wanted=1 ;; esac done
    [ $wanted = 1 ] || continue
  fi
  # CI's share: a scenario names the architectures on which CI runs it in
  # VM_CI_ARCHES (default: every one).
  if [ $ci = 1 ]; then
    ci_arches=$(
      VM_CI_ARCHES="amd64 armhf"
      # shellcheck source=/dev/null
      . "$file"
      echo "$VM_CI_ARCHES"
    )
    case " $ci_arches " in
      *" $arch "*) ;;
      *)
        say "scenario $name skipped: not in CI's share on $arch" \
          "(tests/vm/run.sh --arch $arch $name runs it)"
        skipped=$((skipped + 1))
        summary="$summary$(printf '  %-22s %-7s %s' "$name" skipped "not in CI's share on $arch")
"
        continue
        ;;
    esac
  fi
  say "scenario $name"
  run_scenario "$file"
done

printf '%s' "$summary"
say "$(($(date +%s) - started)) seconds in all"
if [ $skipped -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ $failed = 0 ]
