#!/bin/sh
# Installs every Debian package that building and testing tachymark needs, and
# the two throughput tools the benchmark runs beside it (iperf3, iperf); ping
# and iperf3 also validate the link emulator. Safe to run again: apt-get skips
# what is already installed.
set -eu

PACKAGES="
  g++ cmake make pkg-config
  libboost-dev libboost-filesystem-dev libboost-regex-dev
  libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 openssl iproute2 util-linux procps
  time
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
