#!/bin/bash
# The bash completion of update and update-sim: what each command line
# completes to, and that it offers exactly the options of update's --help and
# the long options its manual page adds (the camera's usage text leaves some
# out).
#   check_completion.sh COMPLETION_FILE UPDATE_SIM MANUAL_PAGE
set -u
[ $# -eq 3 ] || { echo "usage: $0 COMPLETION_FILE UPDATE_SIM MANUAL_PAGE" >&2; exit 2; }
# shellcheck source=/dev/null
source "$1" || exit 1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
failed=0
fail() {
  echo "$*" >&2
  failed=1
}

for program in update update-sim; do
  [[ $(complete -p "$program" 2>/dev/null) == "complete -F _update $program" ]] ||
    fail "$program: not completed by _update"
done

# completions WORD...: what _update offers for the last word, sorted, one
# line. The words are split as bash splits them ("=" is a word of its own).
completions() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _update
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

touch "$dir/fw.bin" "$dir/firmware one.img" "$dir/other"

# name | words | expected
cases=(
  "long option prefix|update --sy|--system"
  "several long options|update-sim --wifi0_m|--wifi0_mac --wifi0_mask"
  "slot after -S|update -S |1 2"
  "slot after --system|update --system |1 2"
  "slot after --system=|update --system = |1 2"
  "slot prefix after --system=|update --system = 2|2"
  "nothing for free text|update --delay |"
  "nothing for a timeout|update --stream-timeout |"
  "trial options|update --mark|--mark-bad --mark-good"
  "nothing for a MAC|update -E |"
  "image after -u|update -u $dir/f|$dir/firmware one.img $dir/fw.bin"
  "image after -l|update -l $dir/o|$dir/other"
  "image after a setting|update --sn ABC $dir/fw|$dir/fw.bin"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name line expected <<<"$entry"
  # The line split at blanks, a trailing blank giving an empty last word.
  words=()
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  got=$(completions "${words[@]}")
  [[ $got == "$expected" ]] || fail "$name: \"$line\" gave \"$got\", expected \"$expected\""
done

# Every option of the help and of the manual page, and nothing else.
help=$(UPDATE_SIM_ROOT=$dir "$2" --help 2>/dev/null)
[[ -n $help ]] || fail "update-sim printed no help"
page_options=$(grep -E '^\.It Fl' "$3" | grep -oE -- '\\-[a-z0-9_-]+' | sed 's/^\\/-/')
[[ -n $page_options ]] || fail "$3 lists no long options"
wanted=$({
  grep -oE -- '--[a-z0-9_]+' <<<"$help"
  grep -oE -- '^-[A-Za-z]' <<<"$help"
  printf '%s\n' "$page_options"
} | sort -u | tr '\n' ' ' | sed 's/ $//')
got=$(completions update -)
[[ $got == "$wanted" ]] || fail "options: got \"$got\", the help and the page have \"$wanted\""

exit $failed
