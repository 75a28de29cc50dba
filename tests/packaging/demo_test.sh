#!/usr/bin/env bash
# scripts/demo against the programs of this build, as `make demo` runs it.
#   summary    its non-interactive form, a short run: events reach the
#              simulated Zenthra, none is lost across the dropped event
#              bridge connection (some were made while it was down), and
#              every process it started has ended, nothing left listening.
#   interrupt  its live form stopped by SIGINT (Ctrl-C, its normal end)
#              while the daemon connects: it prints what arrived and ends
#              with status 0, and so does every process it started.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR summary|interrupt
set -euo pipefail
SRC=$1 BUILD=$2 CASE=$3
dir="$(mktemp -d /tmp/ogb-demo-test.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
work="$dir/work"

fail() {
  echo "FAIL: $*"
  echo "---- demo output"; cat "$dir/out" 2>/dev/null || true
  for f in daemon.log sim.log; do echo "---- $f"; tail -n 40 "$work/$f" 2>/dev/null || true; done
  exit 1
}

# Every process the demo started has ended and no port it used still takes
# connections.
check_all_ended() {
  local pid name port n=0
  [ -s "$work/pids" ] || fail "the demo recorded no processes"
  while read -r pid; do
    n=$((n + 1))
    if kill -0 "$pid" 2>/dev/null; then fail "process $pid is still running"; fi
  done < "$work/pids"
  while read -r name port; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      fail "$name port $port still takes connections"
    fi
  done < "$work/ports"
  echo "all $n processes ended; ports closed: $(awk '{ printf "%s ", $2 }' "$work/ports")"
}

case "$CASE" in
summary)
  status=0
  # The run: about 12 s to the first subscription, the drop 3 s later, 5 s
  # of reconnect wait with events made meanwhile, then live events again.
  timeout 150 bash "$SRC/scripts/demo" --build "$BUILD" --dir "$work" --duration 25 --summary \
    --period-ms 400 --burst-every 7 --burst-size 6 --drop-after 3 >"$dir/out" 2>&1 || status=$?
  cat "$dir/out"
  [ "$status" = 0 ] || fail "the demo ended with status $status"
  value() { sed -n "s/^$1: //p" "$work/summary"; }
  sent=$(value "events sent")
  [ "$sent" -gt 5 ] || fail "only $sent events sent"
  [ "$(value "events received")" = "$sent" ] || fail "not every event was received"
  [ "$(value "events lost")" = 0 ] || fail "events were lost"
  [ "$(value "event bridge dropped")" = 1 ] || fail "the event bridge connection was not dropped"
  [ "$(value "made while the event bridge was down")" -gt 0 ] || fail "no event made during the drop"
  [ "$(value "event bridge connections")" -ge 2 ] || fail "the daemon did not connect again"
  [ "$(value "recoveries")" -ge 1 ] || fail "the daemon recovered no missed events"
  check_all_ended
  ;;
interrupt)
  # Job control, so the demo does not start with SIGINT ignored, as a
  # background job of a script otherwise would.
  set -m
  bash "$SRC/scripts/demo" --build "$BUILD" --dir "$work" --period-ms 200 >"$dir/out" 2>&1 &
  demo=$!
  started() {
    [ -f "$work/pids" ] && [ "$(wc -l < "$work/pids")" -ge 5 ] \
      && grep -q 'State = StateConnecting' "$work/daemon.log" 2>/dev/null
  }
  deadline=$((SECONDS + 60))
  until started; do
    kill -0 "$demo" 2>/dev/null || fail "the demo ended early"
    [ "$SECONDS" -lt "$deadline" ] || { kill -TERM "$demo"; fail "the demo did not start"; }
    sleep 0.2
  done
  kill -INT "$demo"
  status=0
  wait "$demo" || status=$?
  cat "$dir/out"
  [ "$status" = 0 ] || fail "the demo ended with status $status after SIGINT"
  grep -q '^events sent: ' "$dir/out" || fail "no summary after SIGINT"
  check_all_ended
  ;;
*)
  echo "unknown case $CASE"
  exit 2
  ;;
esac
