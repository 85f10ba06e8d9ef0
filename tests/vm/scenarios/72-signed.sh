# A camera that trusts the release key (security version 1 and up): an
# unsigned image is refused before anything is read from or written to the
# flash, and the refusal is logged; the same payloads signed with the release
# key install as on any camera (payloads on the good blocks, records, boot
# arguments switched), and the signed image unpacks its tool.
VM_TRACE=1

camera() {
  release_public_key >"$VM_CAMERA.keys.pem"
  mkcamera --slot 1 --keyring "$VM_CAMERA.keys.pem" --security-version 1
}

data() {
  random_file uImage 1500000 11
  random_file rootfs.ubi 3000000 12
  printf '#!/bin/sh\necho tool\n' >tool
  # As the image carries it: filled up to 2048 bytes.
  { cat tool; head -c $((2048 - 20)) /dev/zero | tr '\0' '\377'; } >tool.padded
  release_private_key >release.pem
  set -- -e 1:ker:4.2.2.11:uImage:2022/5/6 -e 2:fs:40.7.0.81:rootfs.ubi:2022/5/6:0:1 \
    -e 3:cmd:0.1.0.3:tool:2022/5/6
  "$MKUPFW" -o unsigned.bin "$@" &&
    "$MKUPFW" -o signed.bin "$@" --sign release.pem --security-version 1
}

# The unpacked tool is the image's tool, filled to its page.
tool_is_unpacked() { cmp "$ROOT/dev/shm/update" tool.padded; }

steps() {
  tool unsigned 236 -u ./unsigned.bin
  blank_is 4
  blank_is 6
  env_is unsigned.env1 1
  env_is unsigned.env2 2
  file_is unsigned.upfw.log /mnt/nand/upfw.log
  tool install 0 -u ./signed.bin
  payload_is 4 uImage
  payload_is 6 rootfs.ubi
  blank_is 3
  blank_is 5
  env_is install.env1 1
  env_is install.env2 2
  file_is install.upfw.log /mnt/nand/upfw.log
  tool unpack 0 -a ./signed.bin
  check "the signed image's tool is unpacked" tool_is_unpacked
}
