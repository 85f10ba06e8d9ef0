# What an installation costs against the flash's own floor: a 32 MiB image
# (6 MiB kernel, 26 MiB file system) from slot 1, with nandsim's timing model
# on (25 us to read a page, 200 us to program one, 2 ms to erase a block,
# 50 and 40 ns a byte in and out), unsigned on a camera without a keyring and
# signed on the same camera trusting the release key (every payload's SHA-256
# checked in the read-back), and the unsigned image streamed from a pipe
# (`cat upfw.bin | update -u -`, nothing stored).
#
# All three install traced first: the signed and the streamed installation
# must do the same flash work, and that work is carried out again by a
# program that does nothing else (vmcheck floor). Then, with the environment
# put back each time, the three run untraced and timed by turns, each between
# two such floors, up to three times while the best of the file's takes
# longer than 1.25 times the floor, the best signed one longer than 1.10
# times the best unsigned one, or the best streamed one longer than 1.15
# times the floor or than the best from the file. UPDATE_VM_TIMING_LIMIT,
# UPDATE_VM_SIGNED_LIMIT, UPDATE_VM_STREAM_LIMIT and
# UPDATE_VM_STREAM_OVER_LIMIT set other bounds: CI, on machines it shares,
# takes loose ones and prints the figures; scripts/perf.sh keeps these.
VM_MEMORY=1024
# Over five minutes on the ARM guest, where its figures are printed only: CI
# takes it on amd64, where they are judged.
VM_CI_ARCHES=amd64
VM_TIMING_LIMIT=${UPDATE_VM_TIMING_LIMIT:-1.25}
VM_SIGNED_LIMIT=${UPDATE_VM_SIGNED_LIMIT:-1.10}
VM_STREAM_LIMIT=${UPDATE_VM_STREAM_LIMIT:-1.15}
VM_STREAM_OVER_LIMIT=${UPDATE_VM_STREAM_OVER_LIMIT:-1.00}
VM_NANDSIM="log=1 do_delays=1 access_delay=25 programm_delay=200 erase_delay=2 input_cycle=50
  output_cycle=40"

camera() { mkcamera --slot 1 --size ker=8M --size fs=32M; }

data() {
  random_file uImage $((6 << 20)) 5
  random_file rootfs.ubi $((26 << 20)) 6
  release_public_key >release.pub
  release_private_key >release.pem
  set -- -e 1:ker:4.2.2.11:uImage:2022/5/6 -e 2:fs:40.7.0.81:rootfs.ubi:2022/5/6:0:1
  "$MKUPFW" -o upfw.bin "$@" &&
    "$MKUPFW" -o signed.bin "$@" --sign release.pem --security-version 1
}

# timed STEP IMAGE BEFORE AFTER: STEP installs IMAGE on the camera as it was,
# timed, between the floors BEFORE (already taken) and AFTER.
timed() {
  restore 1 2
  VM_TIMED=1
  tool "$1" 0 -u "$2"
  VM_TIMED=0
  floor install "floor.$4"
  timing "$1" "floor.$3" "floor.$4"
}

# Whether the best figures so far are within the limits; where they are
# printed, not judged (armhf), the first attempt's figures are printed.
settled() {
  on_kernel && timing_judged || return 0
  within "$(best_ratio install)" "$VM_TIMING_LIMIT" &&
    within "$(best_ratio signed)" "$VM_TIMING_LIMIT" &&
    within "$(best_ratio streamed)" "$VM_STREAM_LIMIT" &&
    timing_over signed install "$VM_SIGNED_LIMIT" &&
    timing_over streamed install "$VM_STREAM_OVER_LIMIT"
}

steps() {
  trace_on
  tool install 0 -u ./upfw.bin
  trace_off
  payload_is 4 uImage
  payload_is 6 rootfs.ubi
  env_is install.env1 1
  env_is install.env2 2
  trust release.pub 1
  # The keyring is in force: the unsigned image is refused before any work.
  tool refused 236 -u ./upfw.bin
  restore 1 2
  trace_on
  tool signed 0 -u ./signed.bin
  trace_off
  payload_is 4 uImage
  payload_is 6 rootfs.ubi
  env_is signed.env1 1
  env_is signed.env2 2
  check "the signed installation does the unsigned one's flash work" \
    cmp "$VM_OUT/install.ops" "$VM_OUT/signed.ops"
  untrust
  restore 1 2
  trace_on
  VM_STDIN="cat upfw.bin"
  tool streamed 0 -u -
  VM_STDIN=
  trace_off
  payload_is 4 uImage
  payload_is 6 rootfs.ubi
  env_is streamed.env1 1
  env_is streamed.env2 2
  check "the streamed installation does the file's flash work" \
    cmp "$VM_OUT/install.ops" "$VM_OUT/streamed.ops"
  floor install floor.0
  for attempt in 1 2 3; do
    untrust
    timed install ./upfw.bin $((3 * attempt - 3)) $((3 * attempt - 2))
    VM_STDIN="cat upfw.bin"
    timed streamed - $((3 * attempt - 2)) $((3 * attempt - 1))
    VM_STDIN=
    trust release.pub 1
    timed signed ./signed.bin $((3 * attempt - 1)) $((3 * attempt))
    settled && break
  done
  # The last attempt may have stopped before comparing both.
  timing_over signed install "$VM_SIGNED_LIMIT"
  timing_over streamed install "$VM_STREAM_OVER_LIMIT"
  timing_is install
  timing_is signed
  file_limit=$VM_TIMING_LIMIT
  VM_TIMING_LIMIT=$VM_STREAM_LIMIT
  timing_is streamed
  VM_TIMING_LIMIT=$file_limit
  timing_over_is signed install "$VM_SIGNED_LIMIT"
  timing_over_is streamed install "$VM_STREAM_OVER_LIMIT"
}
