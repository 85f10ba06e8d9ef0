#!/bin/sh
# The README's blocks on the simulated camera and on signed images, and the
# EXAMPLES of the manual pages that run update-sim, mkupfw or mkcamera, run
# as written against the built programs, each in a scratch directory of its
# own under one temporary directory, which is removed at the end.
#
# A README block is run whole with sh -eu, its "$PWD/build" standing for the
# built programs. A manual page's example is a .Bd -literal display: each
# "$ " line (with its "\" continuation lines) is a command that must succeed;
# the lines under it, when there are any, are its output, standard output
# and error together, where a line "..." stands for any number of lines.
# Displays with "# " prompts are for a real camera and are not run.
#
# With UPDATE_AGENT, docs/fleet.md's try-out runs too: the agent against the
# suite's DDI server on a free port, onto a simulated camera.
#   check_examples.sh SOURCE_DIR UPDATE_SIM MKUPFW MKCAMERA [UPDATE_AGENT]
set -u
[ $# -eq 4 ] || [ $# -eq 5 ] ||
  { echo "usage: $0 SOURCE_DIR UPDATE_SIM MKUPFW MKCAMERA [UPDATE_AGENT]" >&2; exit 2; }
source_dir=$1
for tool in openssl awk; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "$tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  printf '%s\n' "$*" >&2
  failed=1
}
# The built programs under their own names, whatever the build calls them.
mkdir "$tmp/bin" || exit 1
link() {
  case "$1" in /*) target=$1 ;; *) target=$PWD/$1 ;; esac
  [ -x "$target" ] || { fail "$target: not a program"; exit 1; }
  ln -s "$target" "$tmp/bin/$2" || exit 1
}
link "$2" update-sim
link "$3" mkupfw
link "$4" mkcamera
[ $# -eq 5 ] && link "$5" update-agent

# readme_block HEADING: the indented code of the README section whose
# heading line is HEADING, without the indentation.
readme_block() {
  awk -v heading="$1" '
    /^## / { inside = ($0 == heading) }
    inside && /^    / { print substr($0, 5) }' "$source_dir/README.md"
}

for heading in '## The simulated camera: `update-sim`' '## Signed images'; do
  block=$(readme_block "$heading")
  case "$block" in
    *update-sim*) ;;
    *) fail "README.md: no block that runs update-sim under \"$heading\""; continue ;;
  esac
  # A scratch directory of its own; the block's mktemp lands inside it too.
  dir=$(mktemp -d "$tmp/run-XXXXXX") || exit 1
  printf '%s\n' "$block" | sed 's|\$PWD/build|'"$tmp/bin"'|g' >"$dir.sh"
  if ! (cd "$dir" && TMPDIR=$dir sh -eu "$dir.sh") >"$dir.log" 2>&1; then
    fail "README.md: the block under \"$heading\" failed:"
    tail -n 20 "$dir.log" >&2
  fi
done

# try_out PAGE DIR [SECONDS]: runs the script DIR.sh made of PAGE's try-out
# from the source tree on a port the kernel found free, in DIR, within
# SECONDS when given. Another program may take the port before the server
# binds it, so a port found taken is tried again, three times at most.
try_out() {
  tries=0
  while :; do
    tries=$((tries + 1))
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
      { fail "$1: no free port for the try-out"; return; }
    rm -rf "$2" && mkdir "$2" || exit 1
    if (cd "$source_dir" && PORT=$port TMPDIR=$2 ${3:+timeout "$3"} sh -eu "$2.sh") >"$2.log" 2>&1; then
      return
    fi
    if [ "$tries" -lt 3 ] && grep -rqs 'in use' "$2.log" "$2"; then continue; fi
    fail "$1: the try-out failed (port $port):"
    tail -n 20 "$2.log" >&2
    cat "$2"/*/server.log >&2 2>/dev/null
    return
  done
}

# docs/web.md's try-out, run as written from the source tree (its "build/"
# standing for the built programs) on a free port; then the image it makes
# is installed through the page's CGI, the camera restarted through it, and
# the web server stopped.
web_block=$(awk '
  /^## / { inside = ($0 == "## Trying it without a camera") }
  inside && /^    / { print substr($0, 5) }' "$source_dir/docs/web.md")
case "$web_block" in
  *"busybox httpd"*mkupfw*) ;;
  *) fail "docs/web.md: no try-out block that serves the page and makes an image" ;;
esac
# The suite installs both; without them the try-out cannot be judged, which
# is a failure rather than a pass.
web_tools=yes
for tool in busybox python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    fail "docs/web.md: the try-out needs $tool, which is not installed (scripts/setup.sh $tool)"
    web_tools=no
  fi
done
if [ "$web_tools" = yes ]; then
  dir=$(mktemp -d "$tmp/run-XXXXXX") || exit 1
  {
    printf '%s\n' "$web_block" | sed -e 's|\$PWD/build|'"$tmp/bin"'|g' \
      -e 's|^build/|'"$tmp/bin/"'|' -e 's|\([ "]\)build/|\1'"$tmp/bin/"'|g'
    cat <<'CHECKS'
trap 'kill "$(cat "$try/httpd.pid")" 2>/dev/null || true' EXIT
cgi=http://127.0.0.1:$port/cgi-bin/upgrade.cgi
i=0
until busybox wget -q -O "$try/fw" "$cgi?firmware" 2>/dev/null; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "the page never answered" >&2; exit 1; }
  sleep 0.1
done
grep -q '"running":1' "$try/fw"
# (busybox wget's --post-file is broken in some builds)
python3 -c '
import sys, urllib.request
body = open(sys.argv[1], "rb").read()
request = urllib.request.Request(sys.argv[2], data=body, headers={
    "X-Requested-With": "XMLHttpRequest", "Content-Type": "application/octet-stream"})
sys.stdout.write(urllib.request.urlopen(request, timeout=120).read().decode())
' "$try/upgrade.bin" "$cgi" >"$try/answer"
grep -q '"status":0' "$try/answer" || { cat "$try/answer" >&2; exit 1; }
busybox wget -q -O /dev/null --header 'X-Requested-With: XMLHttpRequest' --post-data restart \
  "$cgi?action=reboot"
i=0
until busybox wget -q -O "$try/fw" "$cgi?firmware" && grep -q '"running":2' "$try/fw"; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$try/fw" >&2; exit 1; }
  sleep 0.1
done
grep -q '"trial":{"slot":2,"boots":1,"limit":3,"fallback":1}' "$try/fw"
CHECKS
  } >"$dir.sh"
  try_out docs/web.md "$dir"
fi

# docs/fleet.md's try-out, run as written from the source tree on a free
# port: the action must end closed/success with the camera on slot 2, and the
# server is stopped whatever happens (it stops by itself after ten minutes).
if [ $# -eq 5 ] && command -v python3 >/dev/null 2>&1; then
  fleet_block=$(awk '
    /^## / { inside = ($0 == "## Trying it without a camera") }
    inside && /^    / { print substr($0, 5) }' "$source_dir/docs/fleet.md")
  case "$fleet_block" in
    *ddi_server.py*update-agent*) ;;
    *) fail "docs/fleet.md: no try-out block that runs the agent against the DDI server" ;;
  esac
  dir=$(mktemp -d "$tmp/run-XXXXXX") || exit 1
  {
    echo "trap 'kill \"\$(cat \"\${try:-/none}/server.pid\" 2>/dev/null)\" 2>/dev/null || true' EXIT"
    printf '%s\n' "$fleet_block" | sed -e 's|\$PWD/build|'"$tmp/bin"'|g' \
      -e 's|^build/|'"$tmp/bin/"'|' -e 's|\([ "]\)build/|\1'"$tmp/bin/"'|g'
    cat <<'CHECKS'
grep -q 'feedback 17: closed/success running 40.7.0.81 from slot 2' "$try/server.log"
grep -q 'ubi.mtd=fs2' "$try/cam/proc/cmdline"
CHECKS
  } >"$dir.sh"
  try_out docs/fleet.md "$dir" 100
fi

# split_examples DIR: splits the EXAMPLES of the page on standard input into
# numbered files in DIR, N.cmd the command and N.want its output when the
# page shows any, and prints their count.
split_examples() {
  awk -v dir="$1" '
    /^\.Sh / { examples = ($0 == ".Sh EXAMPLES"); next }
    !examples { next }
    /^\.Bd -literal/ { display = 1; command = 0; continued = 0; next }
    /^\.Ed/ { display = 0; next }
    !display { next }
    {
      line = $0
      if (continued) {
        printf "%s\n", line >> (dir "/" n ".cmd")
      } else if (line ~ /^\$ /) {
        n++
        printf "%s\n", substr(line, 3) > (dir "/" n ".cmd")
        command = 1
      } else if (line ~ /^# /) {
        command = 0
      } else if (command) {
        printf "%s\n", line >> (dir "/" n ".want")
      }
      continued = command && line ~ /\\$/
    }
    END { print n + 0 }'
}

# matches WANT GOT: GOT has the lines of WANT, a "..." line in WANT standing
# for any number of lines.
matches() {
  awk '
    function same(from, at, count,   k) {
      for (k = 0; k < count; k++)
        if (got[at + k] != want[from + k]) return 0
      return 1
    }
    FNR == NR { want[++w] = $0; next }
    { got[++g] = $0 }
    END {
      next_line = 1  # the first line of GOT not yet matched
      gap = 0        # whether a "..." comes before the run of lines at i
      for (i = 1; i <= w; i = j) {
        if (want[i] == "...") { gap = 1; j = i + 1; continue }
        for (j = i; j <= w && want[j] != "..."; j++) {}
        count = j - i
        # After a gap the run may start anywhere; the last one then ends GOT.
        at = (j > w && gap) ? g - count + 1 : next_line
        while (at >= next_line && at + count - 1 <= g && !same(i, at, count) && gap) at++
        if (at < next_line || at + count - 1 > g || !same(i, at, count)) exit 1
        next_line = at + count
        gap = 0
      }
      exit !(gap || next_line == g + 1)
    }' "$1" "$2"
}

for page in mkcamera.1 mkupfw.1 update-sim.1; do
  dir=$(mktemp -d "$tmp/run-XXXXXX") || exit 1
  mkdir "$dir.examples" || exit 1
  # The roff escapes of the displays: "\&" (nothing), "\-" and "\e".
  count=$(sed -e 's/\\&//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' "$source_dir/docs/man/$page" |
    split_examples "$dir.examples")
  [ "$count" -gt 0 ] || { fail "$page: no example to run"; continue; }
  i=1
  while [ "$i" -le "$count" ]; do
    cmd=$dir.examples/$i.cmd
    got=$dir.examples/$i.got
    if ! (cd "$dir" && PATH=$tmp/bin:$PATH TMPDIR=$dir sh -c "$(cat "$cmd")") >"$got" 2>&1; then
      fail "$page: \"$(head -n 1 "$cmd")\" failed:"
      tail -n 20 "$got" >&2
      break
    fi
    if [ -f "$dir.examples/$i.want" ] && ! matches "$dir.examples/$i.want" "$got"; then
      fail "$page: \"$(head -n 1 "$cmd")\" printed what the page does not show:"
      tail -n 20 "$got" >&2
    fi
    i=$((i + 1))
  done
done
exit $failed
