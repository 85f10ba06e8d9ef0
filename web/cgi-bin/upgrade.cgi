#!/bin/sh
# The camera's firmware upgrade over the web, for busybox sh and httpd (any
# CGI server elsewhere). docs/web.md says what it takes and answers.
#
#   POST upgrade.cgi              the image as the body (raw, or a
#                                 multipart/form-data form whose first part
#                                 is the file), streamed into `update -u -`;
#                                 answers this run's status and message
#   POST upgrade.cgi?action=reboot  restarts the camera
#   GET  upgrade.cgi              the installation's progress line
#   GET  upgrade.cgi?firmware     the running firmware (JSON; ?firmware=html
#                                 a small page)
#
# A request that carries "X-Requested-With: XMLHttpRequest" (the page's
# script) is answered in JSON, any other (the plain form) in HTML.
#
# It stores nothing: the image goes from the request straight into update,
# whose own directory /tmp/upfw is read only after checking that it is the
# tool's. CAMERA_ROOT (empty on the camera), UPDATE and REBOOT let the same
# script run over update-sim's simulated camera.
set -u
root=${CAMERA_ROOT:-}
update=${UPDATE:-/usr/sbin/update}
reboot_command=${REBOOT:-reboot}
tool_dir=$root/tmp/upfw
header_size=2048
# An upload must arrive at this pace at least (bytes per second), after a
# grace for the connection and the header's checks; reads of a body that is
# not streamed wait this long at most (seconds).
upload_min_rate=${UPLOAD_MIN_RATE:-65536}
upload_grace=${UPLOAD_GRACE:-60}
drain_least=5
line_wait=10

if [ "${HTTP_X_REQUESTED_WITH:-}" = XMLHttpRequest ]; then scripted=1; else scripted=0; fi

json_text() {
  printf '%s' "$1" | tr -d '\000-\037' | sed 's/[\\"]/\\&/g'
}

html_text() {
  printf '%s' "$1" | tr -d '\000-\010\013-\037' | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g'
}

# html_page STATUS TITLE BODY [framed]: a whole page for the plain form, or
# with "framed" the bare BODY for the page's frame.
html_page() {
  printf 'Status: %s\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n' "$1"
  printf '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
  printf '<meta name="viewport" content="width=device-width, initial-scale=1">'
  printf '<title>%s</title><link rel="stylesheet" href="/upgrade.css"></head>\n' "$2"
  if [ "${4:-}" = framed ]; then
    printf '<body class="framed">%s</body></html>\n' "$3"
  else
    printf '<body><main><h1>%s</h1>\n%s\n<p><a href="/">Back to the upgrade page</a></p></main></body></html>\n' \
      "$2" "$3"
  fi
}

json_answer() {
  printf 'Status: %s\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n%s\n' "$1" "$2"
}

# refuse STATUS WORDS: an answer to a request that changed nothing.
refuse() {
  if [ "$scripted" = 1 ]; then
    json_answer "$1" "{\"error\":\"$(json_text "$2")\"}"
  else
    html_page "$1" "Not done" "<p class=\"refused\">$(html_text "$2")</p>"
  fi
  exit 0
}

# The tool's directory is read only when it is one the tool made: a
# directory (no link) of this user that no one else can write. Then nobody
# else can put a link or anything else inside it either.
tool_dir_is_ours() {
  [ -d "$tool_dir" ] && [ ! -L "$tool_dir" ] && [ -O "$tool_dir" ] &&
    [ -z "$(find "$tool_dir" -maxdepth 0 -perm /022)" ]
}

# Whether a run holds update's lock: the kernel's table of flock locks names
# the lock file's inode (busybox has no flock applet to ask instead).
update_running() {
  tool_dir_is_ours || return 1
  lock=$tool_dir/lock
  [ -f "$lock" ] && [ ! -L "$lock" ] || return 1
  inode=$(stat -c %i "$lock") || return 1
  awk -v inode="$inode" '$2 == "FLOCK" { n = split($6, id, ":"); if (id[n] == inode) found = 1 }
    END { exit !found }' /proc/locks
}

# bounded SECONDS COMMAND...: COMMAND with the request body (fd 3) as its
# input, ended once SECONDS have passed.
bounded() {
  seconds=$1
  shift
  "$@" <&3 &
  worker=$!
  (
    n=0
    while [ "$n" -lt "$seconds" ]; do sleep 1; n=$((n + 1)); done
    kill "$worker"
  ) >/dev/null 2>&1 &
  watchdog=$!
  wait "$worker"
  result=$?
  kill "$watchdog" 2>/dev/null
  return "$result"
}

# The largest image the camera can take: its header and the whole flash.
# No image of this camera is larger, so a longer body is not one.
largest_image() {
  awk -v header="$header_size" '
    function hex(text,   i, n) {
      n = 0
      for (i = 1; i <= length(text); i++)
        n = n * 16 + index("0123456789abcdef", substr(tolower(text), i, 1)) - 1
      return n
    }
    $1 ~ /^mtd[0-9]+:$/ { total += hex($2); n++ }
    END { if (n) printf "%.0f\n", total + header }' "$root/proc/mtd" 2>/dev/null
}

# What each exit status of `update -u -` means to a person: the one list of
# them (tests/web/cgi_hostile_test.py holds it against the tool's result
# codes). A line is STATUSES|MESSAGE PATTERN|OUTCOME|WORDS; the first line
# whose status and pattern match the run is taken. OUTCOME is installed,
# refused (nothing was written), or failed (the spare slot was written in
# part or not at all; the running firmware is untouched). In WORDS, %PART%
# and %MB% name the partition a flash failure concerns and its size.
outcome_table() {
  cat <<'EOF'
0|*|installed|The new firmware is installed. It runs once the camera restarts.
75|*|refused|Another update is running on the camera. Wait until it has ended, then try again.
73|*|refused|The camera cannot hold its update lock (/tmp is full or read-only). Nothing was changed.
236|*not signed*|refused|Refused: the file is not signed. This camera installs only signed firmware.
236|*not trusted*|refused|Refused: the file is signed with a key this camera does not trust.
236|*is below*|refused|Refused: this firmware is older than the camera allows (its security version is too low).
236|*signature invalid*|refused|Refused: the signature does not match the file; it was damaged or altered.
236|*|refused|Refused: the camera's list of trusted keys cannot be used.
241|*new flash*|refused|Refused: wrong hardware. This firmware is too old for the camera's flash chip.
241|*|refused|Refused: not an upgrade image for this camera (or one made for another processor).
240|*|refused|Refused: wrong hardware. %NEEDS%
237|*|refused|Refused: the camera could not read its own hardware identity.
255|*|refused|Refused: not an upgrade image (its header cannot be read).
247 246|*|refused|Refused: not a complete upgrade image (it has no kernel or no root file system).
254 232|*|failed|The image is damaged: its contents do not match their checksums. The camera still runs its firmware.
235|(too slow)*|failed|The upload was too slow: it did not arrive within the %DEADLINE% seconds the camera allows for its size. The camera still runs its firmware; upload it again over a faster connection.
235|*|failed|The upload broke off before the whole image arrived. The camera still runs its firmware; upload it again.
233|*|failed|The upload stalled. The camera still runs its firmware; upload it again.
234|*|refused|Refused: the image's parts are out of order, so it cannot be installed from an upload.
252|*|refused|The camera's boot settings do not allow an installation now (restart it after an earlier upgrade). Nothing was changed.
18|*|failed|The firmware was written but the boot settings could not be stored; the camera still starts its current firmware.
7|*|refused|Too large for this camera's flash: the new %PART% does not fit its %MB% MB partition. Nothing was changed.
8 11 13|*|failed|The camera's flash has worn blocks: the %PART% partition (%MB% MB) has too few good blocks left for this firmware. The camera still runs its firmware.
1 10 12 14|*|failed|Writing the %PART% to the camera's flash failed (the flash may be wearing out). The camera still runs its firmware; try again.
2 3 4 15|*|failed|The camera's flash partition for the %PART% cannot be used. The camera still runs its firmware.
5 9|*|failed|The uploaded image could not be read while it was written. The camera still runs its firmware; upload it again.
6|*|refused|Refused: the image's %PART% is not a whole number of flash pages. Nothing was changed.
16|*|failed|The image changed while it was installed. The camera still runs its firmware; upload it again.
17|*|failed|The %PART% was written but its record could not be stored. The camera still runs its firmware.
19|*|failed|The %PART% on the flash is not the signed one. The camera still runs its firmware; try again.
*|*|failed|The installation failed (status %STATUS%). The camera still runs its firmware.
EOF
}

# The partition a composed result names (by its bits), and its name in the
# slot that was written: the one not running.
failed_partition() {
  code=$(printf '%s' "$1" | sed -n 's/.*ErrCode(0x\([0-9a-fA-F]*\)).*/\1/p')
  [ -n "$code" ] || return 1
  running=$(sed -n 's/.*ubi\.mtd=fs\([12]\).*/\1/p' "$root/proc/cmdline" 2>/dev/null)
  spare=$((3 - ${running:-1}))
  case $(( 0x$code & 0x700 )) in
    256) echo "boot loader|boot" ;;
    512) echo "kernel|ker$spare" ;;
    1024 | 3072) echo "root file system|fs$spare" ;;
    *) return 1 ;;
  esac
}

# A partition's size in MB (10^6 bytes), from /proc/mtd.
partition_mb() {
  awk -v name="\"$1\"" '
    function hex(text,   i, n) {
      n = 0
      for (i = 1; i <= length(text); i++)
        n = n * 16 + index("0123456789abcdef", substr(tolower(text), i, 1)) - 1
      return n
    }
    $4 == name { printf "%.1f\n", hex($2) / 1000000; exit }' "$root/proc/mtd" 2>/dev/null
}

# The gate's line for a model it refuses ("imx327 Sensor version must >=
# 7.0.65") as what this camera has and what it needs.
needs_words() {
  printf '%s' "$1" | tr -d '|&\134' | sed -n \
    -e 's/^\(.*[^ ]\) *version must >= *\([0-9.X]*[0-9]\).*/This camera has \1 and needs firmware version \2 or later./p' \
    -e 's/^\(.*[^ ]\) *version must <= *\([0-9.X]*[0-9]\).*/This camera has \1 and needs firmware version \2 or earlier./p' \
    -e 's/^\(.*[^ ]\) must >= *\([0-9.X]*[0-9]\).*/This camera has \1 and needs firmware version \2 or later./p' |
    head -n 1
}

# outcome_for STATUS MESSAGE: "OUTCOME|WORDS" for this run.
outcome_for() {
  while IFS='|' read -r statuses pattern outcome words; do
    for one in $statuses; do
      # shellcheck disable=SC2254 # the table's entries are patterns
      case $1 in $one) ;; *) continue ;; esac
      # shellcheck disable=SC2254
      case $2 in $pattern) ;; *) continue ;; esac
      part=$(failed_partition "$2") || part="firmware|"
      mb=$(partition_mb "${part#*|}")
      needs=$(needs_words "$2")
      [ -n "$needs" ] || needs="This camera's model needs another firmware version."
      printf '%s|%s\n' "$outcome" "$words" | sed \
        -e "s/%PART%/${part%|*}/g" -e "s/%MB%/${mb:-?}/g" -e "s/%STATUS%/$1/g" \
        -e "s|%NEEDS%|$needs|g"
      return 0
    done
  done <<EOF
$(outcome_table)
EOF
}

# Origin, else Referer, must name this server: a page of another site
# cannot make the browser send either as ours. A request with neither is
# refused; the page's own script also sends X-Requested-With, which a
# cross-site form cannot.
same_origin() {
  host=${HTTP_HOST:-}
  [ -n "$host" ] || return 1
  if [ -n "${HTTP_ORIGIN:-}" ]; then
    case $HTTP_ORIGIN in "http://$host" | "https://$host") return 0 ;; *) return 1 ;; esac
  fi
  case ${HTTP_REFERER:-} in "http://$host/"* | "https://$host/"*) return 0 ;; esac
  return 1
}

check_request_source() {
  same_origin && return 0
  if [ "$scripted" = 1 ] && [ -z "${HTTP_ORIGIN:-}" ] && [ -z "${HTTP_REFERER:-}" ]; then
    return 0
  fi
  refuse "403 Forbidden" "This request did not come from the camera's own page."
}

progress_line() {
  tool_dir_is_ours || return 1
  file=$tool_dir/progress
  [ -f "$file" ] && [ ! -L "$file" ] || return 1
  head -c 512 "$file" | head -n 1
}

# The progress line as GET answers it, in $line: an ended run's gets when it
# ended, whether it switched and its outcome in words ($found).
read_progress() {
  line=$(progress_line) || line=""
  case $line in
    '') line='{"stage":"none"}' ;;
    *'"stage":"done"'* | *'"stage":"failed"'*) ;;
    *)
      # A run that ended without saying so was killed: once nothing holds
      # the lock, no run will finish this line.
      # The stage it was killed in is kept: killed in the switch, the
      # environment on flash alone says which slot starts next.
      if ! update_running; then
        line=$(printf '%s' "$line" | sed 's/"stage":"\([a-z]*\)"/"stage":"failed","killed_in":"\1"/; s/}$/,"result":null,"ended":"killed"}/')
      fi
      ;;
  esac
  # An ended run: when, whether it switched the slot that starts next, and
  # what it means in the table's words. The tool writes done (result 0)
  # exactly when the environment on flash names the new slot; any result
  # it wrote otherwise, 18 (the switch not stored) among them, leaves the
  # old slot starting. A killed run says nothing: null, but for one killed
  # before the switch.
  case $line in
    *'"stage":"done"'* | *'"stage":"failed"'*)
      at=$(stat -c %Y "$tool_dir/progress" 2>/dev/null)
      result=$(printf '%s' "$line" | sed -n 's/.*"result":\(-\{0,1\}[0-9][0-9]*\)[,}].*/\1/p')
      switched=false
      if [ -n "$result" ]; then
        # The composed code names the partition, as the tool's line does.
        found=$(outcome_for "$((result & 255))" "$(printf 'ErrCode(0x%08x)' "$result")")
        case $line in *'"stage":"done"'*) [ "$result" = 0 ] && switched=true ;; esac
      else
        case $line in
          *'"killed_in":"switch"'*)
            switched=null
            found="failed|The installation was stopped while it switched slots: the camera starts the slot its boot settings name, shown above." ;;
          *) found="failed|The installation was stopped before it ended. The camera still runs its firmware." ;;
        esac
      fi
      line=$(printf '%s' "$line" | sed 's/}$//')",\"at\":${at:-0},\"switched\":$switched,\"outcome\":\"${found%%|*}\",\"words\":\"$(json_text "${found#*|}")\"}"
      ;;
  esac
}

get_progress() {
  read_progress
  json_answer "200 OK" "$line"
}

# The running slot, the slot the next restart starts, each partition's
# version from `update -v` (a record marked incomplete gets none: the bytes
# it names are gone), and the trial boot under way, if any.
firmware_json() {
  running=$(sed -n 's/.*ubi\.mtd=fs\([12]\).*/\1/p' "$root/proc/cmdline" 2>/dev/null)
  "$update" -v 2>/dev/null | awk -v running="${running:-0}" '
    function emit() {
      if (name == "") return
      entries = entries sep "{\"name\":\"" name "\",\"version\":\"" version "\",\"next\":" current ",\"incomplete\":" incomplete "}"
      sep = ","; name = ""
    }
    # A record line is NAME: with at most one mark, or (current) and
    # (incomplete) both; any other line names no partition.
    /^[a-z0-9]+:(\(current\)|\(nfs\)|\(incomplete\)|\(current\)\(incomplete\))?$/ {
      emit()
      name = $0; sub(/:.*/, "", name)
      marks = substr($0, length(name) + 2)
      current = (marks ~ /^\(current\)/) ? "true" : "false"
      incomplete = (marks ~ /\(incomplete\)$/) ? "true" : "false"
      version = ""
      if (current == "true" && name ~ /^fs[12]$/) next_slot = substr(name, 3)
      next
    }
    /^Trial boot of slot [12]: [0-9]+ boots so far, limit [0-9]+, falls back to slot [12]$/ {
      emit()
      line = $0; gsub(/[^0-9]+/, " ", line); split(line, n, " ")
      trial = ",\"trial\":{\"slot\":" n[1] ",\"boots\":" n[2] ",\"limit\":" n[3] ",\"fallback\":" n[4] "}"
      next
    }
    # An incomplete record still carries the version its partition held:
    # those bytes are gone, so no version is given for it.
    name != "" && incomplete == "false" && $1 == "version" && $3 ~ /^[0-9.]+$/ { version = $3 }
    END {
      emit()
      printf "{\"running\":%d,\"next\":%d,\"partitions\":[%s]%s}\n", running, next_slot + 0, entries, trial
    }'
}

get_firmware() {
  json=$(firmware_json)
  case ${QUERY_STRING:-} in
    firmware=html)
      rows=$(printf '%s\n' "$json" | sed 's/},{/}\n{/g' |
        sed -n -e 's/.*"name":"\([a-z0-9]*\)",.*"incomplete":true.*/<tr><td>\1<\/td><td>incomplete<\/td><\/tr>/p' \
          -e 's/.*"name":"\([a-z0-9]*\)","version":"\([0-9.]*\)".*/<tr><td>\1<\/td><td>\2<\/td><\/tr>/p')
      running=$(printf '%s' "$json" | sed -n 's/^{"running":\([0-9]*\).*/\1/p')
      html_page "200 OK" "Running firmware" \
        "<p>Running slot: <b id=\"slot\">${running:-?}</b></p><table>$rows</table>" framed
      ;;
    *) json_answer "200 OK" "$json" ;;
  esac
}

post_reboot() {
  check_request_source
  if update_running; then
    refuse "409 Conflict" "An update is running; the camera restarts only once it has ended."
  fi
  if [ "$scripted" = 1 ]; then
    json_answer "202 Accepted" '{"restarting":true}'
  else
    html_page "202 Accepted" "Restarting" "<p>The camera is restarting. Reload this page in a minute.</p>"
  fi
  # After the answer: on the camera nothing runs on once it restarts.
  $reboot_command </dev/null >/dev/null 2>&1 &
  exit 0
}

# Keeps the slot on trial (update --mark-good), answered with the tool's
# status and line; or gives it up (update --mark-bad), which restarts the
# camera into the old slot, answered first as the restart is. Both only
# from the camera's own page, and not while an update runs; update takes
# its own lock as well.
post_trial() {
  check_request_source
  if update_running; then
    refuse "409 Conflict" "An update is running; wait until it has ended."
  fi
  if [ "$1" = mark-bad ]; then
    json_answer "202 Accepted" '{"restarting":true}'
    "$update" --mark-bad </dev/null >/dev/null 2>&1 &
    exit 0
  fi
  said=$("$update" --mark-good </dev/null 2>&1)
  status=$?
  message=$(printf '%s\n' "$said" | sed '/^[[:space:]]*$/d' | tail -n 1)
  json_answer "200 OK" "{\"status\":$status,\"message\":\"$(json_text "$message")\"}"
}

# Reads the part headers of a multipart/form-data body, line by line, up to
# the blank line: the file must be the form's first part. The rest of the
# body (the file, then the closing boundary that update never reads, since
# it stops after the last payload) is left on standard input. Each line
# waits line_wait seconds at most: a client that stops sending holds nothing.
# shellcheck disable=SC3045 # busybox sh's read has -t, as it has -n
take_form_headers() {
  boundary=$(printf '%s' "${CONTENT_TYPE:-}" | sed -n 's/.*[; ]boundary="\{0,1\}\([^";]*\)"\{0,1\}.*/\1/p')
  [ -n "$boundary" ] || return 1
  cr=$(printf '\r')
  IFS= read -r -t "$line_wait" -n 200 first || return 1
  [ "$first" = "--$boundary$cr" ] || return 1
  count=0 file=0
  while [ "$count" -lt 10 ]; do
    IFS= read -r -t "$line_wait" -n 1000 line || return 1
    [ "$line" = "$cr" ] && break
    case $line in
      [Cc]ontent-[Dd]isposition:*' filename='*) file=1 ;;
    esac
    count=$((count + 1))
  done
  [ "$line" = "$cr" ] && [ "$file" = 1 ]
}

post_image() {
  # The length first: a body that is no image of this camera changes nothing.
  length=${CONTENT_LENGTH:-}
  case $length in
    '' | 0* | *[!0-9]*) refuse "411 Length Required" "The upload carries no valid length." ;;
  esac
  largest=$(largest_image)
  [ -n "$largest" ] || refuse "500 Internal Server Error" "The camera's partition list cannot be read."
  if [ "${#length}" -gt "${#largest}" ] || { [ "${#length}" -eq "${#largest}" ] && [ "$length" -gt "$largest" ]; }; then
    refuse "413 Payload Too Large" "The file is larger than any firmware this camera can take."
  fi
  [ "$length" -ge "$header_size" ] || refuse "400 Bad Request" "The file is too small to be an upgrade image."
  check_request_source
  case ${CONTENT_TYPE:-application/octet-stream} in
    application/octet-stream*) ;;
    multipart/form-data*)
      take_form_headers ||
        refuse "415 Unsupported Media Type" "Send the image as the body (application/octet-stream), or as the first and only file of a multipart/form-data form."
      ;;
    *) refuse "415 Unsupported Media Type" "Send the image as the body (application/octet-stream), or as the first and only file of a multipart/form-data form." ;;
  esac

  # The body goes straight into update, through a reader that stops at the
  # upload's deadline: update's own stall timer restarts at every byte, so a
  # client trickling bytes would hold the camera, and its lock, for ever.
  # At the deadline update sees the body end and ends as a cut upload does.
  deadline=$((upload_grace + length / upload_min_rate))
  started=$(date +%s)
  exec 3<&0
  # Its standard error says how this run ended (the result log is any run's).
  said=$(bounded "$deadline" head -c "$length" | "$update" -u - 2>&1 >/dev/null)
  status=$?
  elapsed=$(($(date +%s) - started))
  # What update did not read (a form's closing boundary, or the rest after a
  # refusal) is read and dropped, so that the browser gets the answer rather
  # than a reset connection; a client that stops sending does not hold it.
  left=$((deadline - elapsed))
  [ "$left" -ge "$drain_least" ] || left=$drain_least
  bounded "$left" head -c "$length" >/dev/null
  message=$(printf '%s\n' "$said" | sed 's/^Has update, update again!//; /^[[:space:]]*$/d' | tail -n 1)
  asked=$message
  if [ "$status" = 235 ] && [ "$elapsed" -ge "$deadline" ]; then asked="(too slow) $message"; fi
  found=$(outcome_for "$status" "$asked" | sed "s/%DEADLINE%/$deadline/g")
  # Killed by a signal (a status the tool never gives itself): the run left
  # no end, and its progress line says where it stopped; stopped in the
  # switch, only the environment on flash says which slot starts.
  switch_field=""
  if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    ours=$found
    read_progress
    case $line in
      *'"ended":"killed"'*) switch_field=",\"switched\":$switched" ;;
      *) found=$ours ;;
    esac
  fi
  outcome=${found%%|*}
  words=${found#*|}
  if [ "$scripted" = 1 ]; then
    json_answer "200 OK" "{\"status\":$status,\"outcome\":\"$outcome\",\"words\":\"$(json_text "$words")\",\"message\":\"$(json_text "$message")\"$switch_field}"
  else
    body="<p class=\"$outcome\" id=\"words\">$(html_text "$words")</p><p>The update tool said: <code id=\"message\">$(html_text "$message")</code> (status $status)</p>"
    if [ "$status" = 0 ]; then
      body="$body<form method=\"post\" action=\"upgrade.cgi?action=reboot\"><button type=\"submit\">Restart now</button></form>"
    fi
    html_page "200 OK" "Firmware upgrade" "$body"
  fi
}

case ${REQUEST_METHOD:-}:${QUERY_STRING:-} in
  POST:action=reboot) post_reboot ;;
  POST:action=mark-good) post_trial mark-good ;;
  POST:action=mark-bad) post_trial mark-bad ;;
  POST:) post_image ;;
  GET:) get_progress ;;
  GET:firmware | GET:firmware=html) get_firmware ;;
  GET:* | POST:*) refuse "400 Bad Request" "Unknown request." ;;
  *) refuse "405 Method Not Allowed" "Use GET or POST." ;;
esac
