#!/usr/bin/env bash
# Builds the Debian package, checks its metadata and contents, unpacks it into a throwaway root
# (nothing is installed on this machine), starts the unpacked binary on a Unix socket and checks
# /health, the console's built-in libraries and the shutdown.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/tolvin_*.deb)
dpkg-deb --info "$deb" | grep -E "Package: tolvin|Version: $version|Depends: .*libcurl4.*" >/dev/null \
  || { echo "package metadata incomplete:"; dpkg-deb --info "$deb"; exit 1; }
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/tolvin ./usr/share/doc/tolvin/examples/config.example.json \
  ./usr/share/doc/tolvin/troubleshooting.md ./usr/share/doc/tolvin/operations.md \
  ./usr/share/doc/tolvin/deploy/caddy-node.json ./usr/share/doc/tolvin/deploy/nftables-acme.nft; do
  grep -F " $path" <<<"$contents" >/dev/null || { echo "package lacks $path"; exit 1; }
done

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/tolvin
[ "$("$bin" --version)" = "tolvin $version" ] || { echo "unexpected --version: $("$bin" --version)"; exit 1; }

echo '{"plugin":{"cert_settle_seconds":2,"console_assets":"local"}}' > "$work/config.json"
PLUGIN_SOCKET="$work/tolvin.sock" CONFIG_PATH="$work/config.json" STATE_FILE="$work/state/routes.json" \
  "$bin" 2>"$work/log" &
pid=$!
for _ in $(seq 1 100); do [ -S "$work/tolvin.sock" ] && break; sleep 0.05; done
body=$(curl -sf --max-time 5 --unix-socket "$work/tolvin.sock" http://tolvin/health)
[ "$body" = "{\"plugin\":\"tolvin\",\"status\":\"ok\",\"version\":\"$version\"}" ] \
  || { echo "unexpected /health: $body"; cat "$work/log"; exit 1; }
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
echo "package test passed"
