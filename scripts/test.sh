#!/bin/sh
# Checks first that every include runs the way the README's Layout says
# (scripts/check-includes.py), then the formatting of the C++ files that changed
# since the last release.
# Builds tachymark twice (Release with warnings as errors; AddressSanitizer with
# UndefinedBehaviorSanitizer) and runs every test on both, and the loopback and
# paths benchmarks once each in their smoke modes on the first. Then builds the
# fuzz targets of tests/fuzz with clang and runs each for TACHYMARK_FUZZ_SECONDS
# (default 20) from its seed corpus; any finding fails the command. With
# TACHYMARK_TSAN=1 a further build runs every test under ThreadSanitizer, with
# the suppressions of tests/tsan-suppressions.txt (library frames only, each
# with its reason). TACHYMARK_JOBS sets how many compile and test jobs run at
# once (default: the number of cores).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TACHYMARK_JOBS:-$(nproc)}
status=0
# Tests that need a user namespace, python3 or openssl skip where one is
# missing; here, where all of them must be present, such a skip is a failure.
# A build machine that lacks them sets TACHYMARK_REQUIRE_PREREQUISITES=0.
TACHYMARK_REQUIRE_PREREQUISITES=${TACHYMARK_REQUIRE_PREREQUISITES:-1}
export TACHYMARK_REQUIRE_PREREQUISITES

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

# The C++ files that differ from the last release tag (v*), or all of them when
# there is none (or no git), must be laid out as the project's .clang-format
# says; the files that are not are listed.
check_format() (
  cd "$root"
  echo "==> format check (clang-format-14)"
  if ! command -v clang-format-14 >/dev/null 2>&1; then
    echo "clang-format-14 is not installed (sh scripts/setup.sh)"
    exit 1
  fi
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    tag=$(git describe --tags --abbrev=0 --match 'v*' 2>/dev/null || true)
    if [ -n "$tag" ]; then
      echo "files that differ from $tag"
      files=$( (git diff --name-only --diff-filter=d "$tag" -- '*.cpp' '*.h'
        git ls-files --others --exclude-standard -- '*.cpp' '*.h') | sort -u)
    else
      echo "no release tag: every file"
      files=$(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
    fi
  else
    files=$(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -type f -print)
  fi
  off=$(echo "$files" | while read -r file; do
    [ -z "$file" ] || clang-format-14 --dry-run -Werror "$file" >/dev/null 2>&1 || echo "  $file"
  done)
  if [ -n "$off" ]; then
    echo "not formatted (clang-format-14 -i FILE mends them):"
    echo "$off"
    exit 1
  fi
  echo "$(echo "$files" | grep -c .) files, all formatted"
)

echo "==> include order"
python3 "$root/scripts/check-includes.py" || status=1

check_format || status=1

mkdir -p "$root/build-release" "$root/build-asan"
if run_build release -DCMAKE_BUILD_TYPE=Release -DTACHYMARK_BUILD_BENCH=ON; then
  # The loopback benchmark, once and short, so that it keeps working; its
  # figures are not judged here.
  echo "==> benchmark smoke run"
  sh "$root/bench/run.sh" --smoke --build "$root/build-release" \
    --json "$root/build-release/loopback-benchmark.json" || status=1
  # One short emulated path (100 Mbit/s, 20 ms), likewise not judged.
  echo "==> paths benchmark smoke run"
  sh "$root/bench/run.sh" --paths --smoke --build "$root/build-release" \
    --json "$root/build-release/paths-benchmark.json" || status=1
else
  status=1
fi

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build asan -DCMAKE_BUILD_TYPE=Debug -DTACHYMARK_SANITIZE=address,undefined \
  -DTACHYMARK_BUILD_BENCH=OFF || status=1

# Each target starts from its checked-in seeds; what it finds new stays in
# build-fuzz/work/<target>/, a crashing input in its findings/ beside the log.
run_fuzz() {
  dir="$root/build-fuzz"
  seconds=${TACHYMARK_FUZZ_SECONDS:-20}
  echo "==> fuzz build"
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DTACHYMARK_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DTACHYMARK_BUILD_BENCH=OFF \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; return 1; }
  echo "==> fuzz runs ($seconds s each)"
  failed=0
  for target in "$dir"/fuzz/fuzz_*; do
    name=$(basename "$target")
    work="$dir/work/$name"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/findings"
    if ASAN_OPTIONS=quarantine_size_mb=64 "$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" \
      "$work/corpus" "$root/tests/fuzz/corpus/$name" >"$work/log" 2>&1; then
      echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/log"), no finding"
    else
      echo "$name: FINDING (input in $work/findings/)"
      grep -A30 -E '^==[0-9]+==|^SUMMARY|deadly signal|libFuzzer: ' "$work/log" | head -60
      failed=1
    fi
  done
  return "$failed"
}

run_fuzz || status=1

if [ "${TACHYMARK_TSAN:-0}" = 1 ]; then
  mkdir -p "$root/build-tsan"
  TSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/tsan-suppressions.txt" \
    run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTACHYMARK_SANITIZE=thread \
    -DTACHYMARK_BUILD_BENCH=OFF || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "==> FAILED"
else
  echo "==> all builds and tests passed"
fi
exit "$status"
