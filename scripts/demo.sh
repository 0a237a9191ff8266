#!/bin/bash
# The main job on this machine: installs what is missing, builds every
# program, and brings up a whole site with the site harness (the portal, a
# real snmpd as the UPS, the trap listener, the fetcher, the concentrator and
# three client agents, each in a network namespace of its own when the
# machine allows it, else one on 127.0.0.1). It walks the site through
# registration, presence, a power failure with an autonomy wait and the
# shutdown of every computer, prints a timeline from the programs' logs, and
# ends everything it started. The computers' shutdown commands are recorded
# by a stub, never run; no traffic leaves this machine.
# Run as root: the trap listener and the namespaces need it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (the trap listener and the network namespaces need it)" >&2
    exit 1
fi
bash scripts/install-deps.sh
build="$(bash scripts/build.sh | tail -n 1)"
exec "$build/tests/site_demo"
