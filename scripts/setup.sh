#!/bin/sh
# Installs the Debian packages that building and testing tachymark use, and the
# two throughput tools the benchmark runs beside it (iperf3, iperf); ping and
# iperf3 also validate the link emulator. Nothing more. Safe to run again:
# apt-get skips what is already installed.
set -eu

# The build: compiler, CMake with make, Boost, libcurl. The tests: GoogleTest,
# OpenSSL's library (the cipher and digest tests compare with it), python3 and
# the openssl command (the HTTP test server and its CA), iproute2 and
# util-linux (ip and unshare for the private network namespaces). The fuzz
# targets: clang with its libFuzzer runtime. The test command's format check:
# clang-format-14.
PACKAGES="
  g++ cmake make
  libboost-dev libboost-filesystem-dev libboost-regex-dev
  libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev clang-format-14
  python3 openssl iproute2 util-linux
  iperf3 iperf iputils-ping
"

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
