#!/bin/bash
# Installs the Debian 12 packages needed to build, run and test the system,
# and only those that are missing. Works on a minimal Debian system too.
set -euo pipefail

packages=(
    g++ cmake make git iproute2                   # toolchain, ss and ip
    libcjson-dev libcurl4-openssl-dev             # JSON and HTTP
    libcpp-httplib-dev libsqlite3-dev libssl-dev  # the portal (QuorvelPortal)
    snmp snmpd snmptrapd                          # Net-SNMP tools
    libgtest-dev libgmock-dev                     # GoogleTest
    clang libclang-rt-14-dev                      # libFuzzer
    chromium                                      # the operator page's browser test
)
# Node.js drives the browser test; any recent one will do (this machine's
# image may bring its own), so Debian's is installed only when none is there.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser test, from the npm registry, at the
# version the lock file pins.
cd "$(dirname "$0")/../tests/browser"
if [ ! -d node_modules/playwright-core ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
