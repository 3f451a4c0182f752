#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the controller
# (TovController /BACKGROUND) against the test peer on a fresh device root.
# The peer pushes three mails; one mail composed in the Outbox goes to the
# peer and, after its SendAck, into Sent Items. The run prints the Inbox, the
# peer's events (one JSON line each) and a summary line, then stops the
# controller with "WM_NUV_CLOSE_MSG" and checks that it ended with 0. A second
# run on the same root starts from what the first left: the peer pushes the
# same three mails again and one more, and the Inbox holds each mail once.
#
#   scripts/run.sh [--keep] [--no-build]
#     --keep      keep the device root (its path is printed)
#     --no-build  use build/release as it is
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
build=1
for a in "$@"; do
  case "$a" in
    --keep) keep=1 ;;
    --no-build) build=0 ;;
    *) echo "usage: scripts/run.sh [--keep] [--no-build]" >&2; exit 2 ;;
  esac
done

B=build/release
if [ "$build" = 1 ]; then
  bash scripts/deps.sh
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$B" -j "$(nproc)"
fi
DEV="$B/tools/device/tovdevice"
PEER="$B/tools/testpeer/testpeer"
CTL=$(find "$B/controller" -maxdepth 1 -type f -name TovController -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$CTL" ]; then
  # Without the controller program: the transport's own exchange.
  echo "run.sh: TovController is not built; running the loopback demo" >&2
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  TOV_DEVICE_ROOT="$root" "$B/tools/testpeer/loopback_demo" --seconds 10
  exit
fi

KEY=00112233445566778899aabbccddeeff
DEVICE_ADDRESS=device@handheld
SERVER_ADDRESS=server@testpeer
PRODUCT='HKLM\SOFTWARE\Pellimar\Quorlin'
WAIT_S=30

root=""
work=""
peer_pid=""
ctl_pid=""
cleanup() {
  [ -n "$ctl_pid" ] && kill -9 "$ctl_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$root" ] || return 0
  if [ "$keep" = 1 ]; then echo "device root kept: $root" >&2; else rm -rf "$root"; fi
}
trap cleanup EXIT
root=$(mktemp -d)
export TOV_DEVICE_ROOT="$root"
work=$(mktemp -d)
# The peer reads the key from a file: on its command line it would show in ps.
key_file="$work/key"
(umask 077 && printf '%s\n' "$KEY" >"$key_file")

dev() { "$DEV" "$@"; }

# The registry of a provisioned device whose server is the peer on port $1.
provision() {
  local port=$1
  dev reg set "$PRODUCT" LocalAddress sz "$DEVICE_ADDRESS" >/dev/null
  dev reg set "$PRODUCT" EnterpriseAddress sz "$SERVER_ADDRESS" >/dev/null
  dev reg set "$PRODUCT" ServerIpAddress sz 127.0.0.1 >/dev/null
  dev reg set "$PRODUCT" ServerPort dword "$port" >/dev/null
  dev reg set "$PRODUCT" EncryptionKey binary "$KEY" >/dev/null
  dev reg set "$PRODUCT" SequenceNumber dword 7 >/dev/null
  dev reg set "$PRODUCT" AlwaysConnect dword 1 >/dev/null
  dev reg set "$PRODUCT" StartupDelay dword 1 >/dev/null
  dev reg set "$PRODUCT" SyncCalendar dword 0 >/dev/null
  dev reg set "$PRODUCT" SyncFolders dword 0 >/dev/null
  dev reg set "$PRODUCT" StatusAtStartup dword 0 >/dev/null
}

# Subjects of a folder, one a line.
subjects() { dev mail ls "$1" | cut -f2; }
count_in() { subjects "$1" | grep -cxF -- "$2" || true; }
peer_count() { grep -c -- "$1" "$events" || true; }

# Waits up to WAIT_S seconds for a condition (a shell function).
wait_for() {
  local end=$((SECONDS + WAIT_S))
  while [ "$SECONDS" -lt "$end" ]; do
    if "$1"; then return 0; fi
    if ! kill -0 "$ctl_pid" 2>/dev/null; then echo "run.sh: the controller ended early" >&2; return 1; fi
    sleep 0.2
  done
  echo "run.sh: timed out waiting for $1" >&2
  return 1
}

# One run: $1 the run's number, $2 the peer's script.
run_once() {
  local n=$1 script="$work/script-$1.txt"
  events="$work/events-$1.jsonl"
  printf '%s' "$2" >"$script"
  "$PEER" --peer "$DEVICE_ADDRESS" --own "$SERVER_ADDRESS" --key-file "$key_file" --seq 3 --script "$script" \
    --seconds 120 >"$events" &
  peer_pid=$!
  local port="" end=$((SECONDS + 5))
  while [ -z "$port" ] && [ "$SECONDS" -lt "$end" ]; do
    port=$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' "$events" | head -n 1)
    [ -z "$port" ] && sleep 0.05
  done
  [ -n "$port" ] || { echo "run.sh: the peer did not start" >&2; return 1; }
  provision "$port"

  "$CTL" /BACKGROUND &
  ctl_pid=$!
  local ok=true
  wait_for "ready_$n" || ok=false

  echo "== Inbox after run $n (entry id, subject, flags, status, class)"
  dev mail ls Inbox
  echo "== the peer's events, run $n"
  cat "$events"

  dev post WM_NUV_CLOSE_MSG 0 0 >/dev/null || ok=false
  # A controller that does not end on the close message is killed.
  local code=0 end=$((SECONDS + WAIT_S))
  while kill -0 "$ctl_pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  if kill -0 "$ctl_pid" 2>/dev/null; then
    echo "run.sh: the controller did not end on WM_NUV_CLOSE_MSG" >&2
    kill -9 "$ctl_pid" 2>/dev/null || true
    ok=false
  fi
  wait "$ctl_pid" || code=$?
  ctl_pid=""
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
  [ "$code" = 0 ] || ok=false
  "check_$n" || ok=false
  dev db check >/dev/null || ok=false
  for map in TovMap.bin TovSent.bin; do
    [ -e "$root/Kavro Mail/$map" ] && { dev map check "Kavro Mail\\$map" >/dev/null || ok=false; }
  done
  printf '{"summary":{"run":%d,"inbox":%d,"sent_items":%d,"outbox":%d,"peer_pushes_acked":%d,"peer_sendmail":%d,"controller_exit":%d,"ok":%s}}\n' \
    "$n" "$(subjects Inbox | grep -c . || true)" "$(subjects 'Sent Items' | grep -c . || true)" \
    "$(subjects Outbox | grep -c . || true)" "$(peer_count '"event":"ack_received"')" \
    "$(peer_count '"message":"SendMail"')" "$code" "$ok"
  [ "$ok" = true ]
}

# Run 1: three pushed mails in, the Outbox mail out and into Sent Items.
ready_1() {
  [ "$(count_in Inbox 'Quarterly figures')" = 1 ] && [ "$(count_in Inbox 'Lunch?')" = 1 ] &&
    [ "$(count_in Inbox 'Travel plans')" = 1 ] && [ "$(count_in 'Sent Items' 'Hello from the device')" = 1 ]
}
check_1() { ready_1 && [ "$(peer_count '"subject":"Hello from the device"')" -ge 1 ]; }

# Run 2: the same three again (already known: not stored twice) and one more;
# the mail already sent is not sent again.
ready_2() { [ "$(count_in Inbox 'One more')" = 1 ] && [ "$(peer_count '"event":"no_more_data_sent"')" -ge 1 ]; }
check_2() {
  ready_2 && [ "$(count_in Inbox 'Quarterly figures')" = 1 ] && [ "$(count_in Inbox 'Lunch?')" = 1 ] &&
    [ "$(count_in Inbox 'Travel plans')" = 1 ] && [ "$(peer_count '"message":"SendMail"')" = 0 ] &&
    [ "$(count_in 'Sent Items' 'Hello from the device')" = 1 ]
}

dev install >/dev/null
dev mail init >/dev/null
dev reg set 'HKCU\Software\Microsoft\Inbox\Settings' SaveSent dword 1 >/dev/null
dev mail compose Outbox --to team@example.org --subject 'Hello from the device' --body 'Sent from the Outbox.' >/dev/null

mails='push mail 101 Quarterly figures
push mail --size 2048 102 Lunch?
push mail 103 Travel plans
'
run_once 1 "$mails"
run_once 2 "$mails"'push mail 104 One more
'
