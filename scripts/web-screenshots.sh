#!/bin/sh
# Runs the upgrade page's browser test with its screenshots written to
# docs/web/ (replacing those there), the pictures docs/web.md shows. Status
# is the test's: pictures of a failed run are not kept.
#   scripts/web-screenshots.sh          (BUILD_DIR, default build, built)
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
UPDATE_WEB_SCREENSHOTS=$shots sh tests/web/run.sh browser_test.py \
  "$build/update-sim" "$build/mkupfw" "$build/mkcamera"
rm -f docs/web/*.png
mkdir -p docs/web
cp "$shots"/*.png docs/web/
ls docs/web
