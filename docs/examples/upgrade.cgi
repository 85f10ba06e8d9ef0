#!/bin/sh
# The camera page's firmware upgrade, as a CGI script (busybox sh and httpd
# on the camera; any CGI-capable server elsewhere).
#
#   POST /cgi-bin/upgrade.cgi   body: the upgrade image. Stores it where
#                               update looks for it, starts `update -u` in the
#                               background and answers 202 at once.
#   GET  /cgi-bin/upgrade.cgi   the installation's progress, one JSON object:
#                               the progress file's fields, and once it has
#                               ended the result log's code and message.
#
# CAMERA_ROOT is empty on the camera. The demo sets it (and UPDATE) to run
# the same script against update-sim's simulated camera.
set -u
root=${CAMERA_ROOT:-}
update=${UPDATE:-/usr/sbin/update}
image=/dev/shm/updateFM.bin
progress=$root/tmp/upfw/progress
result_log=$root/mnt/nand/upfw.log

answer() {
  printf 'Status: %s\r\nContent-Type: application/json\r\n\r\n%s\n' "$1" "$2"
}

# The result log: a 256-byte record with the code on its first line, then a
# 256-byte record with the message; both padded with zero bytes.
result_fields() {
  [ -f "$result_log" ] || return 0
  code=$(head -c 256 "$result_log" | tr -d '\000' | head -n 1)
  message=$(tail -c +257 "$result_log" | head -c 256 | tr -d '\000' |
    tr '\n\t' '  ' | sed 's/ *$//; s/[\\"]/\\&/g')
  printf ',"code":%s,"message":"%s"' "${code:-null}" "$message"
}

case ${REQUEST_METHOD:-GET} in
  POST)
    length=${CONTENT_LENGTH:-0}
    case $length in '' | *[!0-9]*) length=0 ;; esac
    if [ "$length" -lt 2048 ]; then
      answer "400 Bad Request" '{"error":"no image"}'
      exit 0
    fi
    # An installation reads the image until it ends: a new upload now would
    # only make it fail. (update's own lock refuses a second run in any case.)
    lock=$root/tmp/upfw/lock
    if command -v flock >/dev/null && [ -f "$lock" ] &&
      ! flock -n "$lock" true 2>/dev/null; then
      answer "409 Conflict" '{"error":"an update is running"}'
      exit 0
    fi
    # A progress file of an earlier run must not be taken for this one.
    rm -f "$progress"
    head -c "$length" >"$root$image.part" && mv -f "$root$image.part" "$root$image" || {
      answer "500 Internal Server Error" '{"error":"cannot store the image"}'
      exit 0
    }
    # update holds a lock: a second upload while one installs is refused by
    # update itself (status 75) and shows as no progress.
    "$update" -u </dev/null >/dev/null 2>&1 &
    answer "202 Accepted" '{"started":true}'
    ;;
  GET)
    if [ ! -f "$progress" ]; then
      answer "200 OK" '{"stage":"none"}'
      exit 0
    fi
    line=$(cat "$progress")
    case $line in
      *'"result":'*) answer "200 OK" "${line%\}}$(result_fields)}" ;;
      *) answer "200 OK" "$line" ;;
    esac
    ;;
  *)
    answer "405 Method Not Allowed" '{"error":"GET or POST"}'
    ;;
esac
