#!/bin/sh
# Builds tachymark twice (Release with warnings as errors; AddressSanitizer with
# UndefinedBehaviorSanitizer) and runs every test on both, and the loopback
# benchmark once in its smoke mode on the first. With TACHYMARK_TSAN=1 a third build runs the
# threaded tests under ThreadSanitizer.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0

run_build() {
  name=$1
  shift
  dir="$root/build-$name"
  echo "==> $name build"
  cmake -S "$root" -B "$dir" -DTACHYMARK_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
  echo "==> $name tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 ${CTEST_ARGS:-})
}

mkdir -p "$root/build-release" "$root/build-asan"
if run_build release -DCMAKE_BUILD_TYPE=Release; then
  # The loopback benchmark, once and short, so that it keeps working; its
  # figures are not judged here.
  echo "==> benchmark smoke run"
  sh "$root/bench/run.sh" --smoke --build "$root/build-release" \
    --json "$root/build-release/loopback-benchmark.json" || status=1
else
  status=1
fi

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build asan -DCMAKE_BUILD_TYPE=Debug -DTACHYMARK_SANITIZE=address,undefined \
  -DTACHYMARK_BUILD_BENCH=OFF || status=1

if [ "${TACHYMARK_TSAN:-0}" = 1 ]; then
  mkdir -p "$root/build-tsan"
  TSAN_OPTIONS=halt_on_error=1 CTEST_ARGS="-L platform|engine" \
    run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTACHYMARK_SANITIZE=thread \
    -DTACHYMARK_BUILD_BENCH=OFF || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "==> FAILED"
else
  echo "==> all builds and tests passed"
fi
exit "$status"
