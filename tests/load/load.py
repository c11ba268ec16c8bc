#!/usr/bin/env python3
"""Load, slow-client and soak runs of the real `tolvin` binary against loopback fakes. Figures
are printed, not asserted against limits; a run fails only on error answers, on /health being
held up by slow clients, or on cut-off slow clients staying connected.

  tests/load/load.py held    [SECONDS]  20 provisionings held open by a slow Caddy while 64
                                        connections load /health and /api/state (1 000 records),
                                        over the Unix socket (uds-load) and TCP (wrk)
  tests/load/load.py slow                300 connections sending header bytes every 3 s: cut at
                                        the header limit (10 s) while /health stays quick
  tests/load/load.py soak    [SECONDS]  mixed requests (default 600 s), RSS and open fds sampled

TOLVIN_BIN picks the binary (default build/tolvin). Needs wrk and go (for uds-load)."""

import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "faults"))
import peers  # noqa: E402
from peers import MAC, Peer, TlsListener  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UDS_LOAD_SRC = "/work/shared/bench/uds-load"


def binary():
    b = os.environ.get("TOLVIN_BIN") or os.path.join(ROOT, "build", "tolvin")
    if not os.access(b, os.X_OK):
        sys.exit("no tolvin binary at " + b)
    return b


def uds_load(tmp):
    out = os.path.join(tmp, "uds-load")
    src = os.environ.get("UDS_LOAD_SRC", UDS_LOAD_SRC)
    subprocess.run(["go", "build", "-o", out, "."], cwd=src, check=True,
                   env=dict(os.environ, GOPROXY="off", GOFLAGS="-mod=mod", GOCACHE=os.path.join(tmp, "gocache")))
    return out


def state_records(n):
    return [{"domain": f"g{i}.pve1.lan", "target_ip": f"10.20.{30 + i // 250}.{i % 250}", "target_port": "80",
             "protocol": "http", "route_id": f"proxy-{i}-pve1", "tls_id": f"tls-{i}-pve1", "node": "pve1",
             "updated_at": "2024-01-01T00:00:00+00:00"} for i in range(n)]


class Process:
    """tolvin on a Unix socket (sock) or TCP (port), with its RSS and fd count at hand."""

    def __init__(self, tmp, urls, https_port, sock=None, timeout=10, records=1000):
        self.tmp = tmp
        self.port = None if sock else peers.free_port()
        self.sock = sock
        self.state = os.path.join(tmp, f"routes-{time.monotonic_ns()}.json")
        with open(self.state, "w") as f:
            json.dump(state_records(records), f, indent=2)
        cfg = {"quensel_url": urls["quensel"], "quensel_key": "k", "base_domain": ".lan",
               "nodes": {"pve1": {"subnet": "10.20.30", "caddy_url": urls["caddy"], "pve_url": urls["pve"],
                                  "pve_token_id": "t", "pve_secret": "s"}},
               "caddy": {"ca_roots": "/nonexistent", "listen": f":{https_port}"},
               "http": {"timeout_seconds": timeout},
               "plugin": {"tcp_debug_port": f"127.0.0.1:{self.port or 1}", "cert_settle_seconds": 2}}
        self.config = os.path.join(tmp, f"config-{time.monotonic_ns()}.json")
        with open(self.config, "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, CONFIG_PATH=self.config, STATE_FILE=self.state)
        env.pop("PLUGIN_SOCKET", None)
        if sock:
            env["PLUGIN_SOCKET"] = sock
        self.log = open(os.path.join(tmp, f"tolvin-{time.monotonic_ns()}.log"), "w")
        self.proc = subprocess.Popen([binary()], env=env, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if self.get("/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("tolvin did not start")

    def connect(self):
        if self.sock:
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.sock)
        else:
            s = socket.create_connection(("127.0.0.1", self.port))
        return s

    def request(self, method, path, body=b"", timeout=60):
        s = self.connect()
        s.settimeout(timeout)
        try:
            head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
            if body:
                head += "Content-Type: application/json\r\n"
            s.sendall(head.encode() + b"\r\n" + body)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            if not data:
                # The server closes without an answer once a handler outlives its write limit.
                return "closed without answer", b""
            status = int(data.split(b" ", 2)[1])
            return status, data.split(b"\r\n\r\n", 1)[1]
        finally:
            s.close()

    def get(self, path):
        return self.request("GET", path, timeout=5)

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Fakes:
    """Healthy Proxmox and host-service fakes; a Caddy whose writes take `caddy_delay` seconds."""

    def __init__(self, tmp, caddy_delay=0.0, guests=20):
        self.pve = Peer(peers.guests(status="stopped", count=guests))
        self.quensel = Peer(hosts_routes(guests))

        def caddy(method, path, body):
            if method != "GET" and caddy_delay:
                time.sleep(caddy_delay)
            return peers.caddy_routes(method, path, body)

        self.caddy = Peer(caddy)
        names = ["web.pve1.lan"] + [f"web{i}.pve1.lan" for i in range(1, guests)]
        self.https = TlsListener(*peers.make_cert(tmp, "load", names[0], alt=names[1:]))
        self.urls = {"pve": self.pve.url, "quensel": self.quensel.url, "caddy": self.caddy.url}

    def close(self):
        for p in (self.pve, self.quensel, self.caddy):
            p.close()
        self.https.close()


def hosts_routes(guests):
    def routes(method, path, body):
        if method == "GET" and path == "/hosts":
            return 200, json.dumps([{"mac": f"BC:24:11:00:00:{i + 1:02X}", "ip": "10.20.30.1", "hostname": "w",
                                     "file": "/etc/dnsmasq.d/pve1x30.conf"} for i in range(guests)])
        return peers.quensel_routes(method, path, body)
    return routes


def mac(i):
    return f"BC:24:11:00:00:{i + 1:02X}"


def hold_provisionings(proc, count):
    """Starts `count` provisionings in threads; returns the threads and their statuses list."""
    statuses = []

    def one(i):
        try:
            statuses.append(proc.request("POST", "/api/provision", json.dumps({"mac": mac(i)}).encode(),
                                         timeout=300)[0])
        except OSError as e:
            statuses.append(str(e))

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return threads, statuses


def parse_result(text):
    m = re.search(r"RESULT (.*)", text)
    return dict(kv.split("=", 1) for kv in m.group(1).split()) if m else {}


def wrk(port, path, seconds):
    r = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", "--timeout", "30s", "--latency",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True)
    out = r.stdout
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    reqs = re.search(r"(\d+) requests in", out).group(1)
    rps = re.search(r"Requests/sec:\s+(\S+)", out).group(1)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"reqs": reqs, "rps": rps, "p99": p99, "errors": errors.group(1) if errors else "0",
            "non2xx": non2xx.group(1) if non2xx else "0"}


def sampler(proc, samples, stop, every=2.0):
    while not stop.wait(every):
        try:
            samples.append((proc.rss_kb(), proc.fds()))
        except (OSError, AttributeError):
            return


def run_held(seconds):
    tmp = tempfile.mkdtemp(prefix="tolvin-load-")
    loader = uds_load(tmp)
    fakes = Fakes(tmp, caddy_delay=seconds + 30)
    failed = False
    try:
        for transport in ("uds", "tcp"):
            sock = os.path.join(tmp, "tolvin.sock") if transport == "uds" else None
            proc = Process(tmp, fakes.urls, fakes.https.port, sock=sock, timeout=seconds + 60)
            threads, statuses = hold_provisionings(proc, 20)
            time.sleep(1)
            samples, stop = [], threading.Event()
            threading.Thread(target=sampler, args=(proc, samples, stop), daemon=True).start()
            for path in ("/health", "/api/state"):
                if transport == "uds":
                    r = subprocess.run([loader, "load", "-unix", sock, "-path", path, "-c", "64",
                                        "-d", f"{seconds // 2}s", "-timeout", "30s"],
                                       capture_output=True, text=True)
                    res = parse_result(r.stdout)
                    line = (f"{transport} {path}: reqs={res.get('reqs')} rps={res.get('rps')} "
                            f"p99={float(res.get('p99_us', 0)) / 1000:.2f}ms errors={res.get('errors')} "
                            f"non2xx={res.get('non2xx')}")
                    bad = res.get("errors") != "0" or res.get("non2xx") != "0"
                else:
                    res = wrk(proc.port, path, seconds // 2)
                    line = (f"{transport} {path}: reqs={res['reqs']} rps={res['rps']} p99={res['p99']} "
                            f"socket errors: {res['errors']} non2xx={res['non2xx']}")
                    bad = res["errors"] != "0" or res["non2xx"] != "0"
                print(line + ("  <-- ERRORS" if bad else ""), flush=True)
                failed |= bad
            stop.set()
            rss = [s[0] for s in samples]
            fds = [s[1] for s in samples]
            print(f"{transport} while 20 provisionings held open ({sum(t.is_alive() for t in threads)} still "
                  f"waiting, answers so far {sorted(map(str, statuses))}): RSS first/max/last {rss[0]}/{max(rss)}/{rss[-1]} kB, fds {min(fds)}..{max(fds)}",
                  flush=True)
            proc.stop()
    finally:
        fakes.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


def run_slow():
    tmp = tempfile.mkdtemp(prefix="tolvin-slow-")
    fakes = Fakes(tmp)
    proc = Process(tmp, fakes.urls, fakes.https.port, records=10)
    failed = False
    try:
        clients = []
        for _ in range(300):
            s = proc.connect()
            s.setblocking(False)
            clients.append(s)
        request = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 64
        began = time.monotonic()
        latencies = []
        sent = 0
        while time.monotonic() - began < 14:
            for s in clients:
                try:
                    s.send(request[sent % len(request):sent % len(request) + 1])
                except OSError:
                    pass
            sent += 1
            # /health between the trickles, on fresh connections
            for _ in range(5):
                t0 = time.monotonic()
                status, _ = proc.get("/health")
                latencies.append(time.monotonic() - t0)
                failed |= status != 200
                time.sleep(0.5)
            time.sleep(0.5)
        closed = 0
        for s in clients:
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
            s.close()
        latencies.sort()
        p99 = latencies[int(len(latencies) * 0.99) - 1]
        print(f"slow clients: {closed}/300 cut by the server after ~14 s of one byte every ~3 s; /health during "
              f"them: {len(latencies)} requests, median {statistics.median(latencies) * 1000:.1f} ms, "
              f"p99 {p99 * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms; fds after {proc.fds()}")
        failed |= closed != 300 or latencies[-1] > 1.0
    finally:
        proc.stop()
        fakes.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


def run_soak(seconds):
    tmp = tempfile.mkdtemp(prefix="tolvin-soak-")
    fakes = Fakes(tmp)
    proc = Process(tmp, fakes.urls, fakes.https.port, records=100)
    counts = {}
    samples = []
    try:
        stop = threading.Event()

        def worker(k):
            i = k
            while not stop.is_set():
                i += 1
                kind = i % 10
                if kind < 4:
                    path, method, body = "/health", "GET", b""
                elif kind < 6:
                    path, method, body = "/api/state", "GET", b""
                elif kind < 7:
                    path, method, body = "/api/pending", "GET", b""
                elif kind < 9:
                    path, method, body = "/api/provision", "POST", json.dumps({"mac": mac(i % 20)}).encode()
                else:
                    path, method, body = "/api/deprovision", "POST", json.dumps({"mac": mac(i % 20)}).encode()
                try:
                    status, _ = proc.request(method, path, body, timeout=60)
                except OSError:
                    status = "io"
                key = f"{path} {status}"
                counts[key] = counts.get(key, 0) + 1

        workers = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(8)]
        for w in workers:
            w.start()
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            time.sleep(10)
            samples.append((round(time.monotonic() - began), proc.rss_kb(), proc.fds()))
            print(f"  t={samples[-1][0]}s RSS={samples[-1][1]} kB fds={samples[-1][2]}", flush=True)
        stop.set()
        for w in workers:
            w.join(120)
        third = max(1, len(samples) // 3)
        early = statistics.median(s[1] for s in samples[:third])
        late = statistics.median(s[1] for s in samples[-third:])
        print(f"soak {seconds}s: answers {dict(sorted(counts.items()))}")
        print(f"soak RSS median first third {early} kB, last third {late} kB ({(late - early) / early * 100:+.1f}%); "
              f"fds first {samples[0][2]} last {samples[-1][2]} max {max(s[2] for s in samples)}")
    finally:
        proc.stop()
        fakes.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "held"
    arg = int(sys.argv[2]) if len(sys.argv) > 2 else None
    if what == "held":
        sys.exit(run_held(arg or 60))
    if what == "slow":
        sys.exit(run_slow())
    if what == "soak":
        sys.exit(run_soak(arg or 600))
    sys.exit(__doc__)
