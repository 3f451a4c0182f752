#!/usr/bin/env bash
# Start-up time and peak memory of TovController on a provisioned device
# root (not run by CI).
#
#   scripts/bench_controller.sh [runs]      (default 10)
#
# Start-up: from exec to the main window being findable ("tovdevice
# windows" lists it), polled every few milliseconds, so a figure carries the
# cost of one poll; the baseline is a second start of the same program,
# which finds the running one and ends, measured the same way (exec to
# exit). Peak memory: the maximum resident set of the run (/usr/bin/time
# -v) against the device tool's own for one "windows" listing.
# BUILD names the build folder (default build/release).
set -euo pipefail

runs=${1:-10}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/release}
controller=$build/controller/TovController
tool=$build/tools/device/tovdevice
[[ -x $controller && -x $tool ]] || { echo "bench_controller: build $build first" >&2; exit 1; }

root=""
pid=""
# The controller runs under time(1): on any exit the run's controller is
# asked to close, then killed with its parent, before its root goes.
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    "$tool" post WM_NUV_CLOSE_MSG 0 0 >/dev/null 2>&1 || true
    for ((w = 0; w < 50; w++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    pkill -KILL -P "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  fi
  [[ -z $root ]] || rm -rf "$root"
}
trap cleanup EXIT
root=$(mktemp -d)
export TOV_DEVICE_ROOT=$root
TOVDEVICE=$tool "$here/scripts/provision_root.sh" "$root" 127.0.0.1 9 bench 00112233445566778899aabbccddeeff >/dev/null
# No link and no poll: start-up and idle only.
"$tool" reg set 'HKLM\SOFTWARE\Pellimar\Quorlin' AlwaysConnect dword 0
"$tool" reg set 'HKLM\SOFTWARE\Pellimar\Quorlin' PollingEnabled dword 0

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

starts=() seconds=() peaks=()
for ((i = 0; i < runs; i++)); do
  t0=$(now_ns)
  /usr/bin/time -v -o "$root/time.txt" "$controller" /BACKGROUND &
  pid=$!
  found=
  deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    # Not a pipe into grep -q: under pipefail the tool's SIGPIPE would hide a find.
    if [[ $("$tool" windows) == *TOVARINAPP* ]]; then found=1; break; fi
  done
  t1=$(now_ns)
  [[ -n $found ]] || { echo "bench_controller: no window" >&2; exit 1; }
  starts+=($(( (t1 - t0) / 1000 )))
  s0=$(now_ns)
  "$controller" /BACKGROUND
  s1=$(now_ns)
  seconds+=($(( (s1 - s0) / 1000 )))
  "$tool" post WM_NUV_CLOSE_MSG 0 0
  deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && { echo "bench_controller: the controller did not end" >&2; exit 1; }
  wait "$pid"
  pid=
  peaks+=($(awk -F': ' '/Maximum resident set size/ {print $2}' "$root/time.txt"))
done
/usr/bin/time -v -o "$root/tool.txt" "$tool" windows >/dev/null
tool_peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$root/tool.txt")

start_med=$(printf '%s\n' "${starts[@]}" | median)
second_med=$(printf '%s\n' "${seconds[@]}" | median)
peak_med=$(printf '%s\n' "${peaks[@]}" | median)
peak_max=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
echo "runs:                      $runs"
echo "start-up to window (us):   median $start_med   all: ${starts[*]}"
echo "second start, baseline (us): median $second_med   ratio $(awk -v a="$start_med" -v b="$second_med" 'BEGIN {printf "%.2f", a / b}')"
echo "peak RSS (KB):             median $peak_med   max $peak_max"
echo "tovdevice windows, baseline (KB): $tool_peak   ratio $(awk -v a="$peak_med" -v b="$tool_peak" 'BEGIN {printf "%.2f", a / b}')"
