#!/bin/sh
# Runs the camera page's upgrade CGI script against update-sim: uploads an
# image as the web server would hand it over, polls the progress until the
# installation ends and shows each answer. Status 0 when the installation
# succeeded.
#   docs/examples/web-upgrade-demo.sh       (BUILD_DIR, default build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$here/../.." && cd "${BUILD_DIR:-build}" && pwd)
work=$(mktemp -d /tmp/update-web-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/mkcamera" "$work/camera"
head -c 1500000 /dev/urandom >"$work/uImage"
head -c 6000000 /dev/urandom >"$work/rootfs.ubi"
"$build/mkupfw" -o "$work/upfw.bin" -e 1:ker:4.2.2.11:"$work/uImage" \
  -e 2:fs:40.7.0.81:"$work/rootfs.ubi"

export CAMERA_ROOT="$work/camera" UPDATE_SIM_ROOT="$work/camera" UPDATE="$build/update-sim"
cgi() { "$here/upgrade.cgi" | tr -d '\r' | sed '1,/^$/d'; }

echo "POST upgrade.cgi ($(wc -c <"$work/upfw.bin") bytes)"
REQUEST_METHOD=POST CONTENT_LENGTH=$(wc -c <"$work/upfw.bin") cgi <"$work/upfw.bin"

last="" tries=0
while :; do
  now=$(REQUEST_METHOD=GET cgi)
  if [ "$now" != "$last" ]; then
    echo "GET  upgrade.cgi: $now"
    last=$now
  fi
  case $now in *'"result":'*) break ;; esac
  tries=$((tries + 1))
  [ "$tries" -lt 600 ] || { echo "no end after 60 s" >&2; exit 1; }
  sleep 0.1
done
case $now in *'"result":0,'*) exit 0 ;; *) exit 1 ;; esac
