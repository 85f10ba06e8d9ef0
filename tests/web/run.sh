#!/bin/sh
# Installs what the upgrade page's tests need (scripts/setup.sh: nothing when
# it is there) and runs one of them with Debian's python3, where
# python3-selenium lives.
#   run.sh SCRIPT UPDATE_SIM MKUPFW MKCAMERA
set -eu
[ $# -eq 4 ] || { echo "usage: $0 SCRIPT UPDATE_SIM MKUPFW MKCAMERA" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
case $1 in
  browser_test.py) "$here/../../scripts/setup.sh" busybox openssl python3 chromium chromium-driver python3-selenium ;;
  *) "$here/../../scripts/setup.sh" busybox openssl python3 ;;
esac
# Some builds of busybox leave the web server out.
busybox --list | grep -qx httpd || { echo "busybox has no httpd applet" >&2; exit 1; }
script=$1
shift
exec /usr/bin/python3 "$here/$script" "$@"
