#!/bin/bash
# Builds every program and shows the trap road working on this machine:
# QuorvelBuscaTrap is started in a fresh site directory against a free local
# UDP port, a real SNMPv3 power-failure trap is sent to it with snmptrap, as
# the UPS agent sends it, and the flag file SHUTDOWN appears. Everything it
# starts is ended before it returns; no traffic leaves 127.0.0.1.
# Run as root: the trap listener runs only for an administrator.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (the trap listener refuses other users)" >&2
    exit 1
fi
bash scripts/install-deps.sh
build="$root/$(bash scripts/build.sh | tail -n 1)"

# A port on which nothing listens, by the launcher's own rule: no endpoint
# line may hold a colon followed by its digits.
port=16200
while ss -tuan | grep -q ":$port"; do
    port=$((port + 1))
done

site="$(mktemp -d /tmp/quorvel-demo-XXXXXX)"
user=zpka
pass=demo-pass-phrase
mac=00C0B7A1B2C3
cat > "$site/ConfigConcentrator.json" <<JSON
{"chave_acesso": "","ip_computador": "","porta_concentrator": 0,"ip_zpka": "","comunidade_snmp_agente": "gondrak","comunidade_snmp_trap": "tervix","porta_snmp_agente": 161,"porta_snmp_trap": $port,"usuario_snmp":"$user","senha_snmp":"$pass","mac_address":"$mac","snmp_configurado": false,"numero_serie":""}
JSON
chmod 600 "$site/ConfigConcentrator.json"
# Net-SNMP keeps its persistent files with the demo, not in /var/lib/snmp.
export SNMP_PERSISTENT_DIR="$site/snmp-persist"

echo "== site directory: $site"
echo "== starting QuorvelBuscaTrap on udp:$port"
cd "$site"
# setsid: the launcher leads a process group of its own, so that it and its
# trap daemon are ended together, by group, and nothing else is touched.
setsid "$build/bin/QuorvelBuscaTrap" >"$site/daemon.out" 2>&1 &
launcher=$!
stop() { kill -TERM -- "-$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true; }
trap stop EXIT

echo "== sending the UPS power-failure trap (1.3.6.1.4.1.5102.1.2.47) with snmptrap"
for attempt in $(seq 1 40); do
    snmptrap -v3 -e "0x800013EE03$mac" -u "$user" -a MD5 -A "$pass" -l authNoPriv \
        "127.0.0.1:$port" '' 1.3.6.1.4.1.5102.1.2.47
    for wait in 1 2 3 4 5; do
        [ -e SHUTDOWN ] && break 2
        sleep 0.1
    done
done

echo "== BuscaTrap.log"
cat BuscaTrap.log
if [ -e SHUTDOWN ]; then
    echo "== OK: the flag file $site/SHUTDOWN appeared (size $(stat -c %s SHUTDOWN) bytes)"
    echo "   The concentrator's shutdown watcher reacts to this file."
else
    echo "== FAILED: no SHUTDOWN flag file; daemon output:" >&2
    cat "$site/daemon.out" >&2
    exit 1
fi
