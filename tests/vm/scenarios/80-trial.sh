# Trial boots on a camera whose boot loader counts boots (bootlimit=3): the
# installation's one switch save also arms the trial (upgrade_available=1,
# bootcount=0, an altbootcmd back to slot 1), the report shows it, and
# --mark-bad, still on slot 1 here, makes slot 1 current again and clears the
# trial in one save; each copy is read back from the flash.
camera() { mkcamera --slot 1 --set bootlimit=3; }

data() {
  random_file uImage 300000 1
  random_file rootfs.ubi 700000 2
  "$MKUPFW" -o upfw.bin -e 1:ker:4.2.2.11:uImage:2022/5/6 \
    -e 2:fs:40.7.0.81:rootfs.ubi:2022/5/6:0:1
}

steps() {
  tool install 0 -u ./upfw.bin
  env_is install.env1 1
  env_is install.env2 2
  tool show 0 --show
  tool bad 0 --mark-bad
  env_is bad.env1 1
  env_is bad.env2 2
}
