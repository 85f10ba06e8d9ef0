#!/bin/sh
# Runs the upgrade page's CGI script (web/cgi-bin/upgrade.cgi) against
# update-sim under busybox sh, as busybox httpd would: posts an image as the
# request body, polls the progress while it installs and shows each new
# answer, then the upload's own answer. Status 0 when the installation
# succeeded.
#   docs/examples/web-upgrade-demo.sh       (BUILD_DIR, default build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$source_dir" && cd "${BUILD_DIR:-build}" && pwd)
command -v busybox >/dev/null || { echo "busybox is missing (scripts/setup.sh installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/update-web-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/mkcamera" "$work/camera" >/dev/null
head -c 1500000 /dev/urandom >"$work/uImage"
head -c 6000000 /dev/urandom >"$work/rootfs.ubi"
"$build/mkupfw" -o "$work/upfw.bin" -e 1:ker:4.2.2.11:"$work/uImage" \
  -e 2:fs:40.7.0.81:"$work/rootfs.ubi" >/dev/null

export CAMERA_ROOT="$work/camera" UPDATE_SIM_ROOT="$work/camera" UPDATE="$build/update-sim"
export HTTP_HOST=camera.local HTTP_X_REQUESTED_WITH=XMLHttpRequest
cgi() { busybox sh "$source_dir/web/cgi-bin/upgrade.cgi" | tr -d '\r' | sed '1,/^$/d'; }

length=$(wc -c <"$work/upfw.bin")
echo "POST upgrade.cgi ($length bytes)"
REQUEST_METHOD=POST CONTENT_LENGTH=$length CONTENT_TYPE=application/octet-stream \
  cgi <"$work/upfw.bin" >"$work/answer" &
post=$!

last="" tries=0
while kill -0 "$post" 2>/dev/null; do
  now=$(REQUEST_METHOD=GET cgi)
  if [ "$now" != "$last" ]; then
    echo "GET  upgrade.cgi: $now"
    last=$now
  fi
  tries=$((tries + 1))
  [ "$tries" -lt 600 ] || { echo "no end after 60 s" >&2; kill "$post"; exit 1; }
  sleep 0.1
done
wait "$post"
echo "POST answer: $(cat "$work/answer")"
case $(cat "$work/answer") in *'"status":0,'*) exit 0 ;; *) exit 1 ;; esac
