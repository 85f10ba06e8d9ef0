# An installation refused before its first erase: the file system needs 127
# erase blocks and a page, fs2 has 128 with one bad, so it cannot hold the
# payload. The good blocks are counted before anything is erased: the spare
# slot stays as it was (erased here), the records and the boot arguments
# still start slot 1; a result log from an earlier run is replaced.
VM_BAD="fs2:5"
VM_TRACE=1

camera() {
  mkcamera --slot 1 && printf 'earlier run\n' >"$VM_CAMERA/mnt/nand/upfw.log"
}

data() {
  random_file uImage 1048576 3
  random_file rootfs.ubi $((127 * 131072 + 2048)) 4
  "$MKUPFW" -o upfw.bin -e 1:ker:4.2.2.11:uImage:2022/5/6 -e 2:fs:40.7.0.81:rootfs.ubi:2022/5/6
}

steps() {
  tool install 11 -u ./upfw.bin
  blank_is 3
  blank_is 4
  blank_is 5
  blank_is 6
  env_is install.env1 1
  env_is install.env2 2
  file_is install.upfw.log /mnt/nand/upfw.log
  tool version 0 -v
}
