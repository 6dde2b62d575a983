#!/bin/sh
# Sets up, builds tachymark and the local test server, and runs one real test
# (latency, download, upload; human-readable output) against that server inside
# a private network namespace, so nothing leaves the machine. Arguments after
# the script's name go to tachymark (e.g. -p no, -u MB/s, -L). TACHYMARK_JOBS
# sets how many compile jobs run at once (default: the number of cores).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside-namespace" ]; then
  echo "demo: installing the packages the build needs (scripts/setup.sh)"
  sh "$root/scripts/setup.sh"
  build="$root/build-release"
  mkdir -p "$build"
  echo "demo: configuring $build"
  # The test server is one of the tests' programs.
  cmake -S "$root" -B "$build" -DTACHYMARK_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
  # The build's own progress lines show that it is working: on a fresh clone it
  # takes a minute or so.
  echo "demo: building tachymark and the test server"
  cmake --build "$build" -j "${TACHYMARK_JOBS:-$(nproc)}" --target tachymark tachymark-test-server
  echo "demo: running tachymark against the test server, in a private network namespace"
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
