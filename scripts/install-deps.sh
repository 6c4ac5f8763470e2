#!/usr/bin/env bash
# Installs everything the daemon, its tools and its tests need on Debian 12 (run as root).
set -euo pipefail
packages=(
    build-essential cmake pkg-config qtbase5-dev libsystemd-dev
    rabbitmq-server openssl
    clang libclang-rt-14-dev libbenchmark-dev
    python3 procps iproute2 netcat-openbsd
    systemd dpkg-dev
    clang-format clang-tidy gcovr
    librabbitmq-dev  # rabbitmq-c: the reference client of the benchmarks only
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # The broker package tries to start its service; there is no init system here, and
    # our scripts start the broker themselves.
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    apt-get install -y --no-install-recommends "${missing[@]}"
    rm -f /usr/sbin/policy-rc.d
fi
