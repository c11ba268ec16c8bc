// Test support for the console page: a loopback server that plays the host (a page framing the
// console, a scripted API under /plugins/tolvin/api/, and every other plug-in path passed on to the
// tolvin binary, which serves the page with its headers), the system Chromium driven by
// playwright-core, and the page's libraries from one of two places, as plugin.console_assets
// chooses: "cdn", the CDN answered from the npm packages so the integrity hashes are checked, or
// "local", the libraries from tolvin itself with every request to a non-loopback address refused.
// Every frame records the Content-Security-Policy violations it sees.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const consolePath = path.resolve(here, '../../web/console.html');
// The binary that serves the page and, in "local" mode, its libraries (the build folder's, unless named).
export const tolvinPath = process.env.TOLVIN_BIN || path.resolve(here, '../../build/tolvin');
export const screenshotDir =
  process.env.TOLVIN_SCREENSHOT_DIR || path.join(os.tmpdir(), 'tolvin-console-screenshots');

// The CDN addresses the page uses, answered with these package files.
export const cdnFiles = {
  'https://cdn.jsdelivr.net/npm/bootstrap@5.3.0/dist/css/bootstrap.min.css': {
    file: 'bootstrap/dist/css/bootstrap.min.css',
    type: 'text/css; charset=utf-8',
  },
  'https://cdn.jsdelivr.net/npm/vue@3.4.38/dist/vue.global.prod.js': {
    file: 'vue/dist/vue.global.prod.js',
    type: 'application/javascript; charset=utf-8',
  },
  'https://cdn.jsdelivr.net/npm/axios@1.21.1/dist/axios.min.js': {
    file: 'axios/dist/axios.min.js',
    type: 'application/javascript; charset=utf-8',
  },
};

function readCdnFile(url) {
  return fs.readFileSync(path.join(here, 'node_modules', cdnFiles[url].file));
}

// A promise with its resolve function, to hold an API answer until the test releases it.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// Waits until `predicate()` holds, re-checking whenever `emitter` signals a change.
function waitUntil(subscribers, predicate) {
  return new Promise((resolve) => {
    const check = () => {
      const v = predicate();
      if (v) {
        subscribers.delete(check);
        resolve(v);
      }
    };
    subscribers.add(check);
    check();
  });
}

const hostPage = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Quensel</title></head>
<body style="margin:0;background:#111">
<script>
  const params = new URLSearchParams(location.search);
  const store = window.hostStorage || localStorage;
  if (params.has('token')) store.setItem('token', params.get('token'));
  else store.removeItem('token');
  const frame = document.createElement('iframe');
  frame.id = 'console';
  frame.src = params.get('frame') || '/plugins/tolvin/';
  frame.style = 'width:100%;height:760px;border:0';
  document.body.appendChild(frame);
</script>
</body></html>`;

// Starts the tolvin binary on a Unix socket in a folder of its own, with plugin.console_assets
// `libraries`; resolves once it listens.
async function startTolvin(libraries) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvin-console-'));
  const socket = path.join(dir, 'tolvin.sock');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ plugin: { console_assets: libraries } }));
  const log = fs.openSync(path.join(dir, 'tolvin.log'), 'w');
  const child = spawn(tolvinPath, [], {
    env: { ...process.env, CONFIG_PATH: path.join(dir, 'config.json'), PLUGIN_SOCKET: socket,
      STATE_FILE: path.join(dir, 'routes.json') },
    stdio: ['ignore', 'ignore', log],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let i = 0; !fs.existsSync(socket); i++) {
    if (child.exitCode !== null || i === 200) {
      child.kill('SIGKILL');
      throw new Error(`${tolvinPath} did not start: ${fs.readFileSync(path.join(dir, 'tolvin.log'), 'utf8')}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    socket,
    log: () => fs.readFileSync(path.join(dir, 'tolvin.log'), 'utf8'),
    async stop() {
      child.kill('SIGTERM');
      await exited;
      fs.closeSync(log);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Passes a request for the page or a library on to tolvin's socket and its answer back, and
// hands the answer to `seen`.
function forward(tolvin, req, res, pluginPath, seen) {
  const out = http.request({ socketPath: tolvin.socket, path: pluginPath, method: req.method }, (answer) => {
    seen(answer);
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  out.on('error', () => { res.writeHead(502); res.end(); });
  out.end();
}

// The host: serves the host page, passes the console page and the plug-in's other paths on to
// tolvin, and answers the API from its script. Every API request is recorded with its method,
// path, headers and body; every other request to the plug-in is recorded in `pluginRequests` with
// its path and the answer's status and headers.
export async function startHost({ libraries = 'cdn' } = {}) {
  const tolvin = await startTolvin(libraries);
  const requests = [];
  const pluginRequests = [];
  const subscribers = new Set();
  const notify = () => { for (const s of [...subscribers]) s(); };
  let handlers = new Map();
  let current = null;

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://host');
      const body = Buffer.concat(chunks).toString('utf8');
      if (url.pathname === '/host.html') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end(hostPage);
        return;
      }
      const prefix = '/plugins/tolvin';
      if (url.pathname.startsWith(prefix + '/') && !url.pathname.startsWith(prefix + '/api/')) {
        const pluginPath = url.pathname.slice(prefix.length);
        forward(tolvin, req, res, pluginPath, (answer) => {
          pluginRequests.push({ method: req.method, path: pluginPath, status: answer.statusCode, headers: answer.headers });
        });
        return;
      }
      if (!url.pathname.startsWith(prefix + '/api/')) {
        res.writeHead(404);
        res.end();
        return;
      }
      const record = {
        method: req.method,
        path: url.pathname.slice(prefix.length),
        host: req.headers.host,
        headers: req.headers,
        body,
      };
      // A request that a closed console sent late (a reload after its last dialog) is answered but
      // not counted against the console of the next test.
      if (req.headers['x-test-console'] === current) {
        requests.push(record);
        notify();
      }
      const key = `${record.method} ${record.path}`;
      const handler = handlers.get(key) || defaultAnswer(key);
      const answer = await handler(record);
      if (answer.drop) {
        // No answer at all: the connection closes before a status line.
        req.socket.destroy();
        return;
      }
      res.writeHead(answer.status, { 'content-type': answer.type || 'application/json' });
      res.end(answer.raw !== undefined ? answer.raw : JSON.stringify(answer.json) + '\n');
    });
  });
  // Node closes idle keep-alive connections after 5 s by default; a browser that reuses such a
  // connection at that moment silently sends its GET again, which would count twice. Keep idle
  // connections open for longer than any test.
  server.keepAliveTimeout = 120000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;

  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    libraries,
    requests,
    pluginRequests,
    tolvinLog: () => tolvin.log(),
    // Forgets the requests so far and counts from now on only those of the console with this id.
    // Both happen at once: a late request of the console before, arriving while the next one is
    // being opened, must neither stay in the list nor be counted.
    attach(id) {
      current = id;
      requests.length = 0;
      pluginRequests.length = 0;
    },
    // Replaces the scripted answers: a map of "METHOD /api/path" to an answer or a function of the request.
    script(table) {
      handlers = new Map(Object.entries(table).map(([k, v]) => [k, typeof v === 'function' ? v : () => v]));
    },
    // The requests with this method and path so far.
    sent(method, apiPath) {
      return requests.filter((r) => r.method === method && r.path === apiPath);
    },
    // Resolves once `count` requests with this method and path have arrived.
    waitFor(method, apiPath, count = 1) {
      return waitUntil(subscribers, () => {
        const list = requests.filter((r) => r.method === method && r.path === apiPath);
        return list.length >= count ? list[count - 1] : null;
      });
    },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      await tolvin.stop();
    },
  };
}

function defaultAnswer(key) {
  if (key === 'GET /api/pending' || key === 'GET /api/state') return () => ({ status: 200, json: [] });
  return () => ({ status: 404, json: { error: 'not scripted' } });
}

export async function launchBrowser() {
  // playwright-core gives every launch a fresh temporary profile folder (--user-data-dir) of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Numbers the consoles opened, for the host to tell their requests apart.
let consoleCount = 0;

// Opens the host page framing the console in a fresh browser context (its own storage).
//   token: the host's localStorage "token" (absent when undefined)
//   ownToken: a "token" in the console frame's own storage, kept apart from the host's
//   frameOrigin: load the console from this origin instead of the host's
//   parentStorageThrows: reading the host window's storage from the frame raises an error
//   tamper: function(url, body) -> body, to tamper with a library file
//   decline: answer confirm dialogs with "cancel"
//   init: a function to run in every frame before its scripts
export async function openConsole(browser, host, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 780 } });
  const id = String(++consoleCount);
  host.attach(id);
  await context.setExtraHTTPHeaders({ 'x-test-console': id });
  // Nothing leaves the machine: with the CDN it is answered locally, every other remote address
  // is refused, and the console's attempts are kept.
  const outside = [];
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/]|localhost[:/])/, (route) => {
    const url = route.request().url();
    if (host.libraries !== 'cdn' || !cdnFiles[url]) {
      outside.push(url);
      return route.abort('blockedbyclient');
    }
    let body = readCdnFile(url);
    if (opts.tamper) body = opts.tamper(url, body);
    return route.fulfill({
      status: 200,
      body,
      headers: { 'content-type': cdnFiles[url].type, 'access-control-allow-origin': '*' },
    });
  });
  if (opts.tamper && host.libraries === 'local') {
    await context.route(/\/plugins\/tolvin\/assets\//, async (route) => {
      const answer = await route.fetch();
      const body = opts.tamper(route.request().url(), await answer.body());
      return route.fulfill({ response: answer, body });
    });
  }
  // Each frame keeps the policy violations it sees, "<directive> <blocked address>".
  await context.addInitScript(() => {
    window.cspViolations = [];
    window.addEventListener('securitypolicyviolation', (e) => {
      window.cspViolations.push(`${e.effectiveDirective} ${e.blockedURI}`);
    });
  });
  if (opts.init) await context.addInitScript(opts.init);
  if (opts.ownToken !== undefined) {
    // In a same-origin frame both windows share one storage; a frame-only storage stands in for the
    // page's own, so the test can tell which one was read.
    await context.addInitScript((token) => {
      if (window === window.top) return;
      const own = new Map([['token', token]]);
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        value: { getItem: (k) => (own.has(k) ? own.get(k) : null), setItem: (k, v) => own.set(k, String(v)) },
      });
    }, opts.ownToken);
  }
  if (opts.parentStorageThrows) {
    // The host window refuses every read of its storage from the frame, as a foreign origin would.
    await context.addInitScript(() => {
      if (window !== window.top) return;
      window.hostStorage = window.localStorage;
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() { throw new DOMException('denied', 'SecurityError'); },
      });
    });
  }

  const page = await context.newPage();
  const dialogs = [];
  const subscribers = new Set();
  const console = [];
  const state = { decline: !!opts.decline };
  const notify = () => { for (const s of [...subscribers]) s(); };
  page.on('console', (m) => {
    console.push(`${m.type()}: ${m.text()}`);
    notify();
  });
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && state.decline) await d.dismiss();
    else await d.accept();
    notify();
  });

  const params = new URLSearchParams();
  if (opts.token !== undefined) params.set('token', opts.token);
  if (opts.frameOrigin) params.set('frame', `${opts.frameOrigin}/plugins/tolvin/`);
  await page.goto(`${host.origin}/host.html?${params}`);
  const frame = page.frameLocator('#console');

  return {
    context,
    page,
    frame,
    dialogs,
    console,
    // The addresses outside loopback that the console tried to reach and was refused.
    outside,
    // Answer confirm dialogs with "cancel" (true) or "OK" (false) from now on.
    declineConfirms(decline) { state.decline = decline; },
    // Resolves with the `n`-th dialog (1-based) once it has been shown and answered.
    dialog(n) { return waitUntil(subscribers, () => dialogs[n - 1]); },
    // Resolves once `predicate(lines)` holds for the console lines of the page and its frame.
    consoleLine(predicate) { return waitUntil(subscribers, () => predicate(console)); },
    // Resolves once the application has rendered (the template is hidden until then).
    ready() { return frame.locator('h1').waitFor({ state: 'visible' }); },
    // The policy violations seen in the console's frame so far, and the browser's console lines
    // about the policy (a refused frame, for one, is reported only there).
    async cspViolations() {
      return frame.locator('html').evaluate(() => window.cspViolations);
    },
    cspLines() { return console.filter((l) => l.includes('Content Security Policy')); },
    close() { return context.close(); },
  };
}
