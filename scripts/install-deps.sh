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
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
