# One run at a time: while another process holds /tmp/upfw/lock, a run
# that would change the camera refuses at once with status 75 and reads and
# writes nothing; a report still runs; once the lock is free the same run
# works.
VM_TRACE=1

camera() { mkcamera --slot 1; }

steps() {
  # vmcheck locks the file open on the shell's descriptor 9: the lock stays
  # with the shell, as with another update running, until it closes it.
  # The tool's own directory, as an earlier run of root's left it.
  mkdir -p -m 0755 "$ROOT/tmp/upfw"
  exec 9>>"$ROOT/tmp/upfw/lock"
  check "another process holds /tmp/upfw/lock" vmcheck flock 9
  tool locked 75 -D 3
  env_is locked.env1 1
  env_is locked.env2 2
  tool report 0 -v
  exec 9>&-
  tool unlocked 0 -D 3
  env_is unlocked.env1 1
  env_is unlocked.env2 2
}
