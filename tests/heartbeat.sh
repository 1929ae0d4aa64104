#!/bin/sh
# Runs a command and, while it runs, prints a line every 5 s: a step that takes tens of
# seconds on one core (a check of a large file, the link of the tests optimised across
# files) would otherwise leave a build silent so long that it looks hung. The command's
# status passes through, and its output too, or into a log.
# Usage: heartbeat.sh label [--log file] command...
label=$1
shift
if [ "$1" = --log ]; then
  log=$2
  shift 2
  "$@" >"$log" 2>&1 &
else
  "$@" &
fi
pid=$!
ticks=0  # of 0.2 s: the command's end is seen at once
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.2
  ticks=$((ticks + 1))
  if [ $((ticks % 25)) -eq 0 ] && kill -0 "$pid" 2>/dev/null; then
    echo "$label: still running, $((ticks / 5)) s"
  fi
done
wait "$pid"
