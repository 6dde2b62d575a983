#!/bin/sh
# Sets up, builds tachymark and the local test server, and runs one real test
# (latency, download, upload; human-readable output) against that server inside
# a private network namespace, so nothing leaves the machine. Arguments after
# the script's name go to tachymark (e.g. -p no, -u MB/s, -L).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside-namespace" ]; then
  sh "$root/scripts/setup.sh"
  build="$root/build-release"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DTACHYMARK_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" -j "$(nproc)" --target tachymark tachymark-test-server >/dev/null
  exec unshare -rn sh "$0" --inside-namespace "$build" "$@"
fi

# Inside the namespace: only loopback, and it starts down.
shift
build=$1
shift
ip link set lo up

work=$(mktemp -d /tmp/tachymark-demo-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/tests/tachymark-test-server" --time-limit 300 >"$work/port" &
server_pid=$!
tries=0
while [ ! -s "$work/port" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "demo: the test server did not start" >&2
    exit 1
  fi
  sleep 0.05
done
port=$(head -n 1 "$work/port")

# The built-in configuration service is out of reach here, so the program falls
# back on "settings.json" in its working directory, which names the test server.
cat >"$work/settings.json" <<EOF
{
  "suite": {
    "global": {"engine": {"testDurationSeconds": 5}},
    "testStage": {"latency": {"pingCount": 10}}
  },
  "servers": [
    {"id": 1, "host": "127.0.0.1:$port", "name": "Loopback", "sponsor": "Local test server",
     "country": "This machine"}
  ]
}
EOF
chmod 600 "$work/settings.json"

cd "$work"
status=0
HOME="$work" "$build/tachymark" -s 1 "$@" || status=$?
exit "$status"
