#!/usr/bin/env bash
# The lab's stand-ins on their own: the host's API (key check, host-entry files, dnsmasq check,
# plug-in supervision and forwarding) and the Proxmox VE API (token check, inventory answers).
# Runs in a private network namespace, so its fixed loopback ports collide with nothing.
# Usage: standins_test.sh TOOLS_DIR
set -euo pipefail
TOOLS=$(cd "${1:?tools directory}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -z "${STANDINS_IN_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "SKIP: needs root for a private network namespace"
    exit 77
  fi
  STANDINS_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fails=0
check() {  # name expected actual
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "     expected: $2"
    echo "     actual:   $3"
    fails=$((fails + 1))
  fi
}
wait_for() { for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

# ---------------------------------------------------------------- host (Quensel) stand-in
mkdir -p "$work/dnsmasq.d"
cat >"$work/leases" <<'LEASES'
1797310000 bc:24:11:5e:7a:01 192.168.77.50 web01 01:bc:24:11:5e:7a:01
1797310000 52:54:00:12:34:56 192.168.77.99 * *
duid 00:01:00:01:2c:5e:7a:01:bc:24:11:5e:7a:01
LEASES
CONFIG_PATH=/some/config.json "$TOOLS/quensel-standin" --listen 127.0.0.1:8080 --front-socket "$work/front.sock" \
  --dnsmasq-dir "$work/dnsmasq.d" --leases "$work/leases" --plugin-socket "$work/plugin.sock" \
  --key-file "$work/key" --token-file "$work/token" --plugin "$HERE/fake_plugin.py" >"$work/quensel.log" 2>&1 &
pids+=($!)
wait_for test -S "$work/front.sock"
key=$(cat "$work/key")
token=$(cat "$work/token")
Q=http://127.0.0.1:8080
D=$work/dnsmasq.d
req() { curl -s -o "$work/body" -w '%{http_code}' "$@"; }
body() { cat "$work/body"; }

check "no key: 401" 401 "$(req $Q/leases)"
check "no key: error body" '{"error":"invalid API key"}' "$(body)"
check "wrong key: 401" 401 "$(req -H 'X-API-Key: nope' $Q/hosts)"
check "leases" 200 "$(req -H "X-API-Key: $key" $Q/leases)"
check "leases body" '[{"ip":"192.168.77.50","mac":"bc:24:11:5e:7a:01","hostname":"web01"},{"ip":"192.168.77.99","mac":"52:54:00:12:34:56","hostname":""}]' "$(body)"
check "leases under /api" 200 "$(req -H "X-API-Key: $key" $Q/api/leases)"
check "hosts empty" '200 []' "$(req -H "X-API-Key: $key" $Q/hosts) $(body)"

add() { req -H "X-API-Key: $key" -H 'Content-Type: application/json' -d "$1" $Q/hosts; }
check "add host" 200 "$(add "{\"file\":\"$D/pve1x01.conf\",\"hostname\":\"web01\",\"ip\":\"127.0.1.7\",\"mac\":\"BC:24:11:5E:7A:01\"}")"
check "host line" "dhcp-host=BC:24:11:5E:7A:01,127.0.1.7,web01" "$(cat "$D/pve1x01.conf")"
check "add second host" 200 "$(add "{\"file\":\"$D/pve1x01.conf\",\"hostname\":\"gitea\",\"ip\":\"127.0.1.12\",\"mac\":\"BC:24:11:2D:8B:7D\"}")"
check "same MAC replaces its line" 200 "$(add "{\"file\":\"$D/pve1x01.conf\",\"hostname\":\"web\",\"ip\":\"127.0.1.8\",\"mac\":\"bc:24:11:5e:7a:01\"}")"
check "file after replace" "dhcp-host=BC:24:11:2D:8B:7D,127.0.1.12,gitea
dhcp-host=bc:24:11:5e:7a:01,127.0.1.8,web" "$(cat "$D/pve1x01.conf")"
check "caddy file" 200 "$(add "{\"file\":\"$D/caddy.conf\",\"hostname\":\"caddy-pve1\",\"ip\":\"127.0.1.22\",\"mac\":\"BC:24:11:63:88:F1\"}")"
check "outside the directory: 400" 400 "$(add '{"file":"/etc/dnsmasq.d/x.conf","hostname":"a","ip":"127.0.1.9","mac":"BC:24:11:00:00:01"}')"
check "traversal: 400" 400 "$(add "{\"file\":\"$D/../x.conf\",\"hostname\":\"a\",\"ip\":\"127.0.1.9\",\"mac\":\"BC:24:11:00:00:01\"}")"
check "relative path: 400" 400 "$(add '{"file":"pve1x01.conf","hostname":"a","ip":"127.0.1.9","mac":"BC:24:11:00:00:01"}')"
check "not a .conf: 400" 400 "$(add "{\"file\":\"$D/pve1x01.txt\",\"hostname\":\"a\",\"ip\":\"127.0.1.9\",\"mac\":\"BC:24:11:00:00:01\"}")"
check "line break in the name: 400" 400 "$(add "{\"file\":\"$D/a.conf\",\"hostname\":\"a\\ndhcp-range=x\",\"ip\":\"127.0.1.9\",\"mac\":\"BC:24:11:00:00:01\"}")"
check "bad JSON: 400" 400 "$(add 'nope')"
check "nothing outside written" "caddy.conf pve1x01.conf" "$(ls "$D" | xargs)"
check "hosts" 200 "$(req -H "X-API-Key: $key" $Q/hosts)"
check "hosts body" "[{\"mac\":\"BC:24:11:63:88:F1\",\"ip\":\"127.0.1.22\",\"hostname\":\"caddy-pve1\",\"file\":\"$D/caddy.conf\"},{\"mac\":\"BC:24:11:2D:8B:7D\",\"ip\":\"127.0.1.12\",\"hostname\":\"gitea\",\"file\":\"$D/pve1x01.conf\"},{\"mac\":\"bc:24:11:5e:7a:01\",\"ip\":\"127.0.1.8\",\"hostname\":\"web\",\"file\":\"$D/pve1x01.conf\"}]" "$(body)"

check "reload: dnsmasq --test passes" 200 "$(req -X POST -H "X-API-Key: $key" $Q/reload)"
echo 'dhcp-host=zz:zz,127.0.1.9,bad' >"$D/broken.conf"
check "reload: dnsmasq --test fails: 500" 500 "$(req -X POST -H "X-API-Key: $key" $Q/reload)"
check "reload: dnsmasq's output" 1 "$(grep -c 'broken.conf' "$work/body")"
rm "$D/broken.conf"

file_q=$(printf '%s' "$D/pve1x01.conf" | sed 's|/|%2F|g')
check "delete" 200 "$(req -X DELETE -H "X-API-Key: $key" "$Q/hosts/BC:24:11:2D:8B:7D?file=$file_q")"
check "file after delete" "dhcp-host=bc:24:11:5e:7a:01,127.0.1.8,web" "$(cat "$D/pve1x01.conf")"
check "delete again: 404" 404 "$(req -X DELETE -H "X-API-Key: $key" "$Q/hosts/BC:24:11:2D:8B:7D?file=$file_q")"
check "delete outside: 400" 400 "$(req -X DELETE -H "X-API-Key: $key" "$Q/hosts/BC:24:11:2D:8B:7D?file=%2Fetc%2Fhosts")"

check "plug-in without token: 401" 401 "$(req $Q/plugins/tolvin/api/state)"
check "plug-in with a wrong token: 401" 401 "$(req -H 'Authorization: Bearer nope' $Q/plugins/tolvin/api/state)"
wait_for test -S "$work/plugin.sock"
check "plug-in forwarded" 200 "$(req -H "Authorization: Bearer $token" -d '{"mac":"x"}' "$Q/plugins/tolvin/api/provision?x=1")"
check "prefix removed, body and environment passed" \
  '{"method": "POST", "path": "/api/provision?x=1", "body": "{\"mac\":\"x\"}", "key_set": true, "config_path": "/some/config.json", "cookie": ""}' "$(body)"
check "cookie of the host page also admits" 200 "$(req -H "Cookie: a=b; quensel_token=$token" "$Q/plugins/tolvin")"
check "the bare prefix is the plug-in's /" '"path": "/"' "$(grep -o '"path": "[^"]*"' "$work/body")"
check "redirects stay under the prefix" "/plugins/tolvin/clean" \
  "$(curl -s -o /dev/null -w '%{redirect_url}' -H "Authorization: Bearer $token" $Q/plugins/tolvin/redirect | sed 's|^http://[^/]*||')"
check "host page" 200 "$(req $Q/)"
check "host page frames the plug-in" 1 "$(grep -c 'frame.src = "/plugins/tolvin/"' "$work/body")"
check "front socket serves the same" 200 "$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$work/front.sock" http://lab/)"

plugin_pid=$(pgrep -P "${pids[0]}" | head -1)
kill -KILL "$plugin_pid"
wait_for curl -sf -H "Authorization: Bearer $token" "$Q/plugins/tolvin/health"
check "plug-in restarted after it died" 200 "$(req -H "Authorization: Bearer $token" "$Q/plugins/tolvin/health")"
kill -TERM "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
check "host stops its plug-in" "" "$(pgrep -f "$HERE/fake_plugin.py" | xargs)"

# ---------------------------------------------------------------- Proxmox VE stand-in
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=test CA" \
    -keyout ca.key -out ca.crt -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=pve" -keyout pve.key -out pve.csr
  printf 'subjectAltName=IP:127.0.0.1\n' >ext
  openssl x509 -req -in pve.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out pve.crt -extfile ext
) >/dev/null 2>&1
cat >"$work/inventory.json" <<'INV'
{"nodes":[{"node":"pve1","status":"online"},{"node":"pve3","status":"offline"}],
 "guests":[
  {"vmid":110,"node":"pve1","type":"qemu","status":"running","config":{"memory":"4096","name":"gitea","net0":"virtio=BC:24:11:2D:8B:7D,bridge=vmbr0,firewall=1","tags":"port-3000"}},
  {"vmid":105,"node":"pve1","type":"lxc","status":"running","config":{"hostname":"web01","memory":1024,"net0":"name=eth0,bridge=vmbr0,firewall=1,hwaddr=BC:24:11:5E:7A:01,ip=dhcp,type=veth","tags":"name-web;port-8080;proto-http"}},
  {"vmid":130,"node":"pve3","type":"qemu","status":"unknown","config":{"tags":"port-443;proto-https"}}
 ]}
INV
"$TOOLS/pve-standin" --listen 127.0.0.1:8006 --cert "$work/pve.crt" --key "$work/pve.key" --inventory "$work/inventory.json" \
  --token 'tolvin@pve!lab=0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77' --auth-delay-ms 200 >"$work/pve.log" 2>&1 &
pids+=($!)
P=https://127.0.0.1:8006/api2/json
good='Authorization: PVEAPIToken=tolvin@pve!lab=0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77'
wait_for curl -sf --cacert "$work/ca.crt" -H "$good" $P/cluster/resources
pve() { curl -s --cacert "$work/ca.crt" -D "$work/head" -o "$work/body" -w '%{http_code}' "$@"; }
status_line() { head -1 "$work/head" | tr -d '\r'; }

check "bad secret: 401" 401 "$(pve -H 'Authorization: PVEAPIToken=tolvin@pve!lab=wrong' $P/cluster/resources)"
check "bad secret: status line" "HTTP/1.1 401 Authentication failed!" "$(status_line)"
check "bad secret: empty body" "" "$(body)"
check "bad secret: no Content-Length" 0 "$(grep -ci '^content-length' "$work/head" || true)"
check "unknown token: 401" 401 "$(pve -H 'Authorization: PVEAPIToken=root@pam!other=0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77' $P/cluster/resources)"
check "no header: No ticket" "HTTP/1.1 401 No ticket" "$(pve $P/cluster/resources >/dev/null; status_line)"
check "token with a blank instead of =" 200 "$(pve -H 'Authorization: PVEAPIToken tolvin@pve!lab=0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77' $P/cluster/resources)"
check "resources" 200 "$(pve -H "$good" $P/cluster/resources)"
check "resources: guests sorted by VMID text, then nodes" "lxc/105 qemu/110 qemu/130 node/pve1 node/pve3 storage/pve1/local storage/pve3/local" \
  "$(grep -o '"id":"[^"]*"' "$work/body" | cut -d'"' -f4 | xargs)"
check "resources: vmid is a number, tags listed" 1 "$(grep -c '"id":"lxc/105","vmid":105,"node":"pve1","type":"lxc","status":"running","name":"web01",.*"tags":"name-web;port-8080;proto-http"' "$work/body")"
check "resources: unknown guest has no name" 0 "$(grep -o '{"id":"qemu/130"[^}]*}' "$work/body" | grep -c '"name"' || true)"
check "resources: content type" "application/json;charset=UTF-8" "$(grep -i '^content-type' "$work/head" | cut -d' ' -f2 | tr -d '\r')"
check "lxc config" 200 "$(pve -H "$good" $P/nodes/pve1/lxc/105/config)"
check "lxc config: net0 and tags" 1 "$(grep -c '"net0":"name=eth0,bridge=vmbr0,firewall=1,hwaddr=BC:24:11:5E:7A:01,ip=dhcp,type=veth","tags":"name-web;port-8080;proto-http","digest":"[0-9a-f]\{40\}"' "$work/body")"
check "qemu config" 200 "$(pve -H "$good" $P/nodes/pve1/qemu/110/config)"
check "qemu config: memory stays text" 1 "$(grep -c '"memory":"4096"' "$work/body")"
check "wrong type: 500" 500 "$(pve -H "$good" $P/nodes/pve1/qemu/105/config)"
check "wrong type: message" '{"data":null,"message":"Configuration file '"'"'nodes/pve1/qemu-server/105.conf'"'"' does not exist\n"}' "$(body)"
check "offline node: 595" 595 "$(pve -H "$good" $P/nodes/pve3/qemu/130/config)"
check "bad VMID: 400" 400 "$(pve -H "$good" $P/nodes/pve1/lxc/95/config)"
check "empty type: 501" 501 "$(pve -H "$good" $P/nodes/pve1//110/config)"
sed -i 's/"vmid":105,"node":"pve1","type":"lxc","status":"running"/"vmid":105,"node":"pve1","type":"lxc","status":"stopped"/' "$work/inventory.json"
pve -H "$good" $P/cluster/resources >/dev/null
check "inventory re-read on every request" 1 "$(grep -c '"id":"lxc/105","vmid":105,"node":"pve1","type":"lxc","status":"stopped"' "$work/body")"

echo
if [ "$fails" -gt 0 ]; then
  echo "$fails check(s) failed"
  echo "--- quensel log"; tail -n 20 "$work/quensel.log"
  exit 1
fi
echo "all checks passed"
