#!/bin/sh
# Runs the whole test suite of one build many times in a row, as many tests at
# once as there are cores, inside a private network namespace with only
# loopback up, to find tests that fail only now and then. With --load, as many
# busy loops as there are cores run beside it the whole time.
#
#   sh scripts/repeat-tests.sh [--load] [RUNS] [BUILD DIR]   (defaults: 20, build-release)
#
# Every run goes to the end; the failed tests of each run are listed as they
# happen (their output is in LOGDIR/run-N.log) and counted at the end. The status
# is 1 when any run failed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
load=0
if [ "${1:-}" = "--load" ]; then
  load=1
  shift
fi
runs=${1:-20}
dir=$(cd "${2:-$root/build-release}" && pwd)
jobs=$(nproc)
logs=$(mktemp -d /tmp/tachymark-repeat-XXXXXX)

[ -f "$dir/CTestTestfile.cmake" ] || { echo "no build in $dir (build it first)" >&2; exit 2; }

busy=""
if [ "$load" = 1 ]; then
  i=0
  while [ "$i" -lt "$jobs" ]; do
    sh -c 'while :; do :; done' &
    busy="$busy $!"
    i=$((i + 1))
  done
fi
trap '[ -z "$busy" ] || kill $busy 2>/dev/null' EXIT INT TERM

failed=0
run=1
while [ "$run" -le "$runs" ]; do
  log="$logs/run-$run.log"
  start=$(date +%s)
  if (cd "$dir" && unshare -rn sh -c "ip link set lo up && ctest -j$jobs --timeout 300 \
      --output-on-failure" >"$log" 2>&1); then
    echo "run $run: passed ($(($(date +%s) - start)) s)"
  else
    failed=$((failed + 1))
    echo "run $run: FAILED ($(($(date +%s) - start)) s), see $log"
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true
  fi
  run=$((run + 1))
done

echo "$runs runs of $dir, $failed failed; logs in $logs"
[ "$failed" -eq 0 ]
