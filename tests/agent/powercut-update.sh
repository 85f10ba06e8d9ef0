#!/bin/sh
# The update command of the power-cut test: update-sim, and when it lost
# power (status 99) the agent that started it loses it too.
#   powercut-update.sh UPDATE_SIM ARGS...
sim=$1
shift
"$sim" "$@"
status=$?
[ "$status" -eq 99 ] && kill -KILL "$PPID"
exit "$status"
