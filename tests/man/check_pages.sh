#!/bin/sh
# The manual pages lint clean, and each lists every option that its program's
# --help lists, so a new option cannot go undocumented.
#   check_pages.sh PAGE_DIR UPDATE_SIM MKUPFW MKCAMERA [UPDATE_AGENT]
set -u
[ $# -eq 4 ] || [ $# -eq 5 ] ||
  { echo "usage: $0 PAGE_DIR UPDATE_SIM MKUPFW MKCAMERA [UPDATE_AGENT]" >&2; exit 2; }
pages=$1
command -v mandoc >/dev/null 2>&1 || {
  echo "mandoc is missing (scripts/setup.sh installs it)" >&2
  exit 1
}
root=$(mktemp -d) || exit 1
trap 'rm -rf "$root"' EXIT
failed=0
fail() {
  echo "$*" >&2
  failed=1
}

# The options a help text names: every --long word, and -x at a line's start
# or after a blank or a comma.
options_of() {
  printf '%s\n' "$1" | grep -oE -- '--[a-z0-9][a-z0-9_-]*' | grep -v -- '--$'
  printf '%s\n' "$1" | grep -oE -- '(^|[ ,])-[A-Za-z]([ ,]|$)' | tr -d ' ,'
}

# check PAGE HELP: PAGE lints clean and its text names every option of HELP.
check() {
  page=$pages/$1
  [ -f "$page" ] || { fail "$page: missing"; return; }
  lint=$(mandoc -T lint -W warning "$page" 2>&1)
  [ -z "$lint" ] || fail "$lint"
  # Overstrike (bold, underline) removed: the plain text a reader sees.
  text=$(mandoc -T ascii "$page" | sed 's/.\x08//g')
  [ -n "$2" ] || { fail "$page: its program printed no help"; return; }
  for option in $(options_of "$2" | sort -u); do
    printf '%s\n' "$text" | grep -qE -- "(^|[^A-Za-z0-9_-])$option([^A-Za-z0-9_-]|\$)" ||
      fail "$page: does not name $option"
  done
}

update_help=$(UPDATE_SIM_ROOT=$root "$2" --help 2>/dev/null)
check update.8 "$update_help"
check update-sim.1 "$update_help"
check mkupfw.1 "$("$3" --help)"
check mkcamera.1 "$("$4" --help)"
[ $# -eq 5 ] && check update-agent.8 "$("$5" --help)"
exit $failed
