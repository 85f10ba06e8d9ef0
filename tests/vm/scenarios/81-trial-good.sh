# A camera running slot 2 on trial (as the boot loader leaves it after its
# first counted boot): --mark-good ends the trial in one save and keeps the
# slot; a second --mark-good finds none and writes nothing.
VM_TRACE=1

back="setenv bootargs 'mem=148M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc'; setenv bootcmd 'nand read 0x82000000 ker1 0x400000; bootm 0x82000000'; setenv upgrade_available; setenv bootcount; saveenv; run bootcmd"

camera() {
  mkcamera --slot 2 --set bootlimit=3 --set upgrade_available=1 --set bootcount=1 \
    --set "altbootcmd=$back"
}

steps() {
  tool show 0 --show
  tool good 0 --mark-good
  env_is good.env1 1
  env_is good.env2 2
  tool again 0 --mark-good
}
