#!/usr/bin/env bash
# Runs a command beside a running adb daemon, as if a device were attached
# over TCP, for testing scripts that talk to a device through adb.
#
#   scripts/android/adb-device.sh [--abi ABI] [--sdk SDK] [--no-proc]
#                                 USERLAND COMMAND [ARGUMENT]...
#
# In namespaces of its own (unshare: network, mount and process IDs), with
# only loopback up:
#   - the device root on a fresh tmpfs (scripts/harness/device.py:
#     USERLAND's Android mksh as /system/bin/sh and toybox, /bin a link to
#     /system/bin, which adbd starts its shells through, /data/local/tmp the
#     shell user's, 2000:2000 and 0771, as on a device, and the properties
#     that its getprop answers: the ABI (default x86_64), the ABIs a device
#     of it lists, and the SDK level, default 33), entered by the harness's
#     launch, which gives it a /dev of its own and /proc of the namespace's
#     processes (--no-proc: none);
#   - adbd (ADBD, default build/adbd/adbd of scripts/android/adbd-build.sh),
#     a glibc program: the libraries it loads are bound read-only into the
#     root at their own paths, and it runs there as the shell user (uid and
#     gid 2000), listening on 127.0.0.1:ADBD_PORT (default 6520; 5555 to
#     5585 are refused, as the client would take those for an emulator's
#     too);
#   - Debian's adb server (adb nodaemon server), its home and log private,
#     then "adb connect 127.0.0.1:ADBD_PORT";
#   - COMMAND, outside the root, with ANDROID_SERIAL=127.0.0.1:ADBD_PORT.
# Then the server and adbd are ended by their process IDs, and whatever else
# is left in the namespace fails the run (and is ended with it).  Ends as
# COMMAND did; exits 3, saying why, where this machine cannot make the
# device (not root, no namespaces to be had), 1 where the daemon did not come
# up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# --- inside the namespaces ------------------------------------------------------
# bash adb-device.sh --inside WORK USERLAND ADBD ADB PORT ABI SDK PROC LIBRARIES LAUNCH COMMAND...
# (LIBRARIES: the files adbd loads, one a line)
if [ "${1:-}" = --inside ]; then
  work=$2 userland=$3 adbd=$4 adb=$5 port=$6 abi=$7 sdk=$8 proc=$9 libraries=${10} launch=${11}
  shift 11
  say() { echo "adb-device: $*" >&2; }
  # listening PORT: something here listens on TCP PORT (this namespace's
  # sockets, /proc/net/tcp and tcp6: local address ends in :PORT, state 0A)
  listening() {
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v hex="$hex" '$4 == "0A" && substr($2, length($2) - 4) == hex { found = 1 }
                       END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
  }
  # await WHAT PID PORT: waits until PID listens on PORT; fails where PID ends first
  # or 30 s pass (a loaded machine starts a program slowly, never that slowly)
  await() {
    local what=$1 pid=$2 port=$3 tries=300
    until listening "$port"; do
      kill -0 "$pid" 2>/dev/null || { say "$what ended before it listened on port $port"; return 1; }
      tries=$((tries - 1))
      [ "$tries" -gt 0 ] || { say "$what did not listen on port $port within 30 s"; return 1; }
      sleep 0.1
    done
  }
  pids=()
  ended=no
  end_all() {  # ends the server and adbd by their IDs, then fails on anything left
    [ "$ended" = no ] || return 0
    ended=yes
    local pid left=() state
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # This shell is the namespace's first process: what remains (not yet
    # reaped, zombies aside) was left behind by the command or the daemon.
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [ "$pid" != $$ ] || continue
      read -r state < "/proc/$pid/stat" 2>/dev/null || continue
      state=${state##*) }
      [ "${state%% *}" = Z ] || left+=("$pid")
    done
    [ ${#left[@]} -eq 0 ] && return 0
    for pid in "${left[@]}"; do
      say "left behind: process $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
      kill -KILL "$pid" 2>/dev/null || true
    done
    return 1
  }
  trap 'end_all || true' EXIT

  ip link set lo up
  mount -t tmpfs -o mode=0755 adb-device "$work"
  device=$work/root host=$work/host
  mkdir -p "$device" "$host"
  /usr/bin/python3 "$here/../harness" device-root "$device" "$userland" "$abi" "$sdk"
  [ "$proc" = yes ] || rmdir "$device/proc"
  # adbd's glibc libraries, read-only at the paths it loads them from.
  while read -r library; do
    mkdir -p "$device$(dirname "$library")"
    touch "$device$library"
    mount --bind -o ro "$library" "$device$library"
  done <<< "$libraries"
  cp "$adbd" "$device/system/bin/adbd"

  "$launch" --root "$device" --user 2000:2000 --cwd / --clear-env --env PATH=/system/bin \
    --env ADBD_PORT="$port" --out "$host/adbd.log" --err "$host/adbd.log" -- /system/bin/adbd &
  pids+=($!)
  await adbd "${pids[-1]}" "$port" || { cat "$host/adbd.log" >&2; exit 1; }
  HOME=$host ANDROID_ADB_LOG_PATH=$host/adb-server.log "$adb" nodaemon server > "$host/server.log" 2>&1 &
  pids+=($!)
  await "the adb server" "${pids[-1]}" 5037 || { cat "$host/server.log" >&2; exit 1; }
  serial=127.0.0.1:$port
  connected=$("$adb" connect "$serial" 2>&1) || true
  [[ "$connected" == "connected to $serial"* ]] ||
    { say "adb connect $serial: $connected"; cat "$host/adbd.log" >&2; exit 1; }
  timeout 30 "$adb" -s "$serial" wait-for-device ||
    { say "$serial did not come online within 30 s"; cat "$host/adbd.log" "$host/server.log" >&2; exit 1; }
  say "adbd (process ${pids[0]}) at $serial, the adb server process ${pids[1]}"
  status=0
  ANDROID_SERIAL=$serial "$@" || status=$?
  end_all || { [ "$status" -ne 0 ] || status=1; }
  exit "$status"
fi

usage="usage: $0 [--abi ABI] [--sdk SDK] [--no-proc] USERLAND COMMAND [ARGUMENT]..."
root=$(cd "$here/../.." && pwd)
abi=x86_64 sdk=33 proc=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --abi) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; abi=$2; shift 2 ;;
    --sdk) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; sdk=$2; shift 2 ;;
    --no-proc) proc=no; shift ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
userland=$(cd "$1" && pwd)
shift
port=${ADBD_PORT:-6520}
adbd=${ADBD:-$root/build/adbd/adbd}
adb=/usr/bin/adb
fail() {
  echo "adb-device: $*" >&2
  exit 1
}
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -lt 65536 ] ||
  { echo "adb-device: ADBD_PORT=$port is no TCP port" >&2; exit 2; }
if [ "$port" -ge 5555 ] && [ "$port" -le 5585 ]; then
  echo "adb-device: ADBD_PORT=$port: the adb server also attaches 5555 to 5585 as emulators" >&2
  exit 2
fi
[ -x "$adbd" ] || fail "no adbd at $adbd (scripts/android/adbd-build.sh builds it)"
[ -x "$adb" ] || fail "no adb client at $adb (Debian's adb)"
[ -x "$userland/mksh" ] || fail "no Android mksh in $userland (scripts/android/userland-build.sh)"
if [ "$(id -u)" != 0 ]; then
  echo "adb-device: needs root (namespaces, mounts and chroot): not made"
  exit 3
fi
if ! unshare --net --mount --pid --fork --propagation private true 2>/dev/null; then
  echo "adb-device: no network, mount or PID namespace to be had here: not made"
  exit 3
fi

# Asked here, outside the namespaces, where the package audit of
# scripts/test-all.sh sees what they open: the client's version, and the
# libraries adbd loads.
client=$("$adb" version | sed -n 1p) || fail "$adb version failed"
libraries=$(ldd "$adbd" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
[ -n "$libraries" ] || fail "ldd names no library of $adbd"
echo "adb-device: the client is Debian's $client" >&2
launch=$(/usr/bin/python3 "$root/scripts/harness" tool launch x86_64) || fail "the harness's launch did not build"
work=$(mktemp -d "${TMPDIR:-/tmp}/adb-device.XXXXXX")
trap 'rmdir "$work"' EXIT
status=0
# --mount-proc gives the namespace a /proc of its own processes: the
# leftovers are looked for there.
unshare --net --mount --pid --fork --mount-proc --propagation private -- \
  bash "$here/adb-device.sh" --inside "$work" "$userland" "$adbd" "$adb" "$port" \
  "$abi" "$sdk" "$proc" "$libraries" "$launch" "$@" || status=$?
exit "$status"
