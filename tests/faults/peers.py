"""Loopback stand-ins for the services Tolvin talks to, each able to fail on purpose, and a
handle on one running `tolvin` process. Used by the fault suite and the crash loop."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAC = "BC:24:11:00:00:01"
DOMAIN = "web.pve1.lan"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_cert(directory, name, cn, days=1, alt=()):
    """A self-signed certificate for `cn` and the names `alt` (negative days: already expired).
    Returns (cert, key)."""
    crt, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=" + cn,
                    "-addext", "subjectAltName=" + ",".join("DNS:" + n for n in (cn, *alt))], check=True, capture_output=True)
    if days < 0:
        subprocess.run(["openssl", "x509", "-in", crt, "-signkey", key, "-days", str(days), "-out", crt],
                       check=True, capture_output=True)
    return crt, key


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a peer killed mid-request resets its connections by design


class Peer:
    """An HTTP(S) peer on 127.0.0.1. `mode` picks how it answers:
    ok (the `routes` function answers), hang (accepts, reads, never answers), cut (status and
    headers, then half the body and a close), html500 (500 with an HTML page), wrongshape (200 with
    JSON of the wrong shape). `requests` records (method, path, body)."""

    def __init__(self, routes, tls=None):
        self.routes = routes
        self.mode = "ok"
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with peer.lock:
                    peer.requests.append((self.command, self.path, body))
                mode = peer.mode
                if mode == "hang":
                    peer.release.wait(60)
                    self.close_connection = True
                    return
                if mode == "cut":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "4096")
                    self.end_headers()
                    self.wfile.write(b'{"data":[{"node":"pve1"')
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if mode == "html500":
                    status, text = 500, "<html><body><h1>500 Internal Server Error</h1></body></html>"
                elif mode == "wrongshape":
                    status, text = 200, '{"data":{"unexpected":[1,2,3]},"hosts":"no"}'
                else:
                    status, text = peer.routes(self.command, self.path, body)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/html" if mode == "html500" else "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_one

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def paths(self):
        with self.lock:
            return [(m, p) for m, p, _ in self.requests]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class TlsListener:
    """Caddy's HTTPS listener as the certificate wait sees it: completes handshakes with a given
    certificate and closes."""

    def __init__(self, cert, key, port=0):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.ctx = ctx
        self.running = True
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn.settimeout(2)
                with self.ctx.wrap_socket(conn, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass

    def close(self):
        self.running = False
        self.sock.close()


def guests(status="stopped", count=1):
    """Proxmox answers for `count` containers with MACs BC:24:11:00:00:01.. and port tags."""
    def routes(method, path, body):
        if path.endswith("/cluster/resources"):
            data = [{"node": "pve1", "type": "lxc", "vmid": 110 + i, "name": f"web{i}" if i else "web",
                     "status": status} for i in range(count)]
            return 200, json.dumps({"data": data})
        for i in range(count):
            if path.endswith(f"/nodes/pve1/lxc/{110 + i}/config"):
                mac = f"BC:24:11:00:00:{i + 1:02X}"
                return 200, json.dumps({"data": {"net0": f"name=eth0,hwaddr={mac},ip=dhcp", "tags": "port-80"}})
        return 404, '{"data":null}'
    return routes


def quensel_routes(method, path, body):
    if path == "/leases":
        return 200, json.dumps([{"ip": "10.20.30.12", "mac": MAC, "hostname": "web"}])
    if path == "/hosts" and method == "GET":
        return 200, json.dumps([{"mac": MAC, "ip": "10.20.30.12", "hostname": "web",
                                 "file": "/etc/dnsmasq.d/pve1x30.conf"}])
    return 200, "{}"


def caddy_routes(method, path, body):
    if method == "GET" and path.startswith("/id/"):
        return 404, '{"error":"unknown object ID"}'
    if method == "GET":
        return 200, "{}"
    return 200, ""


class Tolvin:
    """One `tolvin` process over TCP on loopback with its own configuration and state file."""

    def __init__(self, binary, workdir, pve_url, quensel_url, caddy_url, listen_port, timeout=2,
                 state_path=None, extra=None, pve_insecure=False):
        self.binary = binary
        self.workdir = workdir
        self.port = free_port()
        self.state = state_path or os.path.join(workdir, "state", "routes.json")
        cfg = {
            "quensel_url": quensel_url, "quensel_key": "k", "base_domain": ".lan",
            "nodes": {"pve1": {"subnet": "10.20.30", "caddy_url": caddy_url, "pve_url": pve_url,
                               "pve_token_id": "t@pve!t", "pve_secret": "s"}},
            "caddy": {"ca_roots": os.path.join(workdir, "no-root.crt"), "listen": f":{listen_port}"},
            "dnsmasq": {"conf_dir": "/etc/dnsmasq.d"},
            "http": {"timeout_seconds": timeout},
            "proxmox": {"insecure_skip_verify": pve_insecure},
            "plugin": {"tcp_debug_port": f"127.0.0.1:{self.port}", "cert_settle_seconds": 2},
        }
        if extra:
            cfg.update(extra)
        self.config = os.path.join(workdir, f"config-{self.port}.json")
        with open(self.config, "w") as f:
            json.dump(cfg, f)
        self.log_path = os.path.join(workdir, f"tolvin-{self.port}.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, CONFIG_PATH=self.config, STATE_FILE=self.state)
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lsan.supp")
        env.setdefault("LSAN_OPTIONS", f"suppressions={os.path.normpath(supp)}:print_suppressions=0")
        env.pop("PLUGIN_SOCKET", None)
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
            env.pop(k, None)
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("tolvin exited at start: " + self.log_text())
            try:
                if self.request("GET", "/health", timeout=1)[0] == 200:
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("tolvin did not answer /health")

    def request(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            return res.status, res.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def alive(self):
        return self.proc.poll() is None and self.request("GET", "/health", timeout=5)[0] == 200

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def default_binary():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for candidate in (os.environ.get("TOLVIN_BIN"), os.path.join(root, "build-asan", "tolvin"),
                      os.path.join(root, "build", "tolvin")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise SystemExit("no tolvin binary: build first or set TOLVIN_BIN")
