# The image path names a FIFO: listing, unpacking and installing refuse it at
# once instead of waiting for a writer that never comes (the gate's refusal
# is logged). Then a FIFO planted where the update tool is unpacked: the tool
# replaces it as a regular file.

camera() { mkcamera --slot 1; }

data() {
  printf '#!/bin/sh\necho tool\n' >tool
  # As the image carries it: filled up to 2048 bytes.
  { cat tool; head -c $((2048 - 20)) /dev/zero | tr '\0' '\377'; } >tool.padded
  head -c 4096 /dev/zero >payload
  "$MKUPFW" -o upfw.bin -e 1:ker:4.2.2.11:payload -e 2:fs:40.7.0.81:payload -e 3:cmd:0.1.0.3:tool
}

# bounded FIFO STEP STATUS ARGS...: the step, with a watchdog that, should
# the tool still wait on FIFO after 20 seconds, opens and closes it so that
# the tool goes on, and marks the step as hung.
bounded() {
  fifo=$1
  shift
  rm -f "$VM_OUT/$1.hung"
  (
    sleep 20
    echo hung >"$VM_OUT/$1.hung"
    : 3<>"$fifo"
  ) &
  watchdog=$!
  tool "$@"
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  check "$1: did not wait on $fifo" test ! -e "$VM_OUT/$1.hung"
}

# The unpacked tool is a regular file holding the image's tool (cmp would
# wait on a FIFO).
tool_is_unpacked() { [ -f "$ROOT/dev/shm/update" ] && cmp "$ROOT/dev/shm/update" tool.padded; }

steps() {
  mkfifo fifo
  bounded fifo list 255 -l ./fifo
  bounded fifo unpack 255 -a ./fifo
  bounded fifo install 255 -u ./fifo
  file_is install.upfw.log /mnt/nand/upfw.log
  mkfifo "$ROOT/dev/shm/update"
  bounded "$ROOT/dev/shm/update" planted 0 -a ./upfw.bin
  check "the FIFO at /dev/shm/update is replaced by the tool" tool_is_unpacked
}
