#!/usr/bin/env bash
# Every file that docs/node-setup.md tells an operator to install, checked by the tool that will
# read it on the target machine: the systemd units and drop-ins by systemd-analyze, the Caddy
# JSON by caddy validate, the dnsmasq files by dnsmasq --test (and against the example
# configuration), the firewall tables by nft, the alert rules by promtool (with rule tests), the
# keepalived configuration by keepalived -t and its track script against a listener, the example
# configurations by Tolvin itself.
# Usage: deploy_test.sh units|caddy|dnsmasq|nftables|alerts|keepalived|config BUILD_DIR  (exit 77: skipped)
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
      # systemd reads each of the drop-in's settings: spoilt one at a time, each is reported.
      for key in StartLimitIntervalSec RestartSec Restart; do
        rm -rf "$work/control/$key"
        mkdir -p "$work/control/$key"
        sed "s/^$key=.*/$key=spoilt/" "$DEPLOY/caddy-api.service.d/restart.conf" >"$work/control/$key.conf"
        out=$(cd "$work" && SYSTEMD_UNIT_PATH="$work/control/$key:" systemd-analyze verify \
          "$(unit_with_dropin "$debian_unit" "$work/control/$key.conf" "$work/control/$key")" 2>&1 || true)
        if grep -q "spoilt" <<<"$out"; then ok "systemd reads $key from the drop-in"; else
          fail "systemd reads $key from the drop-in" "$out"; fi
      done
      # No systemd runs here, so no unit is really stopped 40 times. What is proved instead: the
      # settings systemd takes from Debian's unit and the drop-in (read back from both files in
      # systemd's order, values parsed as systemd parses them; verify above shows it parses them)
      # keep the unit under systemd's start limit (src/basic/ratelimit.c: more than StartLimitBurst
      # starts within StartLimitIntervalSec fail the unit with start-limit-hit; an interval or burst
      # of 0 switches the limit off) through 40 POST /stop within a minute, and through 5 minutes
      # of failed starts at boot. The same computation over the earlier drop-in (30 starts in 60 s,
      # 200 ms apart) must hit the limit: the computation can fail.
      need python3
      printf '[Unit]\nStartLimitIntervalSec=60\nStartLimitBurst=30\n\n[Service]\nRestart=always\nRestartSec=200ms\n' \
        >"$work/old-restart.conf"
      for dropin in "$DEPLOY/caddy-api.service.d/restart.conf" "$work/old-restart.conf"; do
        status=0
        out=$(python3 - "$debian_unit" "$dropin" 2>&1 <<'PY'
import re, sys

def span(text):  # a systemd time span in seconds; a bare number is seconds
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600, "": 1}
    total, pos = 0.0, 0
    for m in re.finditer(r"\s*(\d+(?:\.\d+)?)\s*([a-z]*)", text):
        if m.start() != pos or m.group(2) not in units:
            raise ValueError(f"not a time span: {text!r}")
        total += float(m.group(1)) * units[m.group(2)]
        pos = m.end()
    if pos != len(text):
        raise ValueError(f"not a time span: {text!r}")
    return total

# systemd's built-in defaults (system.conf), and the unit then its drop-in, the later line winning.
eff = {"StartLimitIntervalSec": "10s", "StartLimitBurst": "5", "Restart": "no", "RestartSec": "100ms"}
alias = {"StartLimitInterval": "StartLimitIntervalSec"}
for path in sys.argv[1:]:
    for line in open(path):
        line = line.strip()
        if not line or line[0] in "#;[" or "=" not in line:
            continue
        key, value = (x.strip() for x in line.split("=", 1))
        key = alias.get(key, key)
        if key in eff:
            eff[key] = value
interval, burst = span(eff["StartLimitIntervalSec"]), int(eff["StartLimitBurst"])
delay = span(eff["RestartSec"])
print("effective: " + " ".join(f"{k}={v}" for k, v in eff.items()))

def refused(starts):  # the first start systemd refuses, or None
    if interval <= 0 or burst <= 0:
        return None
    begin, num = None, 0
    for t in starts:
        if begin is None or t - begin > interval:
            begin, num = t, 1
            continue
        num += 1
        if num > burst:
            return t
    return None

bad = []
if eff["Restart"] != "always":
    bad.append(f"Restart={eff['Restart']}: a clean POST /stop is not followed by a start")
# 40 stops within one minute, each followed by a start RestartSec later, after the first start.
starts = [0.0] + [1 + i * 59 / 39 + delay for i in range(40)]
if (t := refused(starts)) is not None:
    bad.append(f"40 stops in 60 s: the start at {t:.1f} s is refused (start-limit-hit)")
# At boot the node's admin address is missing for 5 minutes: Caddy fails at once, every start.
starts = [i * max(delay, 0.001) for i in range(int(300 / max(delay, 0.001)) + 1)]
if (t := refused(starts)) is not None:
    bad.append(f"failing starts at boot: the start at {t:.1f} s is refused (start-limit-hit)")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
) || status=$?
        echo "     $(basename "$dropin"): $(head -1 <<<"$out")"
        if [ "$dropin" = "$DEPLOY/caddy-api.service.d/restart.conf" ]; then
          if [ "$status" = 0 ]; then ok "restart.conf survives 40 stops in a minute and a failing boot"; else
            fail "restart.conf survives 40 stops in a minute and a failing boot" "$out"; fi
        elif [ "$status" = 1 ] && grep -q "start-limit-hit" <<<"$out"; then
          ok "the computation refuses the earlier limit of 30 starts a minute"
        else
          fail "the computation refuses the earlier limit of 30 starts a minute" "$out"
        fi
      done
    fi

    # The host's own unit is not ours; a minimal one stands in for it.
    mkdir -p "$work/host"
    printf '[Unit]\nDescription=Quensel\n\n[Service]\nExecStart=/bin/true\n' >"$work/host/quensel.service"
    verify_unit "quensel.service with tolvin.conf" \
      "$(unit_with_dropin "$work/host/quensel.service" "$DEPLOY/quensel.service.d/tolvin.conf" "$work/host2")"
    ;;

  caddy)
    need caddy
    need python3
    for f in "$DEPLOY"/caddy-*.json; do
      home=$work/$(basename "$f" .json)
      mkdir -p "$home"
      # validate provisions the storage and writes the local CA into it: a storage root of the
      # file (the shared mount) moves into the work directory, the rest stays as it is.
      python3 -c '
import json, sys
cfg = json.load(open(sys.argv[1]))
if "root" in cfg.get("storage", {}):
    cfg["storage"]["root"] = sys.argv[2]
json.dump(cfg, open(sys.argv[3], "w"))' "$f" "$home/storage" "$home/config.json"
      status=0
      out=$(HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
        caddy validate --config "$home/config.json" 2>&1) || status=$?
      if [ "$status" = 0 ]; then ok "caddy validate $(basename "$f")"; else
        fail "caddy validate $(basename "$f")" "$(tail -n 3 <<<"$out")"; fi
    done
    # The shared-storage variant is the node's file plus its storage: nothing else may drift apart.
    status=0
    out=$(python3 - "$DEPLOY/caddy-node.json" "$DEPLOY/caddy-node-shared.json" 2>&1 <<'PY'
import json, sys
node, shared = (json.load(open(p)) for p in sys.argv[1:])
storage = shared.pop("storage", None) or {}
bad = []
if storage.get("module") != "file_system" or not str(storage.get("root", "")).startswith("/"):
    bad.append(f"storage {storage!r} is not file_system with an absolute root")
for cfg in (node, shared):
    cfg.get("admin", {}).pop("listen", None)
if node != shared:
    bad.append("it differs from caddy-node.json in more than storage and admin.listen")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
) || status=$?
    if [ "$status" = 0 ]; then ok "caddy-node-shared.json is caddy-node.json with a file_system storage"; else
      fail "caddy-node-shared.json is caddy-node.json with a file_system storage" "$out"; fi
    ;;

  dnsmasq)
    need dnsmasq "package dnsmasq-base"
    names=$DEPLOY/dnsmasq-names.conf
    for f in "$names" "$DEPLOY/dnsmasq-dhcp.conf"; do
      status=0
      out=$(dnsmasq --test --conf-file="$f" 2>&1) || status=$?
      if [ "$status" = 0 ]; then ok "dnsmasq --test $(basename "$f")"; else fail "dnsmasq --test $(basename "$f")" "$out"; fi
    done
    # Both together, as they sit side by side in the host's dnsmasq directory.
    mkdir -p "$work/dnsmasq.d"
    cp "$names" "$DEPLOY/dnsmasq-dhcp.conf" "$work/dnsmasq.d/"
    status=0
    out=$(dnsmasq --test --conf-file=/dev/null --conf-dir="$work/dnsmasq.d,*.conf" 2>&1) || status=$?
    if [ "$status" = 0 ]; then ok "dnsmasq --test with both files in one directory"; else
      fail "dnsmasq --test with both files in one directory" "$out"; fi
    # The names file and the two-node example describe the same cluster: each node's published
    # names go to the host of its caddy_url, and the authority's name is the one acme_url uses.
    need python3
    status=0
    out=$(python3 - "$DEPLOY/config.two-nodes.json" "$names" "$DEPLOY/dnsmasq-dhcp.conf" 2>&1 <<'PY'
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
# A published zone that is a node's own name would take that name from it (address=/pve1.lan/
# also answers pve1.lan): the zones sit under base_domain, which is more than ".lan".
if cfg["base_domain"].count(".") < 2:
    bad.append(f"base_domain {cfg['base_domain']!r} is no zone of its own (such as .apps.lan)")
# Every node's subnet has a range that answers the host entries Tolvin writes.
ranges = [l.strip() for l in open(sys.argv[3]) if l.startswith("dhcp-range=")]
for key, n in cfg["nodes"].items():
    if not any(f",{n['subnet']}.0,static,255.255.255.0" in r for r in ranges):
        bad.append(f"no dhcp-range=…,{n['subnet']}.0,static,255.255.255.0 for {key}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
) || status=$?
    if [ "$status" = 0 ]; then ok "dnsmasq-names.conf and dnsmasq-dhcp.conf match config.two-nodes.json"; else
      fail "dnsmasq-names.conf and dnsmasq-dhcp.conf match config.two-nodes.json" "$out"; fi
    ;;

  nftables)
    need nft "package nftables"
    # nft -c asks the kernel to check the table without committing it: in a network namespace of
    # its own, so that even a mistake here cannot touch this machine's firewall.
    unshare -n true 2>/dev/null || skip "needs root for a private network namespace"
    # file, its table, its port, the rules it must hold once loaded twice (a reload of
    # /etc/nftables.conf)
    for entry in "nftables-caddy-admin.nft tolvin_caddy_admin 2019 3" "nftables-acme.nft tolvin_acme 9000 3"; do
      read -r file table port rules <<<"$entry"
      status=0
      out=$(unshare -n nft -c -f "$DEPLOY/$file" 2>&1) || status=$?
      if [ "$status" = 0 ]; then ok "nft -c $file"; else fail "nft -c $file" "$out"; fi
      status=0
      out=$(unshare -n sh -c 'nft -f "$1" && nft -f "$1" && nft list table inet "$2"' sh \
        "$DEPLOY/$file" "$table" 2>&1) || status=$?
      if [ "$status" = 0 ] && [ "$(grep -c "dport $port" <<<"$out")" = "$rules" ]; then
        ok "$file loaded twice keeps $rules rules"
      else
        fail "$file loaded twice keeps $rules rules (status $status)" "$out"
      fi
    done
    # The authority admits exactly the machines of the example: each node's Caddy (the host of its
    # caddy_url) and Tolvin's host (tolvin_host of the admin table).
    need python3
    status=0
    out=$(python3 - "$DEPLOY/config.two-nodes.json" "$DEPLOY/nftables-acme.nft" "$DEPLOY/nftables-caddy-admin.nft" 2>&1 <<'PY'
import json, re, sys, urllib.parse
cfg = json.load(open(sys.argv[1]))
clients = set(re.search(r"define acme_clients = \{([^}]*)\}", open(sys.argv[2]).read()).group(1).replace(",", " ").split())
tolvin = re.search(r"define tolvin_host = (\S+)", open(sys.argv[3]).read()).group(1)
want = {urllib.parse.urlsplit(n["caddy_url"]).hostname for n in cfg["nodes"].values()} | {tolvin}
bad = [f"{a} missing from acme_clients" for a in sorted(want - clients)]
bad += [f"{a} in acme_clients is no node's Caddy and not Tolvin's host" for a in sorted(clients - want)]
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
) || status=$?
    if [ "$status" = 0 ]; then ok "nftables-acme.nft admits the example's nodes and Tolvin's host"; else
      fail "nftables-acme.nft admits the example's nodes and Tolvin's host" "$out"; fi
    ;;

  alerts)
    need promtool "package prometheus"
    for args in "check rules $DEPLOY/tolvin-alerts.yml" "test rules $REPO/tests/deploy/tolvin-alerts-test.yml"; do
      status=0
      # shellcheck disable=SC2086
      out=$(cd "$REPO/tests/deploy" && promtool $args 2>&1) || status=$?
      if [ "$status" = 0 ]; then ok "promtool ${args%% *} ${args##*/}"; else fail "promtool ${args%% *} ${args##*/}" "$out"; fi
    done
    ;;

  keepalived)
    need keepalived
    need ip "package iproute2"
    need setpriv "package util-linux"
    need python3
    unshare -m -n true 2>/dev/null || skip "needs root for private mount and network namespaces"
    conf=$DEPLOY/keepalived-caddy.conf
    check=$DEPLOY/caddy-vrrp-check
    script=$(sed -n 's/^[[:space:]]*script "\([^"]*\)".*/\1/p' "$conf")
    user=$(sed -n 's/^[[:space:]]*script_user[[:space:]]\{1,\}\([^[:space:]#]*\).*/\1/p' "$conf")
    if [ "$(basename "$script")" = caddy-vrrp-check ] && [ -x "$check" ] && getent passwd "$user" >/dev/null; then
      ok "the track script is caddy-vrrp-check, run as $user"
    else
      fail "the track script is caddy-vrrp-check, run as an existing user" "script '$script', script_user '$user'"
    fi
    # As on the guest: an eth0, and the script at the path the configuration names, owned by root
    # in directories only root writes (keepalived's script security); in namespaces of its own.
    ktest() {  # configuration, whether the script is in place (yes|no)
      unshare -m -n sh -c '
        ip link add eth0 type veth peer name peer0 || exit 90
        if [ "$4" = yes ]; then
          mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$2")" && install -m 0755 "$3" "$2" || exit 91
        fi
        exec keepalived -t -f "$1"' sh "$1" "$script" "$check" "$2"
    }
    tested=$conf
    status=0
    out=$(ktest "$tested" yes 2>&1) || status=$?
    if [ "$status" = 143 ] && [[ $(keepalived --version 2>&1) == *"v2.2.7 "* ]]; then
      # 2.2.7 kills its own test when script_user is not root (fixed in 2.2.8); the daemon runs the
      # script as that user all the same. The file with root there tests everything else.
      tested=$work/keepalived-root.conf
      sed 's/^\([[:space:]]*script_user\)[[:space:]].*/\1 root/' "$conf" >"$tested"
      status=0
      out=$(ktest "$tested" yes 2>&1) || status=$?
    fi
    if [ "$status" = 0 ] && [ -z "$out" ]; then ok "keepalived -t keepalived-caddy.conf"; else
      fail "keepalived -t keepalived-caddy.conf (status $status)" "$out"; fi
    # The control: without the script at its path the same test fails, so it did check the script.
    status=0
    out=$(ktest "$tested" no 2>&1) || status=$?
    if [ "$status" != 0 ] && grep -q "track script" <<<"$out"; then ok "keepalived -t fails without the track script"; else
      fail "keepalived -t fails without the track script (status $status)" "$out"; fi
    # The script at its path, as its user: it fails with nothing on 443 and succeeds once
    # something listens there.
    listener='import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 443)); s.listen()
print("listening", flush=True); time.sleep(30)'
    status=0
    out=$(unshare -m -n sh -c '
      ip link set lo up
      mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$1")" && install -m 0755 "$3" "$1" || exit 91
      as_user() { setpriv --reuid "$1" --regid "$(id -g "$1")" --clear-groups "$2"; }
      as_user "$2" "$1" && { echo "succeeds with nothing on 443"; exit 1; }
      mkfifo "$4"
      python3 -c "$5" >"$4" &
      trap "kill $! 2>/dev/null" EXIT
      read -r _ <"$4"
      as_user "$2" "$1" || { echo "fails with a listener on 443"; exit 1; }' \
      sh "$script" "$user" "$check" "$work/listening" "$listener" 2>&1) || status=$?
    if [ "$status" = 0 ]; then ok "caddy-vrrp-check follows a listener on 127.0.0.1:443"; else
      fail "caddy-vrrp-check follows a listener on 127.0.0.1:443" "$out"; fi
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
