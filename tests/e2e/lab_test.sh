#!/usr/bin/env bash
# The whole product in the lab: provisions a guest through the host's forwarded API, checks the
# host entry, the recorded route and the published HTTPS name (served by the node's real Caddy
# with a certificate from the lab's ACME authority), does the same on the second node, replays,
# refuses to deprovision the running guest, stops it in the inventory, deprovisions it and
# checks that every trace of it is gone. Then a cluster published as one entry, whose first API
# address is down: a guest published by hand and one by automatic mode keep their names, and
# nothing is written, when they migrate to another node.
# Usage: lab_test.sh BUILD_DIR        (exit 77: skipped)
set -euo pipefail
BUILD=$(cd "${1:?build directory}" && pwd)
REPO=$(cd "$(dirname "$0")/../.." && pwd)
LAB=$REPO/scripts/lab

if [ "$(id -u)" != 0 ] || ! unshare -m -n true 2>/dev/null; then
  echo "SKIP: needs root for the lab's private namespaces"
  exit 77
fi
[ -x "$BUILD/tolvin" ] || { echo "SKIP: $BUILD/tolvin not built"; exit 77; }

dir=$(mktemp -d)
cleanup() {
  "$LAB" --stop "$dir" >/dev/null 2>&1 || true
  if [ "${keep:-0}" = 1 ]; then echo "lab directory kept: $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
keep=1
# The stop after each change, as a node gets it by default; the lab's own default leaves it out.
LAB_CADDY_RESTART=always "$LAB" --build-dir "$BUILD" --background "$dir" >/dev/null
# shellcheck source=/dev/null
. "$dir/lab.env"

fails=0
check() {
  if [ "$2" == "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "     expected: $2"; echo "     actual:   $3"; fails=$((fails + 1))
  fi
}
api() {  # method path [body]: the plug-in's API through the host; prints the status, body in $dir/body
  local args=(-s -m 120 -o "$dir/body" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $LAB_USER_TOKEN")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' -d "$3")
  curl "${args[@]}" "${LAB_URL%/}/plugins/tolvin$2"
}
inside() { "$LAB" --exec "$dir" "$@"; }

for _ in $(seq 100); do
  [ "$(api GET /health)" = 200 ] && break
  sleep 0.1
done
check "plug-in healthy behind the host" '{"plugin":"tolvin","status":"ok","version":"1.0.0"}' "$(cat "$dir/body")"

# An unassembled service answers its API paths with the console page or 404.
probe=$(api POST /api/provision '{}')
if [ "$probe" != 400 ] || ! grep -q '"error"' "$dir/body"; then
  echo "SKIP: the plug-in does not serve /api/provision yet (status $probe)"
  keep=0
  exit 77
fi

# The lab is a sound deployment: its check finds nothing to fix (each node's srv0 listens on its
# own address on port 443, which is fine for caddy.listen ":443") but what the lab keeps broken on
# purpose: pve5, the first API address of the cluster, is down.
check "the deployment check is all ok but the cluster's dead address" "200 1" \
  "$(api GET /api/check) $(grep -o '"status":"[a-z]*"' "$dir/body" | grep -vc '"status":"ok"' || true)"
check "the one warning" 'cluster pve.api warn https://127.0.0.1:8010/api2/json: … (2 of 3 API addresses answer)' \
  "$(python3 -c 'import json, re, sys
for c in json.load(sys.stdin)["checks"]:
    if c["status"] != "ok":
        print(c["node"], c["check"], c["status"], re.sub(r"(?<=json: ).*(?= \()", "…", c["detail"]))' <"$dir/body")"

mac=BC:24:11:5E:7A:01
check "pending lists the guest" 1 "$(api GET /api/pending >/dev/null; grep -ci "$mac" "$dir/body")"
start=$(date +%s%N)
check "provision" 200 "$(api POST /api/provision "{\"mac\":\"$mac\",\"dnsOnly\":false}")"
echo "     provisioning took $((($(date +%s%N) - start) / 1000000)) ms"
check "provision message" '{"message":"Успех! web.pve1.lab.test -\u003e 127.0.1.7"}' "$(cat "$dir/body")"
check "host entry" "dhcp-host=$mac,127.0.1.7,web" "$(cat "$LAB_DNSMASQ_DIR/pve1x01.conf" 2>/dev/null)"
check "state" 200 "$(api GET /api/state)"
check "state records the route" 1 "$(grep -c '"domain":"web.pve1.lab.test","target_ip":"127.0.1.7","target_port":"8080","protocol":"http","route_id":"proxy-105-pve1","tls_id":"tls-105-pve1","node":"pve1"' "$dir/body")"
check "no longer pending" 0 "$(api GET /api/pending >/dev/null; grep -ci "$mac" "$dir/body" || true)"

# Names resolve through the lab's dnsmasq and the node's wildcard line, as on a real cluster.
caddy1=${LAB_CADDY_ADMIN#http://}
check "any name under pve1 resolves to pve1's Caddy" "${caddy1%:*}" \
  "$(inside getent hosts made-up.pve1.lab.test | awk 'NR == 1 {print $1}')"
check "no published name in the hosts file" 0 "$(inside grep -c 'lab\.test' /etc/hosts || true)"

served=""
for _ in $(seq 60); do
  served=$(inside curl -s -m 3 --cacert "$LAB_CA" https://web.pve1.lab.test/ || true)
  [ -n "$served" ] && break
  sleep 0.5
done
check "published name serves the upstream through Caddy" "<!doctype html><title>web01</title><h1>hello from web01</h1>" "$served"
issuer=$(inside bash -c "openssl s_client -connect 127.0.0.2:443 -servername web.pve1.lab.test -CAfile '$LAB_CA' -verify_return_error </dev/null 2>/dev/null | openssl x509 -noout -issuer -ext subjectAltName" || true)
check "certificate from the lab's ACME CA" 1 "$(echo "$issuer" | grep -c 'Tolvin internal ACME CA')"
check "certificate names the domain" 1 "$(echo "$issuer" | grep -c 'DNS:web.pve1.lab.test')"

# A guest of the second node: its own Proxmox VE API, its own Caddy.
mac2=BC:24:11:0A:41:7C
check "provision on pve2" 200 "$(api POST /api/provision "{\"mac\":\"$mac2\",\"dnsOnly\":false}")"
check "provision on pve2: message" '{"message":"Успех! blog.pve2.lab.test -\u003e 127.0.2.17"}' "$(cat "$dir/body")"
check "host entry of pve2's file" "dhcp-host=$mac2,127.0.2.17,blog" "$(cat "$LAB_DNSMASQ_DIR/pve2x02.conf" 2>/dev/null)"
served=""
for _ in $(seq 60); do
  served=$(inside curl -s -m 3 --cacert "$LAB_CA" https://blog.pve2.lab.test/ || true)
  [ -n "$served" ] && break
  sleep 0.5
done
check "pve2's name served by pve2's Caddy" "<!doctype html><title>blog</title><h1>hello from blog</h1>" "$served"
check "route only in pve2's Caddy" "404 200" \
  "$(inside curl -s -o /dev/null -w '%{http_code}' "$LAB_CADDY_ADMIN/id/proxy-115-pve2") $(inside curl -s -o /dev/null -w '%{http_code}' "$LAB_CADDY_ADMIN_PVE2/id/proxy-115-pve2")"
for _ in $(seq 50); do inside curl -sf -o /dev/null "$LAB_CADDY_ADMIN_PVE2/config/" && break; sleep 0.1; done

check "replay" 200 "$(api POST /api/replay)"
check "replay body" '{"ok":2,"errors":[]}' "$(cat "$dir/body")"
# The replay ends by stopping the node's Caddy; its supervision brings it back within a second,
# and a call made before that finds no admin API (nothing in Tolvin waits or retries).
caddy_back=no
for _ in $(seq 50); do
  inside curl -sf -o /dev/null "$LAB_CADDY_ADMIN/config/" && inside curl -sf -o /dev/null "$LAB_CADDY_ADMIN_PVE2/config/" &&
    { caddy_back=yes; break; }
  sleep 0.1
done
check "nodes' Caddy back after the replay's restarts" yes "$caddy_back"

check "deprovision of a running guest: 409" 409 "$(api POST /api/deprovision "{\"mac\":\"$mac\"}")"
"$LAB" --guest "$dir" 105 stopped
check "deprovision" 200 "$(api POST /api/deprovision "{\"mac\":\"$mac\"}")"
check "deprovision message" '{"message":"Успешно удалено из Dnsmasq и Caddy"}' "$(cat "$dir/body")"
check "host entry gone" "" "$(grep -i "$mac" "$LAB_DNSMASQ_DIR"/*.conf 2>/dev/null || true)"
check "state keeps only pve2's route" '200 1' "$(api GET /api/state) $(grep -o '"route_id"' "$dir/body" | wc -l)"
check "route gone from Caddy" 404 "$(inside curl -s -o /dev/null -w '%{http_code}' "$LAB_CADDY_ADMIN/id/proxy-105-pve1")"

# The cluster: one entry for pve3, pve4 and pve5 (down, first in pve_url), names under its key.
# shellcheck source=/dev/null
. "$dir/lab.settings"
answering=()
read -r -a members <<<"$LAB_CLUSTER_NODES"
for ((n = 0; n < ${#members[@]}; n += 3)); do
  [ "${members[$n + 2]}" = online ] && answering+=("${members[$n + 1]}")
done
listed_on() {  # VMID: the node each answering API address of the cluster lists the guest on
  local port where=()
  for port in "${answering[@]}"; do
    where+=("$(inside curl -s -m 10 --cacert "$dir/pve/ca.crt" -H "Authorization: PVEAPIToken=$LAB_PVE_TOKEN_ID=$LAB_PVE_SECRET" \
      "https://127.0.0.1:$port/api2/json/cluster/resources" | grep -o "\"vmid\":$1,\"node\":\"[a-z0-9]*\"" | cut -d'"' -f6)")
  done
  echo "${where[*]}"
}
serves() {  # name: its page once Caddy serves it with a certificate
  local out=""
  for _ in $(seq 60); do
    out=$(inside curl -s -m 3 --cacert "$LAB_CA" "https://$1/" || true)
    [ -n "$out" ] && break
    sleep 0.5
  done
  echo "$out"
}
cluster_caddy() { inside curl -sf -m 10 "$LAB_CADDY_ADMIN_CLUSTER/$1"; }
# Tolvin reads a Caddy with GETs; Caddy logs every admin request it receives.
caddy_writes() { grep -c '"logger":"admin.api","msg":"received request","method":"\(POST\|PUT\|PATCH\|DELETE\)"' "$dir/logs/caddy-cluster.log" || true; }

mac3=BC:24:11:C1:11:05
check "provision on the cluster" 200 "$(api POST /api/provision "{\"mac\":\"$mac3\",\"dnsOnly\":false}")"
check "cluster: named by the entry, address in its /22" '{"message":"Успех! shop.cluster.lab.test -\u003e 127.0.4.105"}' "$(cat "$dir/body")"
check "cluster: host file by the entry's key" "dhcp-host=$mac3,127.0.4.105,shop" "$(cat "$LAB_DNSMASQ_DIR/clusterx04.conf" 2>/dev/null)"
check "cluster: the dead address cost one failure, the next one answered since" \
  '1 node=cluster url=https://127.0.0.1:8010/api2/json' \
  "$(grep -c 'msg="proxmox address failed"' "$dir/logs/quensel.log") $(grep 'msg="proxmox address failed"' "$dir/logs/quensel.log" | grep -o 'node=[^ ]* url=[^ ]*')"
check "cluster: shop served by the cluster's Caddy" "<!doctype html><title>shop</title><h1>hello from shop</h1>" "$(serves shop.cluster.lab.test)"

# Automatic mode publishes a guest of the other node once it carries the opt-in tag.
"$LAB" --tags "$dir" 1300 'port-8080;publish'
check "cluster: wiki published by automatic mode" "<!doctype html><title>wiki</title><h1>hello from wiki</h1>" "$(serves wiki.cluster.lab.test)"
# Passes never overlap: this one starts after the pass that published wiki, stop included.
check "cluster: a pass after the publication" 200 "$(api POST /api/auto/run)"
check "cluster: it changes neither guest" 0 "$(grep -Eo '"vmid":(1105|1300),' "$dir/body" | wc -l)"
caddy_back=no
for _ in $(seq 100); do cluster_caddy id/proxy-1300-cluster >/dev/null && { caddy_back=yes; break; }; sleep 0.1; done
check "cluster: its Caddy holds wiki's route" yes "$caddy_back"
check "both API addresses list the guests where they run" "pve3 pve3 pve4 pve4" "$(listed_on 1105) $(listed_on 1300)"

before=$(cluster_caddy config/)
writes=$(caddy_writes)
check "the cluster's Caddy logged the publications' writes" yes "$([ "$writes" -gt 0 ] && echo yes)"
hosts=$(cat "$LAB_DNSMASQ_DIR"/clusterx*.conf)
"$LAB" --move "$dir" 1105 pve4
"$LAB" --move "$dir" 1300 pve3
check "both API addresses list the guests on their new nodes" "pve4 pve4 pve3 pve3" "$(listed_on 1105) $(listed_on 1300)"
check "plan after the migrations" 200 "$(api GET /api/plan)"
check "the plan has nothing for the migrated guests" 0 "$(grep -Eo '"vmid":(1105|1300),' "$dir/body" | wc -l)"
check "the next pass" 200 "$(api POST /api/auto/run)"
check "the next pass changes neither" 0 "$(grep -Eo '"vmid":(1105|1300),' "$dir/body" | wc -l)"
check "no write to the cluster's Caddy" "$writes" "$(caddy_writes)"
check "the cluster's Caddy configuration unchanged, byte for byte" yes \
  "$([ -n "$before" ] && [ "$before" = "$(cluster_caddy config/)" ] && echo yes)"
check "host entries unchanged" "$hosts" "$(cat "$LAB_DNSMASQ_DIR"/clusterx*.conf)"
check "shop still served after its migration" "<!doctype html><title>shop</title><h1>hello from shop</h1>" "$(serves shop.cluster.lab.test)"
check "wiki still served after its migration" "<!doctype html><title>wiki</title><h1>hello from wiki</h1>" "$(serves wiki.cluster.lab.test)"

echo
if [ "$fails" -gt 0 ]; then
  echo "$fails check(s) failed; logs in $dir/logs"
  tail -n 30 "$dir/logs/quensel.log"
  exit 1
fi
keep=0
echo "all checks passed"
