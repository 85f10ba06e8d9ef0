#!/bin/sh
# Fails when a tracked C++ file differs from what clang-format makes of it
# (the style is .clang-format's); `clang-format -i FILE` mends one.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format
# shellcheck disable=SC2046
clang-format --dry-run -Werror $(git ls-files '*.cc' '*.h')
echo "clang-format: $(git ls-files '*.cc' '*.h' | wc -l) files as formatted"
