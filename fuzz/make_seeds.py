#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ from the fixtures the
tests use (JSON bodies of the fake peers, state files, configuration), plus a few hand-made edge
cases. Run from anywhere; rewrites the seed files it owns (seed-*)."""
import base64, hashlib, os, re, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

def raw_strings(path):
    """The C++ raw string literals R"(...)" of a test source."""
    try:
        text = open(os.path.join(ROOT, path), encoding='utf-8').read()
    except OSError:
        return []
    return re.findall(r'R"\((.*?)\)"', text, re.S)

def write(target, items):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for old in os.listdir(d):
        if old.startswith('seed-'):
            os.remove(os.path.join(d, old))
    seen = set()
    for item in items:
        b = item if isinstance(item, bytes) else item.encode('utf-8')
        h = hashlib.sha1(b).hexdigest()[:16]
        if h in seen:
            continue
        seen.add(h)
        open(os.path.join(d, 'seed-' + h), 'wb').write(b)
    return len(seen)

def fdp_tail(prefix: bytes, text) -> bytes:
    """FuzzedDataProvider takes integers and booleans from the end of the input and random-length
    strings from the front; putting the choice bytes at the end lets a seed select an operation."""
    b = text if isinstance(text, bytes) else text.encode('utf-8')
    return b + prefix

def answer(status, body):
    return f'HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(body.encode())}\r\n\r\n{body}'

json_like = [s for s in sum((raw_strings(p) for p in [
    'tests/proxmox/pve_client_test.cpp', 'tests/quensel/quensel_client_test.cpp',
    'tests/state/state_store_test.cpp', 'tests/api/api_server_test.cpp', 'tests/caddy/caddy_client_test.cpp',
    'tests/common/json_test.cpp']), []) if s.strip()[:1] in '{["nt0123456789-']

counts = {}
config = open(os.path.join(ROOT, 'config.example.json')).read()
counts['fuzz_config'] = write('fuzz_config', [config, '{}', 'null', '{"http":{"timeout_seconds":-1},"NODES":{"A":{}}}',
                                              '{"http":{"timeout_seconds":1.5}}', '{"nodes":{"x":null}}'] +
                              [s for s in json_like if s.strip().startswith('{')][:20])

api_bodies = ['{"mac":"BC:24:11:00:00:01","dnsOnly":false}', '{"MAC":"aa:bb:cc:dd:ee:ff","dnsonly":true}',
              '{"mac":""}', '{"mac":5}', '{"mac":"a"} trailing', '[]', '', '{"mac":"a","mac":"b"}',
              '{"mac":"\\ud800"}', '{"dnsOnly":"yes","mac":"x"}']
api_bodies += [s for s in raw_strings('tests/api/api_server_test.cpp') if 'mac' in s.lower()]
counts['fuzz_api'] = write('fuzz_api', [fdp_tail(bytes([v, op]), b) for b in api_bodies for op in (0, 2) for v in (0, 1)])

pve = [s for s in raw_strings('tests/proxmox/pve_client_test.cpp')]
listing = ['{"data":[{"id":"lxc/105","vmid":105,"node":"pve1","type":"lxc","status":"stopped","name":"web"},'
           '{"vmid":1e300,"type":"qemu"},{"vmid":-3.7,"type":"lxc"},{"vmid":"7","type":"qemu"}]}']
configs = ['{"data":{"net0":"name=eth0,hwaddr=BC:24:11:00:00:01,ip=dhcp","tags":"port-80;proto-https,name-Web caddy"}}',
           '{"data":{"net1":"virtio=BC:24:11:00:00:01,bridge=vmbr0","tags":"caddy"}}',
           '{"data":{"net0":{"x":"mac=bc:24:11:00:00:01"},"tags":7}}']
pve_items = [fdp_tail(b'\x01', s) for s in listing + pve] + [fdp_tail(b'\x01\x01\x01\x01\x00', s) for s in configs + pve]
counts['fuzz_pve'] = write('fuzz_pve', pve_items)

q = raw_strings('tests/quensel/quensel_client_test.cpp')
q_items = []
for op in range(6):
    for body in (q + ['[]', 'null', '[{"mac":"bc:24:11:00:00:01","file":"/etc/dnsmasq.d/a.conf|x"}]'])[:12]:
        # framing 0, a listed status (200), body from the front
        q_items.append(body.encode() + bytes([0, 0, 1, 1, op]))
counts['fuzz_quensel'] = write('fuzz_quensel', q_items)

c_items = []
for op in range(6):
    for body in ['null', '{"@id":"x"}', '', '{"error":"invalid traversal path"}', '<html>500</html>']:
        c_items.append(body.encode() + bytes([0, 0, 1, 1, 1, op]))
counts['fuzz_caddy'] = write('fuzz_caddy', c_items)

# Real Caddy 2.6.2 answers of GET /config/apps (deploy/caddy-node.json with a high port, then a
# route of ours and a hand-written one), one with a TLS app, and the shapes the merge refuses.
apps_real = [
    '{"http":{"servers":{"srv0":{"listen":["127.0.0.1:28443"],"routes":[]}}},"pki":{"certificate_authorities":'
    '{"local":{"install_trust":false}}}}\n',
    '{"http":{"servers":{"srv0":{"listen":["127.0.0.1:28443"],"routes":[{"@id":"proxy-105-pve1","handle":[{"handler":'
    '"reverse_proxy","upstreams":[{"dial":"10.20.30.7:80"}]}],"match":[{"host":["web.pve1.lan"]}],"terminal":true},'
    '{"handle":[{"body":"hand \\u003cwritten\\u003e \\u0026 \\u2028 ok","handler":"static_response","status_code":200}],'
    '"match":[{"path":["/x*"]}]}]}}},"pki":{"certificate_authorities":{"local":{"install_trust":false}}}}\n',
    '{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[{"@id":"proxy-105-pve1","match":[{"host":["old.pve1.lan"]}]},'
    '{"@id":"proxy-105-pve1"},{"@id":"hand-written"}]}}},"tls":{"automation":{"policies":[{"@id":"tls-105-pve1",'
    '"issuers":[{"ca":"https://acme.internal:9000/acme/acme/directory","module":"acme","trusted_roots_pem_files":'
    '["/etc/caddy/root_ca.crt"]}],"subjects":["web.pve1.lan"]}]}}}\n',
    'null\n', '{}', '{"http":null,"tls":null}', '{"http":{"servers":{}}}', '{"http":{"servers":{"srv0":{"listen":[":443"]}}}}',
    '{"tls":{"automation":{}}}', '{"http":{"servers":{"srv0":[]}}}', '[]', '{"http":5}']
counts['fuzz_apps_merge'] = write('fuzz_apps_merge', [fdp_tail(bytes([r, p, 0]), a) for a in apps_real
                                                      for r, p in ((3, 3), (1, 0), (0, 2))] +
                                  [fdp_tail(bytes([3, 3, 1]), '')])

journal = ('{"time":"2026-12-15T14:00:00.000+03:00","operation":"provision","mac":"bc:24:11:5e:7a:01","node":"pve1",'
           '"domain":"web.pve1.lan","outcome":"ok","error":"","duration_ms":31250}\n'
           '{"time":"2026-12-15T14:01:00.000+03:00","operation":"replay","mac":"","node":"","domain":"","outcome":"error",'
           '"error":"x","duration_ms":4,"replay_count":1,"replay_errors":["web.pve1.lan: restart: \\u003c"]}\n')
counts['fuzz_journal'] = write('fuzz_journal', [fdp_tail(bytes([0, 40]), journal), fdp_tail(bytes([0, 0]), journal[:-7]),
                                                fdp_tail(bytes([1, 3]), journal + '{"time":"x"'), b'\x00\x00'])

with tempfile.TemporaryDirectory() as t:
    key, crt = os.path.join(t, 'k'), os.path.join(t, 'c')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-keyout', key, '-out', crt, '-days', '1', '-subj', '/CN=web.lan',
                    '-addext', 'subjectAltName=DNS:web.lan,DNS:*.lan,IP:10.0.0.1'],
                   check=True, capture_output=True)
    pem = open(crt).read()
    der = subprocess.run(['openssl', 'x509', '-in', crt, '-outform', 'DER'], check=True, capture_output=True).stdout
counts['fuzz_certs'] = write('fuzz_certs', [b'web.lan\x00' + pem.encode() + b'\x00', b'web.lan' + der + b'\x01',
                                            pem.encode() + pem.encode()])

state = [s for s in raw_strings('tests/state/state_store_test.cpp') + raw_strings('tests/state/crash_test.cpp')
         if s.strip()[:1] in '[n{']
state += ['[]', 'null', '[\n  {\n    "domain": "web.lan",\n    "target_ip": "10.20.30.7",\n    "target_port": "80",\n'
          '    "protocol": "http",\n    "route_id": "tolvin_route_web",\n    "tls_id": "tolvin_tls_web",\n'
          '    "node": "pve1",\n    "updated_at": "2024-01-01T00:00:00+03:00"\n  }\n]']
counts['fuzz_state'] = write('fuzz_state', state)

counts['fuzz_quote'] = write('fuzz_quote', ['', 'plain', 'with blank', 'a=b', 'q"uote', 'tab\there', 'новый',
                                            b'\xff\xfe bad', '\u2028', '\x7f\x00', '\U0001F600', 'x\\y'])
counts['fuzz_router'] = write('fuzz_router', [b'/health\x00', b'/api/state?x=1\x00', b'//api/../health\x00',
                                              b'/a%2F..%2fb\x00', b'http://h/x/./y?q\x00', b'*\x00', b'/%zz\x00',
                                              b'/api/provision/\x01', b'/a/b/../../..\x03'])
for k, v in sorted(counts.items()):
    print(f'{k}: {v} seeds')
