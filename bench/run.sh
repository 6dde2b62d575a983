#!/bin/sh
# Builds tachymark, its test server and the benchmark (Release), then runs the
# loopback benchmark inside a private network namespace, so nothing leaves the
# machine. Arguments go to the benchmark: --smoke for the short run CI makes,
# --seconds S, --runs N, --pings N, --json FILE. With --build DIR it uses that
# build as it is and builds nothing. With --paths as the first argument it runs
# the paths benchmark instead: tachymark through the link emulator on emulated
# internet paths (--smoke, --only constant|steps, --seconds S, --json FILE,
# --build DIR, --keep, --no-stop-runs).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--inside-namespace" ]; then
  shift
  ip link set lo up
  exec "$@"
fi

benchmark=bench_loopback_benchmark
targets="tachymark tachymark-test-server bench_reference_client bench_loopback_benchmark"
if [ "${1:-}" = "--paths" ]; then
  shift
  benchmark=bench_paths_benchmark
  targets="tachymark tachymark-test-server tachymark-link-emulator bench_paths_benchmark"
fi

build=
for argument in "$@"; do
  if [ "${previous:-}" = "--build" ]; then build=$argument; fi
  previous=$argument
done

if [ -z "$build" ]; then
  build="$root/build-release"
  mkdir -p "$build"
  # The benchmark is off by default; this build turns it on.
  cmake -S "$root" -B "$build" -DTACHYMARK_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DTACHYMARK_BUILD_BENCH=ON >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
  # shellcheck disable=SC2086
  cmake --build "$build" -j "${TACHYMARK_JOBS:-$(nproc)}" --target $targets >/dev/null
  set -- --build "$build" "$@"
fi

exec unshare -rn sh "$0" --inside-namespace "$build/bench/$benchmark" "$@"
