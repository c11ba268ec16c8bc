#!/usr/bin/env bash
# Every file that docs/node-setup.md tells an operator to install, checked by the tool that will
# read it on the target machine: the systemd units and drop-ins by systemd-analyze, the Caddy
# JSON by caddy validate, the dnsmasq names by dnsmasq --test (and against the example
# configuration), the firewall table by nft, the example configurations by Tolvin itself.
# Usage: deploy_test.sh units|caddy|dnsmasq|nftables|config BUILD_DIR     (exit 77: skipped)
set -euo pipefail
part=${1:?part}
BUILD=${2:-}
REPO=$(cd "$(dirname "$0")/../.." && pwd)
DEPLOY=$REPO/deploy
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fails=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; [ $# -lt 2 ] || sed 's/^/     /' <<<"$2"; fails=$((fails + 1)); }
skip() { echo "SKIP: $1"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed (${2:-scripts/setup installs it})"; }

# systemd-analyze verify exits 0 on unknown keys and bad values; only its silence means clean.
verify_unit() {  # label, unit path (drop-ins beside it in <unit>.d/)
  local out status=0
  out=$(cd "$work" && SYSTEMD_UNIT_PATH="$(dirname "$2"):" systemd-analyze verify "$2" 2>&1) || status=$?
  if [ "$status" = 0 ] && [ -z "$out" ]; then ok "$1"; else fail "$1 (status $status)" "$out"; fi
}

# The unit of the package the drop-in extends, with the drop-in beside it as in /etc/systemd/system.
unit_with_dropin() {  # unit file, drop-in file, target dir
  mkdir -p "$3/$(basename "$1").d"
  cp "$1" "$3/"
  cp "$2" "$3/$(basename "$1").d/"
  echo "$3/$(basename "$1")"
}

case $part in
  units)
    need systemd-analyze "part of systemd"
    mkdir -p "$work/acme"
    cp "$DEPLOY/caddy-acme.service" "$work/acme/"
    verify_unit "caddy-acme.service" "$work/acme/caddy-acme.service"

    debian_unit=
    for d in /lib/systemd/system /usr/lib/systemd/system; do
      [ -f "$d/caddy-api.service" ] && { debian_unit=$d/caddy-api.service; break; }
    done
    if [ -z "$debian_unit" ]; then
      echo "SKIP caddy-api.service.d/restart.conf: Debian's caddy-api.service is not installed (package caddy)"
    else
      verify_unit "caddy-api.service with restart.conf" \
        "$(unit_with_dropin "$debian_unit" "$DEPLOY/caddy-api.service.d/restart.conf" "$work/node")"
      # The same with a broken drop-in must complain: proves the drop-in was read at all.
      mkdir -p "$work/control"
      { cat "$DEPLOY/caddy-api.service.d/restart.conf"; echo "RestartNever=yes"; } >"$work/restart.conf"
      out=$(cd "$work" && SYSTEMD_UNIT_PATH="$work/control/x:" systemd-analyze verify \
        "$(unit_with_dropin "$debian_unit" "$work/restart.conf" "$work/control/x")" 2>&1 || true)
      if grep -q "RestartNever" <<<"$out"; then ok "a broken drop-in is reported"; else
        fail "a broken drop-in is reported" "$out"; fi
    fi

    # The host's own unit is not ours; a minimal one stands in for it.
    mkdir -p "$work/host"
    printf '[Unit]\nDescription=Quensel\n\n[Service]\nExecStart=/bin/true\n' >"$work/host/quensel.service"
    verify_unit "quensel.service with tolvin.conf" \
      "$(unit_with_dropin "$work/host/quensel.service" "$DEPLOY/quensel.service.d/tolvin.conf" "$work/host2")"
    ;;

  caddy)
    need caddy
    for f in "$DEPLOY"/caddy-*.json; do
      home=$work/$(basename "$f" .json)
      mkdir -p "$home"
      status=0
      out=$(HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
        caddy validate --config "$f" 2>&1) || status=$?
      if [ "$status" = 0 ]; then ok "caddy validate $(basename "$f")"; else
        fail "caddy validate $(basename "$f")" "$(tail -n 3 <<<"$out")"; fi
    done
    ;;

  dnsmasq)
    need dnsmasq "package dnsmasq-base"
    names=$DEPLOY/dnsmasq-names.conf
    status=0
    out=$(dnsmasq --test --conf-file="$names" 2>&1) || status=$?
    if [ "$status" = 0 ]; then ok "dnsmasq --test dnsmasq-names.conf"; else fail "dnsmasq --test dnsmasq-names.conf" "$out"; fi
    # The names file and the two-node example describe the same cluster: each node's published
    # names go to the host of its caddy_url, and the authority's name is the one acme_url uses.
    need python3
    status=0
    out=$(python3 - "$DEPLOY/config.two-nodes.json" "$names" 2>&1 <<'PY'
import json, sys, urllib.parse
cfg = json.load(open(sys.argv[1]))
lines = {}
for raw in open(sys.argv[2]):
    raw = raw.strip()
    if raw.startswith("address=/"):
        _, name, addr = raw.split("/")
        lines[name] = addr
want = {key + cfg["base_domain"]: urllib.parse.urlsplit(n["caddy_url"]).hostname for key, n in cfg["nodes"].items()}
want[urllib.parse.urlsplit(cfg["caddy"]["acme_url"]).hostname] = None
bad = []
for name, addr in want.items():
    if name not in lines:
        bad.append(f"no address=/{name}/ line")
    elif addr is not None and lines[name] != addr:
        bad.append(f"{name} goes to {lines[name]}, its caddy_url names {addr}")
for name in lines:
    if name not in want:
        bad.append(f"address=/{name}/ names no node of the example")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
) || status=$?
    if [ "$status" = 0 ]; then ok "dnsmasq-names.conf matches config.two-nodes.json"; else
      fail "dnsmasq-names.conf matches config.two-nodes.json" "$out"; fi
    ;;

  nftables)
    need nft "package nftables"
    # nft -c asks the kernel to check the table without committing it: in a network namespace of
    # its own, so that even a mistake here cannot touch this machine's firewall.
    unshare -n true 2>/dev/null || skip "needs root for a private network namespace"
    status=0
    out=$(unshare -n nft -c -f "$DEPLOY/nftables-caddy-admin.nft" 2>&1) || status=$?
    if [ "$status" = 0 ]; then ok "nft -c nftables-caddy-admin.nft"; else fail "nft -c nftables-caddy-admin.nft" "$out"; fi
    # Loaded twice (a reload of /etc/nftables.conf) it must still hold one set of rules.
    status=0
    out=$(unshare -n sh -c 'nft -f "$1" && nft -f "$1" && nft list table inet tolvin_caddy_admin' sh \
      "$DEPLOY/nftables-caddy-admin.nft" 2>&1) || status=$?
    if [ "$status" = 0 ] && [ "$(grep -c 'dport 2019' <<<"$out")" = 3 ]; then ok "loading it twice keeps three rules"; else
      fail "loading it twice keeps three rules (status $status)" "$out"; fi
    ;;

  config)
    [ -n "$BUILD" ] && [ -x "$BUILD/tolvin" ] || skip "tolvin is not built"
    need curl
    for f in "$REPO/config.example.json" "$DEPLOY/config.two-nodes.json"; do
      name=$(basename "$f")
      nodes=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["nodes"]))' "$f")
      rm -f "$work/tolvin.sock"
      PLUGIN_SOCKET="$work/tolvin.sock" CONFIG_PATH="$f" STATE_FILE="$work/state/routes.json" \
        "$BUILD/tolvin" 2>"$work/log" &
      pid=$!
      for _ in $(seq 100); do [ -S "$work/tolvin.sock" ] || ! kill -0 "$pid" 2>/dev/null && break; sleep 0.05; done
      body=$(curl -sf --max-time 5 --unix-socket "$work/tolvin.sock" http://tolvin/health 2>&1 || true)
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      pid=
      if [ "$body" = '{"plugin":"tolvin","status":"ok","version":"1.0.0"}' ] && grep -q "tolvin starting.* nodes=$nodes" "$work/log"; then
        ok "tolvin starts with $name ($nodes nodes)"
      else
        fail "tolvin starts with $name ($nodes nodes)" "$(cat "$work/log")"
      fi
    done
    ;;

  *) echo "deploy_test.sh: unknown part $part" >&2; exit 2 ;;
esac

[ "$fails" = 0 ] || { echo "$fails check(s) failed"; exit 1; }
