# An image read once from a pipe (`update -u -`), never stored: installed
# from slot 1, it must do the very flash work the same image does from a
# file and leave the same payloads, environment copies and result log. A
# stream cut short inside the kernel's payload fails with status 235 and
# leaves the boot variables as they were. The best wall time of the
# streamed installation over the file's is printed beside the other timings,
# not judged: without the chip's timing model and with the feeding `cat` on
# the guest's one emulated CPU, it is no measure of the camera's pace.
VM_TRACE=1

camera() { mkcamera --slot 1; }

data() {
  random_file uImage 1500000 1
  random_file rootfs.ubi 6000000 2
  "$MKUPFW" -o upfw.bin -e 1:ker:4.2.2.11:uImage:2022/5/6 \
    -e 2:fs:40.7.0.81:rootfs.ubi:2022/5/6:0:1 -e 3:cmd:0.1.0.3
}

# same_as_file STEP WHAT...: STEP left the file installation's WHAT.
same_as_file() {
  step=$1
  shift
  for what in "$@"; do
    check "$step: $what as the file installation's" cmp "$VM_OUT/file.$what" "$VM_OUT/$step.$what"
  done
}

# boot_kept N: the boot variables on device N are those before the first step.
boot_kept() {
  grep '^boot\(args\|cmd\)=' "$VM_OUT/before.env$1" >"$VM_OUT/boot.before" &&
    grep '^boot\(args\|cmd\)=' "$VM_OUT/cut.env$1" >"$VM_OUT/boot.cut" &&
    cmp "$VM_OUT/boot.before" "$VM_OUT/boot.cut"
}

# streamed_time STEP: STEP's wall time in the form timing_over reads.
streamed_time() {
  on_kernel || return 0
  echo "install=$(cat "$VM_OUT/$1.seconds")" >>"$VM_OUT/$1.timing"
}

steps() {
  env_is before.env1 1
  env_is before.env2 2
  tool file 0 -u ./upfw.bin
  payload_is 4 uImage
  payload_is 6 rootfs.ubi
  env_is file.env1 1
  env_is file.env2 2
  file_is file.upfw.log /mnt/nand/upfw.log

  # The environment put back; the trace starts after that.
  restore 1 2
  trace_on
  VM_STDIN="cat upfw.bin"
  tool stream 0 -u -
  VM_STDIN=
  payload_is 4 uImage
  payload_is 6 rootfs.ubi
  env_is stream.env1 1
  env_is stream.env2 2
  file_is stream.upfw.log /mnt/nand/upfw.log
  same_as_file stream err shell trace env1 env2 upfw.log

  # Cut 1 MB into the kernel's payload (the header is 2048 bytes).
  restore 1 2
  trace_on
  VM_STDIN="head -c 1002048 upfw.bin"
  tool cut 235 -u -
  VM_STDIN=
  env_is cut.env1 1
  env_is cut.env2 2
  file_is cut.upfw.log /mnt/nand/upfw.log
  check "cut: bootargs and bootcmd on mtd1 as before" boot_kept 1
  check "cut: bootargs and bootcmd on mtd2 as before" boot_kept 2

  # Timed by turns, untraced, twice each; the best of each counts.
  trace_off
  for attempt in 1 2; do
    restore 1 2
    VM_TIMED=1
    tool file-timed 0 -u ./upfw.bin
    streamed_time file-timed
    restore 1 2
    VM_STDIN="cat upfw.bin"
    tool stream-timed 0 -u -
    VM_STDIN=
    VM_TIMED=0
    streamed_time stream-timed
  done
  timing_over stream-timed file-timed none || true
}
