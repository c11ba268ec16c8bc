#!/usr/bin/env python3
"""The real `tolvin` binary against peers that fail on purpose. Each case names the API answer
it expects, bounds how long it may take by the configured request limit, and checks that the
process still serves /health and that the state file is intact.

Usage: tests/faults/faults_test.py [-v] [TestClass.test_name ...]   (TOLVIN_BIN picks the binary;
default build-asan/tolvin, else build/tolvin). Needs root only for the read-only and full-disk
cases, which are skipped when a tmpfs cannot be mounted."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import DOMAIN, MAC, Peer, TlsListener, Tolvin  # noqa: E402

BINARY = peers.default_binary()
TIMEOUT = 2  # http.timeout_seconds of every instance
SLACK = 3.0  # start-up of a request, scheduling on a loaded machine
RECORD = {"domain": "old.pve1.lan", "target_ip": "10.20.30.5", "target_port": "80", "protocol": "http",
          "route_id": "tolvin_route_old", "tls_id": "tolvin_tls_old", "node": "pve1",
          "updated_at": "2024-01-01T00:00:00+00:00"}
PROVISION = json.dumps({"mac": MAC, "dnsOnly": False})
SUCCESS = f"Успех! {DOMAIN} -> 10.20.30.12"


class FaultCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tolvin-faults-")
        cls.cert = peers.make_cert(cls.tmp, "web", DOMAIN)
        cls.wrong = peers.make_cert(cls.tmp, "wrong", "other.example")
        cls.expired = peers.make_cert(cls.tmp, "expired", "127.0.0.1", days=-1)
        cls.https = TlsListener(*cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.https.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        self.pve = Peer(peers.guests())
        self.quensel = Peer(peers.quensel_routes)
        self.caddy = Peer(peers.caddy_routes)
        self.state = os.path.join(self.dir, "state", "routes.json")
        os.makedirs(os.path.dirname(self.state))
        self.write_state([RECORD])
        self.instances = []
        self.mounts = []

    def tearDown(self):
        for t in self.instances:
            rc = t.stop()
            log = t.log_text()
            # A sanitizer build reports at exit and changes the status.
            self.assertNotIn("Sanitizer", log)
            self.assertEqual(rc, 0, log[-3000:])
        for p in (self.pve, self.quensel, self.caddy):
            p.close()
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], capture_output=True)

    # ---- verbs ----

    def write_state(self, records):
        with open(self.state, "w") as f:
            f.write(json.dumps(records, indent=2))
        with open(self.state, "rb") as f:
            self.state_bytes = f.read()

    def start(self, pve_url=None, quensel_url=None, caddy_url=None, state=None):
        t = Tolvin(BINARY, self.dir, pve_url or self.pve.url + "/api2/json", quensel_url or self.quensel.url,
                   caddy_url or self.caddy.url, self.https.port, timeout=TIMEOUT, state_path=state or self.state)
        self.instances.append(t)
        return t

    def call(self, t, method, path, body=None, requests=1):
        """The answer, checked to arrive within `requests` outgoing limits."""
        began = time.monotonic()
        status, text = t.request(method, path, body)
        elapsed = time.monotonic() - began
        self.assertLess(elapsed, requests * TIMEOUT + SLACK, f"{method} {path} took {elapsed:.1f}s")
        return status, text

    def error_of(self, text):
        answer = json.loads(text)
        self.assertEqual(list(answer), ["error"], text)
        return answer["error"]

    def assert_intact(self, t):
        self.assertTrue(t.alive(), "process no longer serves /health")
        with open(self.state, "rb") as f:
            self.assertEqual(f.read(), self.state_bytes, "state file changed")

    def refused_url(self):
        return f"http://127.0.0.1:{peers.free_port()}"

    def mount_tmpfs(self, directory, size):
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", directory], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.decode().strip())
        self.mounts.append(directory)


class Baseline(FaultCase):
    def test_provision_with_healthy_peers_succeeds_and_records(self):
        t = self.start()
        status, text = self.call(t, "POST", "/api/provision", PROVISION, requests=8)
        self.assertEqual((status, json.loads(text)), (200, {"message": SUCCESS}))
        with open(self.state) as f:
            records = json.load(f)
        self.assertEqual([(r["route_id"], r["domain"]) for r in records],
                         [("tolvin_route_old", "old.pve1.lan"), ("proxy-110-pve1", DOMAIN)])
        self.assertTrue(t.alive())


class ProxmoxFaults(FaultCase):
    """Any failure of the guest finder answers 404 "find by mac: ..." (not found)."""

    def expect_not_found(self, t):
        status, text = self.call(t, "POST", "/api/provision", PROVISION)
        self.assertEqual(status, 404, text)
        err = self.error_of(text)
        self.assertTrue(err.startswith("find by mac: container not found\nMAC bc:24:11:00:00:01 не найден нигде"), err)
        self.assertEqual(self.quensel.paths(), [])
        self.assertEqual(self.caddy.paths(), [])
        self.assert_intact(t)

    def test_refused(self):
        self.expect_not_found(self.start(pve_url=self.refused_url()))

    def test_accepts_and_never_answers(self):
        self.pve.mode = "hang"
        self.expect_not_found(self.start())

    def test_answer_cut_mid_body(self):
        self.pve.mode = "cut"
        self.expect_not_found(self.start())

    def test_500_with_html(self):
        self.pve.mode = "html500"
        self.expect_not_found(self.start())

    def test_wrong_shape_json(self):
        self.pve.mode = "wrongshape"
        self.expect_not_found(self.start())

    def test_tls_peer_with_wrong_certificate(self):
        tls = Peer(peers.guests(), tls=self.wrong)
        try:
            self.expect_not_found(self.start(pve_url=tls.url))
            self.assertEqual(tls.paths(), [], "a request went through an unverified connection")
        finally:
            tls.close()

    def test_tls_peer_with_expired_certificate(self):
        tls = Peer(peers.guests(), tls=self.expired)
        try:
            self.expect_not_found(self.start(pve_url=tls.url))
            self.assertEqual(tls.paths(), [])
        finally:
            tls.close()


class HostServiceFaults(FaultCase):
    """A failing host entry answers 500 "add DNS host: ..."; nothing reaches Caddy or the state."""

    def expect_add_host_error(self, t, prefix):
        status, text = self.call(t, "POST", "/api/provision", PROVISION, requests=3)
        self.assertEqual(status, 500, text)
        err = self.error_of(text)
        self.assertTrue(err.startswith("add DNS host: " + prefix), err)
        self.assertEqual(self.caddy.paths(), [])
        self.assert_intact(t)

    def test_refused(self):
        self.expect_add_host_error(self.start(quensel_url=self.refused_url()), "quensel connection error: ")

    def test_accepts_and_never_answers(self):
        self.quensel.mode = "hang"
        self.expect_add_host_error(self.start(), "quensel connection error: ")

    def test_500_with_html(self):
        self.quensel.mode = "html500"
        self.expect_add_host_error(
            self.start(), "quensel API error (500): <html><body><h1>500 Internal Server Error</h1></body></html>")

    def test_success_answer_cut_mid_body(self):
        self.quensel.mode = "cut"
        self.expect_add_host_error(self.start(), "")

    def test_pending_with_wrong_shape_json(self):
        self.quensel.mode = "wrongshape"
        t = self.start()
        status, text = self.call(t, "GET", "/api/pending", requests=2)
        self.assertEqual(status, 500, text)
        self.error_of(text)
        self.assert_intact(t)

    def test_pending_with_500_html(self):
        self.quensel.mode = "html500"
        t = self.start()
        status, text = self.call(t, "GET", "/api/pending", requests=2)
        self.assertEqual(status, 500, text)
        self.assertIn("quensel API error (500): <html>", self.error_of(text))
        self.assert_intact(t)


class CaddyFaults(FaultCase):
    """A route that cannot be installed answers 500 "DNS ok, caddy error: ..."; no record is
    stored and dnsmasq is not reloaded."""

    def expect_caddy_error(self, t, requests):
        status, text = self.call(t, "POST", "/api/provision", PROVISION, requests=requests)
        self.assertEqual(status, 500, text)
        self.assertTrue(self.error_of(text).startswith("DNS ok, caddy error: "), text)
        self.assertNotIn(("POST", "/reload"), self.quensel.paths())
        self.assert_intact(t)

    def test_refused(self):
        self.expect_caddy_error(self.start(caddy_url=self.refused_url()), 4)

    def test_accepts_and_never_answers(self):
        self.caddy.mode = "hang"
        # local_certs (only logged), then the policy lookup: two limits.
        self.expect_caddy_error(self.start(), 4)

    def test_500_with_html(self):
        self.caddy.mode = "html500"
        self.expect_caddy_error(self.start(), 6)

    def test_success_answers_cut_mid_body_still_count(self):
        # Caddy's writes are judged by their status alone: a 200 whose body breaks off is a success.
        self.caddy.mode = "cut"
        t = self.start()
        status, text = self.call(t, "POST", "/api/provision", PROVISION, requests=8)
        self.assertEqual((status, json.loads(text)), (200, {"message": SUCCESS}))
        with open(self.state) as f:
            self.assertEqual([r["domain"] for r in json.load(f)], ["old.pve1.lan", DOMAIN])
        self.assertTrue(t.alive())


class StateFileFaults(FaultCase):
    """A state file that cannot be written leaves the provisioning successful (WARN "state upsert
    failed") and the file as it was."""

    def provision_keeps_state(self, t):
        status, text = self.call(t, "POST", "/api/provision", PROVISION, requests=8)
        self.assertEqual((status, json.loads(text)), (200, {"message": SUCCESS}))
        self.assertIn("state upsert failed", t.log_text())
        self.assert_intact(t)

    def test_state_file_replaced_by_directory(self):
        os.remove(self.state)
        os.mkdir(self.state)
        self.state_bytes = None
        t = self.start()
        status, text = self.call(t, "POST", "/api/provision", PROVISION, requests=8)
        self.assertEqual(status, 200, text)
        self.assertIn("state upsert failed", t.log_text())
        status, text = self.call(t, "GET", "/api/state")
        self.assertEqual(status, 500, text)
        self.error_of(text)
        self.assertTrue(os.path.isdir(self.state))
        self.assertTrue(t.alive())

    def test_state_file_read_only(self):
        ro = os.path.join(self.dir, "ro")
        os.mkdir(ro)
        self.mount_tmpfs(ro, "1m")
        self.state = os.path.join(ro, "routes.json")
        self.write_state([RECORD])
        subprocess.run(["mount", "-o", "remount,ro", ro], check=True)
        t = self.start(state=self.state)
        self.provision_keeps_state(t)
        status, text = self.call(t, "GET", "/api/state")
        self.assertEqual((status, json.loads(text)), (200, [RECORD]))

    def test_disk_full(self):
        full = os.path.join(self.dir, "full")
        os.mkdir(full)
        self.mount_tmpfs(full, "64k")
        self.state = os.path.join(full, "routes.json")
        self.write_state([RECORD])
        try:
            with open(os.path.join(full, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        t = self.start(state=self.state)
        self.provision_keeps_state(t)
        self.assertFalse(os.path.exists(self.state + ".tmp"), "temporary file left behind")
        status, text = self.call(t, "GET", "/api/state")
        self.assertEqual((status, json.loads(text)), (200, [RECORD]))


if __name__ == "__main__":
    unittest.main()
