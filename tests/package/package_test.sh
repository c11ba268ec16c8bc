#!/usr/bin/env bash
# Builds the Debian package, installs it, starts the installed binary on a Unix socket, checks
# /health and the console's built-in libraries, and removes the package again.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  dpkg -r tolvin >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/tolvin_*.deb)
dpkg-deb --info "$deb" | grep -E 'Package: tolvin|Version: 1.0.0|Depends: .*libcurl4.*' >/dev/null \
  || { echo "package metadata incomplete:"; dpkg-deb --info "$deb"; exit 1; }
dpkg-deb --contents "$deb" | grep './usr/share/doc/tolvin/examples/config.example.json' >/dev/null
dpkg -i "$deb" >/dev/null

echo '{"plugin":{"cert_settle_seconds":2,"console_assets":"local"}}' > "$work/config.json"
PLUGIN_SOCKET="$work/tolvin.sock" CONFIG_PATH="$work/config.json" STATE_FILE="$work/state/routes.json" \
  /usr/bin/tolvin 2>"$work/log" &
pid=$!
for _ in $(seq 1 100); do [ -S "$work/tolvin.sock" ] && break; sleep 0.05; done
body=$(curl -sf --max-time 5 --unix-socket "$work/tolvin.sock" http://tolvin/health)
[ "$body" = '{"plugin":"tolvin","status":"ok","version":"1.0.0"}' ] || { echo "unexpected /health: $body"; cat "$work/log"; exit 1; }
# The libraries are in the binary, byte for byte the files the page pins.
page=$(dirname "$0")/../../web/console.html
mapfile -t pinned < <(grep -oE 'integrity="[^"]+"' "$page" | sed -E 's/^integrity="//; s/"$//')
i=0
for file in bootstrap.min.css vue.global.prod.js axios.min.js; do
  curl -sf --max-time 5 --unix-socket "$work/tolvin.sock" -o "$work/$file" "http://tolvin/assets/$file" \
    || { echo "assets/$file not served: the package was built without the console's libraries"; exit 1; }
  got="sha384-$(openssl dgst -sha384 -binary "$work/$file" | openssl base64 -A)"
  [ "$got" = "${pinned[$i]}" ] || { echo "assets/$file: $got, the page pins ${pinned[$i]}"; exit 1; }
  i=$((i + 1))
done
kill -TERM "$pid"; status=0; wait "$pid" || status=$?; pid=""
[ "$status" = 0 ] || { echo "exit status $status"; exit 1; }
[ ! -e "$work/tolvin.sock" ] || { echo "socket not removed"; exit 1; }
dpkg -r tolvin >/dev/null
[ ! -e /usr/bin/tolvin ] || { echo "binary left after removal"; exit 1; }
echo "package test passed"
