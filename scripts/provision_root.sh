#!/usr/bin/env bash
# Makes a device root ready for TovController: the built programs installed,
# a message store, and the product key of a provisioned device that keeps a
# connection to <host>:<port> up over a connected data link.
#
#   scripts/provision_root.sh <root> <host> <port> <user> <key-hex> [<device address> [<server address>]]
#
# <key-hex>: the 16-byte payload key as 32 hex digits (the test peer's --key).
# The device address (LocalAddress, default "device@hand") is the peer's
# --peer, the server address (EnterpriseAddress, default "server@peer") its
# --own, and <user> (DesktopAddress) its --user. TOVDEVICE names the device
# tool (default build/release/tools/device/tovdevice).
set -euo pipefail

if [[ $# -lt 5 || $# -gt 7 ]]; then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
root=$1 host=$2 port=$3 user=$4 key=$5
device=${6:-device@hand}
server=${7:-server@peer}
if [[ ! $key =~ ^[0-9a-fA-F]{32}$ ]]; then
  echo "provision_root: the key must be 32 hex digits" >&2
  exit 2
fi
if [[ ! $port =~ ^[0-9]+$ ]] || (( port < 1 || port > 65535 )); then
  echo "provision_root: bad port $port" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${TOVDEVICE:-$here/build/release/tools/device/tovdevice}

mkdir -p "$root"
dev() { "$tool" --root "$root" "$@"; }
dev install >/dev/null || true  # rows of test modules that were not built are refused
[[ -e $root/Windows/TovController.exe && -e $root/Windows/tovlang.dll ]] || {
  echo "provision_root: TovController or the language library is not built" >&2
  exit 1
}
dev mail init >/dev/null

k='HKLM\SOFTWARE\Pellimar\Quorlin'
dev reg set "$k" ServerIpAddress sz "$host"
dev reg set "$k" ServerPort dword "$port"
dev reg set "$k" DockingAddress sz "$host"
dev reg set "$k" DockingPort dword "$port"
dev reg set "$k" LocalAddress sz "$device"
dev reg set "$k" EnterpriseAddress sz "$server"
dev reg set "$k" DesktopAddress sz "$user"
dev reg set "$k" EncryptionKey binary "$key"
dev reg set "$k" DockedEncryptionKey binary "$key"
dev reg set "$k" SequenceNumber dword 0
dev reg set "$k" AlwaysConnect dword 1
dev reg set "$k" StartupDelay dword 1
dev connmgr status connected >/dev/null
echo "provisioned $root: device $device, server $server, user $user, $host:$port"
