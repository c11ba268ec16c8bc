#!/usr/bin/env python3
"""Crash safety of the state file: a stream of provisionings and deprovisionings against healthy
fakes, SIGKILL of `tolvin` at a random moment, restart; each time the state file must parse and
hold only complete records, and the restarted process must list exactly those.

Usage: tests/faults/crash_loop.py [ITERATIONS]   (default 50; the long form is 500)"""

import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import Peer, TlsListener, Tolvin  # noqa: E402

GUESTS = 5
MEMBERS = ["domain", "target_ip", "target_port", "protocol", "route_id", "tls_id", "node", "updated_at"]


def quensel_routes(method, path, body):
    if method == "GET" and path == "/hosts":
        return 200, json.dumps([{"mac": f"BC:24:11:00:00:{i + 1:02X}", "ip": f"10.20.30.{12 + i}",
                                 "hostname": "web", "file": "/etc/dnsmasq.d/pve1x30.conf"} for i in range(GUESTS)])
    return peers.quensel_routes(method, path, body)


def check_state(path):
    """The records of the state file; fails unless every one is complete."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    records = json.loads(data)
    assert isinstance(records, list), f"state is not a list: {data[:200]!r}"
    for r in records:
        assert isinstance(r, dict) and list(r) == MEMBERS, f"incomplete record {r!r}"
        assert all(isinstance(v, str) and v for v in r.values()), f"empty member in {r!r}"
    ids = [r["route_id"] for r in records]
    assert len(ids) == len(set(ids)), f"route recorded twice: {ids}"
    return records


def main():
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    binary = peers.default_binary()
    tmp = tempfile.mkdtemp(prefix="tolvin-crash-")
    rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
    names = ["web.pve1.lan"] + [f"web{i}.pve1.lan" for i in range(1, GUESTS)]
    cert = peers.make_cert(tmp, "web", names[0], alt=names[1:])
    https = TlsListener(*cert)
    pve = Peer(peers.guests(status="stopped", count=GUESTS))
    quensel = Peer(quensel_routes)
    caddy = Peer(peers.caddy_routes)
    state = os.path.join(tmp, "state", "routes.json")
    answered = {"ok": 0, "error": 0}
    sizes = []
    try:
        for i in range(iterations):
            t = Tolvin(binary, tmp, pve.url, quensel.url, caddy.url, https.port, timeout=2, state_path=state)
            listed = json.loads(t.request("GET", "/api/state")[1])
            assert listed == check_state(state), f"iteration {i}: /api/state differs from the file"
            stop = threading.Event()

            def client():
                while not stop.is_set():
                    mac = f"BC:24:11:00:00:{rng.randrange(GUESTS) + 1:02X}"
                    path = "/api/provision" if rng.random() < 0.6 else "/api/deprovision"
                    body = json.dumps({"mac": mac, "dnsOnly": False} if path == "/api/provision" else {"mac": mac})
                    try:
                        status, _ = t.request("POST", path, body, timeout=30)
                        answered["ok" if status == 200 else "error"] += 1
                    except OSError:
                        return

            workers = [threading.Thread(target=client) for _ in range(3)]
            for w in workers:
                w.start()
            time.sleep(rng.uniform(0.02, 0.6))
            t.kill()
            stop.set()
            for w in workers:
                w.join()
            sizes.append(len(check_state(state)))
        print(f"crash loop: {iterations} kills, state file whole every time; answers before the kills: "
              f"{answered['ok']} ok, {answered['error']} errors; records after a kill: "
              f"min {min(sizes)} max {max(sizes)}")
    finally:
        for p in (pve, quensel, caddy):
            p.close()
        https.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
