// Browser tests of the console page (web/console.html) inside a host page's frame.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { cdnFiles, consolePath, deferred, launchBrowser, openConsole, screenshotDir, startHost } from './support.mjs';

let browser;
let host;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Runs `body` with a freshly opened console over the scripted API `table`. The console reaches
// nothing outside loopback: with local libraries it does not even try. Its page's policy refused
// nothing it did.
async function withConsole(table, opts, body) {
  host.script(table);
  const c = await openConsole(browser, host, opts);
  try {
    await c.ready();
    await body(c);
    if (host.libraries === 'local') assert.deepEqual(c.outside, []);
    assert.deepEqual(await c.cspViolations(), []);
    assert.deepEqual(c.cspLines(), []);
  } finally {
    await c.close();
  }
}

const devices = [
  { mac: 'bc:24:11:00:00:01', ip: '10.20.30.50' },
  { mac: 'BC:24:11:00:00:02', ip: '10.20.30.51' },
];
const routes = [
  {
    domain: 'app.lab.example', target_ip: '10.20.30.105', target_port: '8080', protocol: 'http',
    route_id: 'r_pve1_105', tls_id: 't_pve1_105', node: 'pve1', updated_at: '2026-12-15T04:00:01+01:00',
  },
  {
    domain: 'git.lab.example', target_ip: '10.20.31.112', target_port: '443', protocol: 'https',
    route_id: 'r_pve2_112', tls_id: 't_pve2_112', node: 'pve2', updated_at: '2026-12-15T05:10:00+01:00',
  },
  {
    domain: 'admin.pve2.lab.example', target_ip: '10.20.31.112', target_port: '9000', protocol: 'http',
    route_id: 'proxy-112.admin.pve2', tls_id: 'tls-112.admin.pve2', node: 'pve2',
    updated_at: '2026-12-15T05:10:00+01:00', access: 'office',
  },
];
const withLists = {
  'GET /api/pending': { status: 200, json: devices },
  'GET /api/state': { status: 200, json: routes },
};

// The text of each cell; a cell holding buttons gives their labels joined by " | ".
const rowTexts = (locator) => locator.evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => {
  const buttons = [...c.querySelectorAll('button')];
  return buttons.length ? buttons.map((b) => b.textContent.trim()).join(' | ') : c.textContent.trim();
})));
const tab = (c, name) => c.frame.locator('.nav-link', { hasText: name });
const button = (c, name) => c.frame.getByRole('button', { name, exact: true });

// Every case runs with the libraries from the CDN (the default) and from the plug-in itself.
for (const libraries of ['cdn', 'local']) {
  describe(`libraries from ${libraries}`, () => {
    before(async () => {
      host = await startHost({ libraries });
    });

    after(async () => {
      await host?.close();
    });

    // Screenshots of the CDN run keep their names; the others are prefixed.
    const shot = (name) => `${libraries === 'cdn' ? '' : `${libraries}-`}${name}.png`;

    if (libraries === 'local') {
      it('loads the page and its three libraries from the plug-in, each cached for a year', async () => {
        await withConsole(withLists, {}, async (c) => {
          await c.frame.locator('#tab-pending tbody tr').nth(1).waitFor();
          const cache = 'public, max-age=31536000, immutable';
          // The integrity hashes of web/console.html, in page order.
          const pinned = [...fs.readFileSync(consolePath, 'utf8').matchAll(/integrity="([^"]+)"/g)].map((m) => m[1]);
          const got = host.pluginRequests.map((r) => [r.method, r.path, r.status, r.headers['content-type'],
            r.headers['cache-control'], r.headers['x-content-type-options']]);
          assert.deepEqual(got.sort(), [
            ['GET', '/', 200, 'text/html; charset=utf-8', undefined, 'nosniff'],
            ['GET', '/assets/axios.min.js', 200, 'text/javascript; charset=utf-8', cache, 'nosniff'],
            ['GET', '/assets/bootstrap.min.css', 200, 'text/css; charset=utf-8', cache, 'nosniff'],
            ['GET', '/assets/vue.global.prod.js', 200, 'text/javascript; charset=utf-8', cache, 'nosniff'],
          ]);
          assert.deepEqual(await c.frame.locator('link[rel=stylesheet], script[src]').evaluateAll((els) =>
            els.map((e) => [e.getAttribute('href') ?? e.getAttribute('src'), e.integrity])), [
            ['assets/bootstrap.min.css', pinned[0]],
            ['assets/vue.global.prod.js', pinned[1]],
            ['assets/axios.min.js', pinned[2]],
          ]);
          assert.match(host.tolvinLog(), /msg="tolvin starting"/);
          assert.doesNotMatch(host.tolvinLog(), /WARN/);
        });
      });
    }

    describe('content security policy', () => {
      it('sends the page with nosniff and a policy naming where its libraries come from', async () => {
        await withConsole(withLists, {}, async (c) => {
          await c.frame.locator('#tab-pending tbody tr').nth(1).waitFor();
          const pages = host.pluginRequests.filter((r) => r.path === '/');
          assert.equal(pages.length, 1);
          assert.equal(pages[0].headers['x-content-type-options'], 'nosniff');
          const policy = Object.fromEntries(pages[0].headers['content-security-policy'].split('; ')
            .map((d) => d.split(' ')).map(([name, ...sources]) => [name, sources.filter((v) => !v.startsWith("'sha256-"))]));
          const [css, vue, axios] = Object.keys(cdnFiles);
          const from = (url) => (libraries === 'cdn' ? [url] : ["'self'"]);
          assert.deepEqual(policy, {
            'default-src': ["'none'"],
            'script-src': [...new Set([...from(vue), ...from(axios)]), "'unsafe-eval'"],
            'style-src': from(css),
            'img-src': ['data:'],
            'connect-src': ["'self'"],
            'base-uri': ["'none'"],
            'object-src': ["'none'"],
            'form-action': ["'self'"],
            'frame-ancestors': ["'self'"],
          });
        });
      });

      it('is enforced: an injected inline script and a call to another origin are refused and reported', async () => {
        host.script(withLists);
        const c = await openConsole(browser, host);
        try {
          await c.ready();
          const other = `http://localhost:${host.port}/plugins/tolvin/api/pending`;
          const ran = await c.frame.locator('html').evaluate(async (_, url) => {
            const script = document.createElement('script');
            script.textContent = 'window.injected = true;';
            document.head.appendChild(script);
            const fetched = await fetch(url).then(() => true, () => false);
            return { script: window.injected === true, fetched };
          }, other);
          assert.deepEqual(ran, { script: false, fetched: false });
          assert.deepEqual(await c.cspViolations(), ['script-src-elem inline', `connect-src ${other}`]);
          await c.consoleLine(() => c.cspLines().length >= 2);
        } finally {
          await c.close();
        }
      });

      it('refuses to be framed by another origin, so nothing is sent', async () => {
        host.script({});
        const c = await openConsole(browser, host, { token: 'host-token', frameOrigin: `http://localhost:${host.port}` });
        try {
          await c.consoleLine(() => c.cspLines().some((l) => l.includes("frame-ancestors 'self'")));
          assert.deepEqual(host.requests, []);
        } finally {
          await c.close();
        }
      });
    });

    describe('layout', () => {
      it('shows the texts of the three tabs and the empty lists', async () => {
        await withConsole({}, {}, async (c) => {
          const doc = await c.frame.locator('html').evaluate((el) => ({
            lang: el.lang, theme: el.dataset.bsTheme, title: document.title,
          }));
          assert.deepEqual(doc, { lang: 'ru', theme: 'dark', title: 'Tolvin' });
          assert.equal(await c.frame.locator('h1').textContent(), '🪄 Tolvin');
          assert.deepEqual(await c.frame.locator('.nav-link').allTextContents(),
            ['🔍 Обнаружение', '🗑️ Очистка', '📦 Состояние Caddy', '🩺 Проверка', '📜 Журнал', '🤖 Авто']);
          assert.deepEqual(await c.frame.locator('.nav-link.active').allTextContents(), ['🔍 Обнаружение']);

          const pending = c.frame.locator('#tab-pending');
          assert.equal((await pending.locator('.card-header span').textContent()).trim(), 'Обнаружены новые устройства');
          assert.deepEqual(await rowTexts(pending.locator('thead tr')), [['MAC Адрес', 'Временный IP', 'Действие']]);
          assert.deepEqual(await rowTexts(pending.locator('tbody tr')), [['Нет новых устройств.']]);
          assert.equal(await pending.locator('tbody td').getAttribute('colspan'), '3');
          await button(c, '🔄 Обновить').waitFor();

          await tab(c, 'Очистка').click();
          const cleanup = c.frame.locator('#tab-cleanup');
          await cleanup.waitFor();
          assert.equal(await pending.isVisible(), false);
          assert.equal((await cleanup.locator('.card-header').textContent()).trim(), 'Очистка инфраструктуры (De-provision)');
          assert.equal(await cleanup.locator('p').innerText(),
            'Введите MAC-адрес выключенного контейнера. Плагин сам найдет его и удалит настройки.');
          assert.equal(await cleanup.locator('p b').textContent(), 'выключенного');
          assert.equal(await cleanup.locator('input').getAttribute('placeholder'), 'Например: AA:BB:CC:11:22:33');
          assert.equal(await button(c, '🗑️ Удалить всё').isDisabled(), true);

          await tab(c, 'Состояние Caddy').click();
          const state = c.frame.locator('#tab-state');
          await state.waitFor();
          assert.deepEqual(await c.frame.locator('.nav-link.active').allTextContents(), ['📦 Состояние Caddy']);
          assert.equal((await state.locator('.card-header span').textContent()).trim(), 'Таблица назначений Caddy (routes.json)');
          assert.deepEqual(await rowTexts(state.locator('thead tr')),
            [['Domain', 'IP', 'Port', 'Proto', 'Node', 'Route ID', 'TLS ID', 'Updated']]);
          assert.deepEqual(await rowTexts(state.locator('tbody tr')), [['Файл пуст. Настройте хотя бы один контейнер.']]);
          assert.equal(await state.locator('tbody td').getAttribute('colspan'), '8');
          await button(c, '🔃 Обновить таблицу').waitFor();
          await button(c, '🔄 Обновить API').waitFor();
          assert.equal(await state.locator('p.text-muted').innerText(),
            'Кнопка «Обновить API» читает эту таблицу и повторно пушит все маршруты и TLS-политики в Caddy ' +
            'через UPSERT (PATCH для существующих, POST для новых), затем один раз перезапускает Caddy на каждой затронутой ноде. ' +
            'Используй после жёсткого сброса Caddy.');

          // Opening loads both lists and automatic mode's plan and status once (here unanswered, so
          // nothing is marked); switching tabs loads nothing.
          await host.waitFor('GET', '/api/plan');
          await host.waitFor('GET', '/api/auto');
          assert.deepEqual(host.requests.map((r) => `${r.method} ${r.path}`).sort(),
            ['GET /api/auto', 'GET /api/pending', 'GET /api/plan', 'GET /api/state']);
          for (const r of host.requests) assert.equal(r.host, `127.0.0.1:${host.port}`);
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('lists pending devices and routes, and keeps a screenshot of each tab', async () => {
        fs.mkdirSync(screenshotDir, { recursive: true });
        await withConsole(withLists, {}, async (c) => {
          const pending = c.frame.locator('#tab-pending tbody tr');
          await pending.nth(1).waitFor();
          assert.deepEqual(await rowTexts(pending), [
            ['bc:24:11:00:00:01', '10.20.30.50', '🪄 Полная | 🌐 Только DNS'],
            ['BC:24:11:00:00:02', '10.20.30.51', '🪄 Полная | 🌐 Только DNS'],
          ]);
          assert.match(await pending.first().locator('td').first().getAttribute('class'), /font-monospace/);
          await c.page.screenshot({ path: path.join(screenshotDir, shot('pending')) });

          await tab(c, 'Очистка').click();
          await c.frame.locator('#tab-cleanup input').fill('BC:24:11:00:00:02');
          await c.page.screenshot({ path: path.join(screenshotDir, shot('cleanup')) });

          await tab(c, 'Состояние Caddy').click();
          const state = c.frame.locator('#tab-state tbody tr');
          await state.nth(1).waitFor();
          assert.deepEqual(await rowTexts(state), [
            ['app.lab.example', '10.20.30.105', '8080', 'http', 'pve1', 'r_pve1_105', 't_pve1_105', '2026-12-15T04:00:01+01:00'],
            ['git.lab.example', '10.20.31.112', '443', 'https', 'pve2', 'r_pve2_112', 't_pve2_112', '2026-12-15T05:10:00+01:00'],
            ['admin.pve2.lab.example🔒 office', '10.20.31.112', '9000', 'http', 'pve2', 'proxy-112.admin.pve2', 'tls-112.admin.pve2', '2026-12-15T05:10:00+01:00'],
          ]);
          assert.equal(await state.first().locator('.badge').textContent(), 'http');
          // Every name of a guest is a row of its own, and a name behind a policy shows it.
          assert.equal(await state.nth(0).locator('.route-access').count(), 0);
          assert.equal(await state.nth(2).locator('.route-access').getAttribute('title'), 'Доступ по политике office');
          await c.page.screenshot({ path: path.join(screenshotDir, shot('state')) });
          await host.waitFor('GET', '/api/plan');
          await host.waitFor('GET', '/api/auto');
          assert.equal(host.requests.length, 4);
        });
      });

      it('lists the journal newest first with coloured outcomes, refreshes it, and keeps a screenshot', async () => {
        fs.mkdirSync(screenshotDir, { recursive: true });
        const journal = [
          { time: '2026-12-15T15:02:10.120+01:00', operation: 'replay', mac: '', node: '', domain: '', outcome: 'error',
            error: '', duration_ms: 4210, replay_count: 1, replay_errors: ['git.lab.example: tls policy: boom'] },
          { time: '2026-12-15T15:01:00.000+01:00', operation: 'deprovision', mac: 'bc:24:11:00:00:02', node: 'pve2',
            domain: 'git.lab.example', outcome: 'running', error: 'container is running: status="running", stop it first',
            duration_ms: 35 },
          { time: '2026-12-15T15:00:30.500+01:00', operation: 'provision_dns_only', mac: 'bc:24:11:00:00:09', node: '',
            domain: '', outcome: 'not_found', error: 'find by mac: container not found', duration_ms: 120 },
          { time: '2026-12-15T15:00:00.000+01:00', operation: 'provision', mac: 'bc:24:11:00:00:01', node: 'pve1',
            domain: 'app.lab.example', outcome: 'ok', error: '', duration_ms: 2875 },
        ];
        await withConsole({ ...withLists, 'GET /api/journal': { status: 200, json: journal } }, {}, async (c) => {
          await host.waitFor('GET', '/api/state');
          assert.equal(host.sent('GET', '/api/journal').length, 0);
          await tab(c, 'Журнал').click();
          const rows = c.frame.locator('#tab-journal tbody tr');
          await rows.nth(3).waitFor();
          assert.deepEqual(await rowTexts(c.frame.locator('#tab-journal thead tr')),
            [['Время', 'Операция', 'Гость / MAC', 'Нода', 'Итог', 'Длительность', 'Ошибка']]);
          assert.deepEqual(await rowTexts(rows), [
            ['2026-12-15T15:02:10.120+01:00', 'replay (1)', '', '', 'error', '4.21 с', 'git.lab.example: tls policy: boom'],
            ['2026-12-15T15:01:00.000+01:00', 'deprovision', 'git.lab.example', 'pve2', 'running', '0.04 с',
              'container is running: status="running", stop it first'],
            ['2026-12-15T15:00:30.500+01:00', 'provision_dns_only', 'bc:24:11:00:00:09', '', 'not_found', '0.12 с',
              'find by mac: container not found'],
            ['2026-12-15T15:00:00.000+01:00', 'provision', 'app.lab.example', 'pve1', 'ok', '2.88 с', ''],
          ]);
          assert.deepEqual(await rows.locator('.badge').evaluateAll((els) => els.map((e) => e.className)), [
            'badge text-bg-danger', 'badge text-bg-info', 'badge text-bg-warning', 'badge text-bg-success',
          ]);
          await c.page.screenshot({ path: path.join(screenshotDir, shot('journal')) });

          await button(c, '🔃 Обновить').click();
          await host.waitFor('GET', '/api/journal', 2);
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('shows the error of a journal that cannot be read', async () => {
        const table = { ...withLists, 'GET /api/journal': { status: 500, json: { error: 'read journal: denied' } } };
        await withConsole(table, {}, async (c) => {
          await tab(c, 'Журнал').click();
          await host.waitFor('GET', '/api/journal');
          await c.frame.locator('#tab-journal tbody td', { hasText: 'read journal: denied' }).waitFor();
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('treats a null list answer as empty', async () => {
        const table = { 'GET /api/pending': { status: 200, json: null }, 'GET /api/state': { status: 200, raw: '' } };
        await withConsole(table, {}, async (c) => {
          await host.waitFor('GET', '/api/state');
          assert.deepEqual(await rowTexts(c.frame.locator('#tab-pending tbody tr')), [['Нет новых устройств.']]);
          await tab(c, 'Состояние Caddy').click();
          assert.deepEqual(await rowTexts(c.frame.locator('#tab-state tbody tr')),
            [['Файл пуст. Настройте хотя бы один контейнер.']]);
          assert.deepEqual(c.dialogs, []);
        });
      });
    });

    describe('token', () => {
      const cases = [
        { name: 'the host token is sent as a bearer token', opts: { token: 'tok-123' }, want: 'Bearer tok-123' },
        { name: 'no host token sends no header, even with a token in the page storage',
          opts: { ownToken: 'own-456' }, want: undefined },
        { name: 'an empty host token sends no header', opts: { token: '', ownToken: 'own-456' }, want: undefined },
      ];
      for (const tc of cases) {
        it(tc.name, async () => {
          const table = { ...withLists, 'POST /api/provision': { status: 200, json: { message: 'ok' } } };
          await withConsole(table, tc.opts, async (c) => {
            await button(c, '🌐 Только DNS').first().click();
            await c.dialog(1);
            await host.waitFor('GET', '/api/pending', 2);
            await host.waitFor('GET', '/api/plan');
            await host.waitFor('GET', '/api/auto');
            assert.equal(host.requests.length, 6);
            for (const r of host.requests) assert.equal(r.headers.authorization, tc.want, `${r.method} ${r.path}`);
          });
        });
      }

      it('reads the page storage only when reading the parent storage raises an error', async () => {
        await withConsole({}, { token: 'frame-token', parentStorageThrows: true }, async (c) => {
          await host.waitFor('GET', '/api/state');
          await host.waitFor('GET', '/api/pending');
          await host.waitFor('GET', '/api/plan');
          await host.waitFor('GET', '/api/auto');
          for (const r of host.requests) assert.equal(r.headers.authorization, 'Bearer frame-token');
        });
      });
    });

    describe('provisioning', () => {
      it('sends the MAC, disables only that row while it runs, then alerts and reloads the pending list', async () => {
        const answer = deferred();
        const table = { ...withLists, 'POST /api/provision': () => answer.promise };
        await withConsole(table, {}, async (c) => {
          const rows = c.frame.locator('#tab-pending tbody tr');
          await rows.nth(1).waitFor();
          await rows.nth(1).getByRole('button', { name: '🪄 Полная' }).click();
          const req = await host.waitFor('POST', '/api/provision');
          assert.deepEqual(JSON.parse(req.body), { mac: 'BC:24:11:00:00:02', dnsOnly: false });
          assert.match(req.headers['content-type'], /^application\/json/);

          const busy = rows.nth(1).getByRole('button');
          await c.frame.getByRole('button', { name: 'Настройка...' }).waitFor();
          assert.deepEqual(await busy.allTextContents(), ['Настройка...', '🌐 Только DNS']);
          assert.deepEqual(await Promise.all([busy.nth(0).isDisabled(), busy.nth(1).isDisabled()]), [true, true]);
          const other = rows.nth(0).getByRole('button');
          assert.deepEqual(await Promise.all([other.nth(0).isEnabled(), other.nth(1).isEnabled()]), [true, true]);

          answer.resolve({ status: 200, json: { message: 'Успех! app.lab.example -> 10.20.30.105' } });
          assert.deepEqual(await c.dialog(1), { type: 'alert', message: 'Успех! app.lab.example -> 10.20.30.105' });
          await host.waitFor('GET', '/api/pending', 2);
          await rows.nth(1).getByRole('button', { name: '🪄 Полная' }).waitFor();
          assert.equal(await rows.nth(1).getByRole('button', { name: '🪄 Полная' }).isEnabled(), true);
          assert.equal(host.sent('GET', '/api/state').length, 1);
        });
      });

      it('sends dnsOnly for the DNS-only button', async () => {
        const table = { ...withLists, 'POST /api/provision': { status: 200, json: { message: 'DNS готов' } } };
        await withConsole(table, {}, async (c) => {
          await c.frame.locator('#tab-pending tbody tr').nth(1).waitFor();
          await button(c, '🌐 Только DNS').first().click();
          const req = await host.waitFor('POST', '/api/provision');
          assert.deepEqual(JSON.parse(req.body), { mac: 'bc:24:11:00:00:01', dnsOnly: true });
          assert.equal((await c.dialog(1)).message, 'DNS готов');
          await host.waitFor('GET', '/api/pending', 2);
        });
      });

      const failures = [
        { name: 'an error answer shows its text', answer: { status: 404, json: { error: 'find by mac: container not found' } },
          want: 'find by mac: container not found' },
        { name: 'no answer at all shows the fallback', answer: { drop: true }, want: 'Ошибка' },
        { name: 'an answer without JSON shows the fallback', answer: { status: 502, type: 'text/html', raw: '<h1>Bad Gateway</h1>' },
          want: 'Ошибка' },
      ];
      for (const tc of failures) {
        it(`failure: ${tc.name}`, async () => {
          const table = { ...withLists, 'POST /api/provision': tc.answer };
          await withConsole(table, {}, async (c) => {
            const row = c.frame.locator('#tab-pending tbody tr').first();
            await row.getByRole('button', { name: '🪄 Полная' }).click();
            assert.deepEqual(await c.dialog(1), { type: 'alert', message: tc.want });
            // The row is usable again: its label is back and neither button is disabled.
            await row.getByRole('button', { name: '🪄 Полная' }).waitFor();
            assert.deepEqual(await row.getByRole('button').evaluateAll((bs) => bs.map((b) => b.disabled)), [false, false]);
            assert.equal(host.sent('GET', '/api/pending').length, 1);
          });
        });
      }
    });

    describe('deprovisioning', () => {
      it('keeps the delete button disabled and sends nothing while the MAC is empty', async () => {
        await withConsole({}, {}, async (c) => {
          await tab(c, 'Очистка').click();
          const del = button(c, '🗑️ Удалить всё');
          assert.equal(await del.isDisabled(), true);
          await del.click({ force: true });
          await c.frame.locator('#tab-cleanup input').fill('aa');
          assert.equal(await del.isEnabled(), true);
          await c.frame.locator('#tab-cleanup input').fill('');
          assert.equal(await del.isDisabled(), true);
          // A later request proves that the click sent nothing before it.
          await tab(c, 'Обнаружение').click();
          await button(c, '🔄 Обновить').click();
          await host.waitFor('GET', '/api/pending', 2);
          assert.deepEqual(host.requests.filter((r) => r.method !== 'GET'), []);
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('asks first, and sends nothing when declined', async () => {
        await withConsole({}, { decline: true }, async (c) => {
          await tab(c, 'Очистка').click();
          await c.frame.locator('#tab-cleanup input').fill('AA:BB:CC:11:22:33');
          await button(c, '🗑️ Удалить всё').click();
          assert.deepEqual(await c.dialog(1), { type: 'confirm', message: 'Удалить конфиги для AA:BB:CC:11:22:33?' });
          await tab(c, 'Обнаружение').click();
          await button(c, '🔄 Обновить').click();
          await host.waitFor('GET', '/api/pending', 2);
          assert.deepEqual(host.requests.filter((r) => r.method !== 'GET'), []);
          await tab(c, 'Очистка').click();
          assert.equal(await c.frame.locator('#tab-cleanup input').inputValue(), 'AA:BB:CC:11:22:33');
        });
      });

      it('deletes after confirmation, clears the input and reloads the pending list', async () => {
        const table = { 'DELETE /api/deprovision': { status: 200, json: { message: 'Успешно удалено из Dnsmasq и Caddy' } } };
        await withConsole(table, {}, async (c) => {
          await tab(c, 'Очистка').click();
          await c.frame.locator('#tab-cleanup input').fill(' aa:bb:cc:11:22:33');
          await button(c, '🗑️ Удалить всё').click();
          const req = await host.waitFor('DELETE', '/api/deprovision');
          assert.deepEqual(JSON.parse(req.body), { mac: ' aa:bb:cc:11:22:33' });
          assert.match(req.headers['content-type'], /^application\/json/);
          assert.deepEqual(await c.dialog(2), { type: 'alert', message: 'Успешно удалено из Dnsmasq и Caddy' });
          await host.waitFor('GET', '/api/pending', 2);
          assert.equal(await c.frame.locator('#tab-cleanup input').inputValue(), '');
          assert.equal(host.sent('GET', '/api/state').length, 1);
        });
      });

      const failures = [
        { name: 'a refusal for a running guest shows the error text',
          answer: { status: 409, json: { error: 'container 105 on pve1: container is running' } },
          want: 'container 105 on pve1: container is running' },
        { name: 'no answer shows the fallback', answer: { drop: true }, want: 'Ошибка удаления' },
      ];
      for (const tc of failures) {
        it(`failure: ${tc.name}`, async () => {
          await withConsole({ 'DELETE /api/deprovision': tc.answer }, {}, async (c) => {
            await tab(c, 'Очистка').click();
            await c.frame.locator('#tab-cleanup input').fill('AA:BB');
            await button(c, '🗑️ Удалить всё').click();
            assert.deepEqual(await c.dialog(2), { type: 'alert', message: tc.want });
            assert.equal(await c.frame.locator('#tab-cleanup input').inputValue(), 'AA:BB');
            assert.equal(host.sent('GET', '/api/pending').length, 1);
          });
        });
      }
    });

    describe('state table and replay', () => {
      it('asks first, and sends nothing when declined', async () => {
        await withConsole({}, { decline: true }, async (c) => {
          await tab(c, 'Состояние Caddy').click();
          await button(c, '🔄 Обновить API').click();
          assert.deepEqual(await c.dialog(1), {
            type: 'confirm',
            message: 'Перезаписать конфиг Caddy из файла таблицы? Это перезапустит Caddy на затронутых нодах.',
          });
          await button(c, '🔃 Обновить таблицу').click();
          await host.waitFor('GET', '/api/state', 2);
          assert.deepEqual(host.sent('POST', '/api/replay'), []);
          assert.equal(c.dialogs.length, 1);
        });
      });

      const summaries = [
        { name: 'three restored with two errors', json: { ok: 3, errors: ['route r_a: status 500', 'restart pve2: timeout'] },
          want: 'Восстановлено: 3\nОшибки (2):\nroute r_a: status 500\nrestart pve2: timeout' },
        { name: 'no errors', json: { ok: 5, errors: [] }, want: 'Восстановлено: 5' },
      ];
      for (const tc of summaries) {
        it(`replay summary: ${tc.name}`, async () => {
          const answer = deferred();
          await withConsole({ 'POST /api/replay': () => answer.promise }, {}, async (c) => {
            await tab(c, 'Состояние Caddy').click();
            await button(c, '🔄 Обновить API').click();
            const req = await host.waitFor('POST', '/api/replay');
            assert.equal(req.body, '');
            const busy = button(c, 'Восстановление...');
            await busy.waitFor();
            assert.equal(await busy.isDisabled(), true);

            answer.resolve({ status: 200, json: tc.json });
            assert.deepEqual(await c.dialog(2), { type: 'alert', message: tc.want });
            await host.waitFor('GET', '/api/state', 2);
            const idle = button(c, '🔄 Обновить API');
            await idle.waitFor();
            assert.equal(await idle.isEnabled(), true);
            assert.equal(host.sent('GET', '/api/pending').length, 1);
          });
        });
      }

      const failures = [
        { name: 'an error answer shows its text', answer: { status: 500, json: { error: 'load state: bad JSON' } },
          want: 'load state: bad JSON' },
        { name: 'no answer shows the fallback', answer: { drop: true }, want: 'Ошибка восстановления' },
      ];
      for (const tc of failures) {
        it(`replay failure: ${tc.name}`, async () => {
          await withConsole({ 'POST /api/replay': tc.answer }, {}, async (c) => {
            await tab(c, 'Состояние Caddy').click();
            await button(c, '🔄 Обновить API').click();
            assert.deepEqual(await c.dialog(2), { type: 'alert', message: tc.want });
            await button(c, '🔄 Обновить API').waitFor();
            assert.equal(await button(c, '🔄 Обновить API').isEnabled(), true);
            assert.equal(host.sent('GET', '/api/state').length, 1);
          });
        });
      }

      it('alerts when the state table cannot be loaded, but only logs a failed pending list', async () => {
        const table = {
          'GET /api/pending': { status: 500, json: { error: 'get leases: status 502' } },
          'GET /api/state': { drop: true },
        };
        await withConsole(table, {}, async (c) => {
          assert.deepEqual(await c.dialog(1), { type: 'alert', message: 'Ошибка загрузки состояния' });
          await host.waitFor('GET', '/api/pending');
          c.declineConfirms(false);
          await button(c, '🔄 Обновить').click();
          await host.waitFor('GET', '/api/pending', 2);
          // The failure is logged by the same step that would have shown an alert.
          await c.consoleLine((lines) => lines.filter((l) => l.startsWith('error: loading pending devices failed')).length >= 2);
          assert.equal(c.dialogs.length, 1);

          host.script({ 'GET /api/state': { status: 500, json: { error: 'read state: permission denied' } } });
          await tab(c, 'Состояние Caddy').click();
          await button(c, '🔃 Обновить таблицу').click();
          assert.deepEqual(await c.dialog(2), { type: 'alert', message: 'read state: permission denied' });
        });
      });
    });

    describe('check tab', () => {
      const report = {
        ok: false,
        checks: [
          { node: '-', check: 'config', status: 'ok', detail: '', fix: '' },
          { node: '-', check: 'ca.roots', status: 'fail', detail: 'open /etc/caddy/root_ca.crt: No such file or directory',
            fix: 'Copy the CA root to `caddy.ca_roots` on Tolvin\'s machine too.' },
          { node: 'pve1', check: 'pve.guests', status: 'warn', detail: 'the token sees no guest',
            fix: 'Grant `PVEAuditor` on `/vms` to both the user and the token.' },
          { node: 'pve1', check: 'drift', status: 'warn', detail: '1 objects recorded in the state file are missing from Caddy',
            fix: 'Replay the routes (console: "Повторить маршруты", or POST /api/replay).' },
        ],
        drift: [
          { node: 'pve1', kind: 'missing', id: 'proxy-105-pve1', domain: 'web.pve1.lan' },
          { node: 'pve1', kind: 'orphan', id: 'tls-107-pve1', domain: 'old.pve1.lan', instance: 'http://10.20.30.5:2019' },
        ],
      };

      it('runs the check when opened, colours each line and keeps a screenshot', async () => {
        fs.mkdirSync(screenshotDir, { recursive: true });
        await withConsole({ 'GET /api/check': { status: 200, json: report } }, {}, async (c) => {
          assert.deepEqual(host.sent('GET', '/api/check'), []);
          await tab(c, 'Проверка').click();
          await host.waitFor('GET', '/api/check');
          const checkTab = c.frame.locator('#tab-check');
          await checkTab.locator('#check-drift tbody tr').nth(1).waitFor();
          assert.equal((await checkTab.locator('.card-header .badge').first().textContent()).trim(), 'есть ошибки');
          assert.deepEqual(await checkTab.locator('.card > .card-header:not(.bg-secondary):not(.bg-warning)').allTextContents(),
            ['Общее', 'Нода pve1']);
          const lines = checkTab.locator('.card:not(#check-drift) tbody tr');
          assert.deepEqual(await rowTexts(lines), report.checks.map((l) => [l.check, l.status, l.detail, l.fix]));
          assert.deepEqual(await lines.evaluateAll((rows) => rows.map((r) => [r.className, r.querySelector('.badge').className])), [
            ['table-success', 'badge text-bg-success'],
            ['table-danger', 'badge text-bg-danger'],
            ['table-warning', 'badge text-bg-warning'],
            ['table-warning', 'badge text-bg-warning'],
          ]);
          assert.deepEqual(await rowTexts(checkTab.locator('#check-drift tbody tr')), [
            ['pve1', 'есть в файле, нет в Caddy', 'proxy-105-pve1', 'web.pve1.lan'],
            ['pve1 · http://10.20.30.5:2019', 'есть в Caddy, нет в файле', 'tls-107-pve1', 'old.pve1.lan'],
          ]);
          await c.page.screenshot({ path: path.join(screenshotDir, shot('check')), fullPage: true });

          // Switching back and forth keeps the report; the button runs the check again.
          await tab(c, 'Состояние Caddy').click();
          await tab(c, 'Проверка').click();
          assert.equal(host.sent('GET', '/api/check').length, 1);
          await button(c, '▶️ Проверить').click();
          await host.waitFor('GET', '/api/check', 2);
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('replays the routes from the drift list after the replay confirm, then checks again', async () => {
        const table = {
          'GET /api/check': { status: 200, json: report },
          'POST /api/replay': { status: 200, json: { ok: 1, errors: [] } },
        };
        await withConsole(table, { decline: true }, async (c) => {
          await tab(c, 'Проверка').click();
          await button(c, '🔄 Повторить маршруты').click();
          assert.deepEqual(await c.dialog(1), {
            type: 'confirm',
            message: 'Перезаписать конфиг Caddy из файла таблицы? Это перезапустит Caddy на затронутых нодах.',
          });
          assert.deepEqual(host.sent('POST', '/api/replay'), []);

          c.declineConfirms(false);
          await button(c, '🔄 Повторить маршруты').click();
          await host.waitFor('POST', '/api/replay');
          assert.deepEqual(await c.dialog(3), { type: 'alert', message: 'Восстановлено: 1' });
          await host.waitFor('GET', '/api/check', 3);
        });
      });

      it('alerts the error of a check that could not run', async () => {
        await withConsole({ 'GET /api/check': { status: 500, json: { error: 'boom' } } }, {}, async (c) => {
          await tab(c, 'Проверка').click();
          assert.deepEqual(await c.dialog(1), { type: 'alert', message: 'boom' });
          assert.equal(await button(c, '▶️ Проверить').isEnabled(), true);
        });
      });
    });

    describe('auto tab', () => {
      const plan = {
        changes: [
          { action: 'publish', vmid: 120, node: 'pve1', domain: 'new.pve1.lan', reason: '', mac: 'bc:24:11:00:00:02' },
          { action: 'update', vmid: 105, node: 'pve1', domain: 'app.lab.example', reason: 'port 8080 -> 3000', mac: '' },
          { action: 'remove', vmid: 107, node: 'pve1', domain: 'old.pve1.lan', reason: 'untagged for 5m0s', mac: '' },
          { action: 'restore', vmid: 108, node: 'pve1', domain: 'db.pve1.lan', reason: 'missing from Caddy', mac: '' },
          { action: 'wait', vmid: 109, node: 'pve2', domain: 'tmp.pve2.lan', reason: 'gone, removed in 4m0s', mac: '' },
          { action: 'hold', vmid: 110, node: 'pve2', domain: 'a.pve2.lan', reason: '12 removals over the limit of 10', mac: '' },
          { action: 'skip', vmid: 111, node: 'pve2', domain: '', reason: 'no port tag', mac: 'bc:24:11:00:00:01' },
        ],
        errors: ['pve3: list resources: status 401: no ticket'],
      };
      const status = {
        enabled: true,
        last: { start: '2026-12-15T15:00:00+01:00', duration_ms: 1234, outcome: 'failed', error: 'pve3: list resources: status 401' },
        next: '2026-12-15T15:00:31+01:00',
      };
      const autoTable = { ...withLists, 'GET /api/plan': { status: 200, json: plan }, 'GET /api/auto': { status: 200, json: status } };
      const badges = (rows) => rows.evaluateAll((rs) => rs.map((r) => r.querySelectorAll('.auto-badge').length));

      it('colours the plan by action, shows the passes, marks the pending devices it publishes, and keeps a screenshot', async () => {
        fs.mkdirSync(screenshotDir, { recursive: true });
        await withConsole(autoTable, {}, async (c) => {
          // Loaded on opening, for the pending tab: only the device of a "publish" line is marked,
          // its MAC compared without case; a "skip" line's is not.
          const pending = c.frame.locator('#tab-pending tbody tr');
          await pending.nth(1).locator('.auto-badge').waitFor();
          assert.deepEqual(await badges(pending), [0, 1]);
          assert.equal((await pending.nth(1).locator('.auto-badge').textContent()).trim(), 'авто');

          await tab(c, 'Авто').click();
          await host.waitFor('GET', '/api/plan', 2);
          await host.waitFor('GET', '/api/auto', 2);
          const autoTab = c.frame.locator('#tab-auto');
          const rows = autoTab.locator('#auto-plan tbody tr');
          await rows.nth(6).waitFor();
          assert.deepEqual(await rowTexts(autoTab.locator('#auto-plan thead tr')),
            [['Действие', 'VMID', 'Нода', 'Домен', 'MAC', 'Причина']]);
          assert.deepEqual(await rowTexts(rows), plan.changes.map((l) => [l.action, String(l.vmid), l.node, l.domain, l.mac, l.reason]));
          assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => [r.className, r.querySelector('.badge').className])), [
            ['table-success', 'badge text-bg-success'],
            ['table-primary', 'badge text-bg-primary'],
            ['table-danger', 'badge text-bg-danger'],
            ['table-info', 'badge text-bg-info'],
            ['table-secondary', 'badge text-bg-secondary'],
            ['table-warning', 'badge text-bg-warning'],
            ['text-body-secondary', 'badge text-bg-light'],
          ]);
          assert.deepEqual(await autoTab.locator('#auto-plan-errors li').allTextContents(), plan.errors);
          assert.equal((await autoTab.locator('#auto-status .card-header .badge').textContent()).trim(), 'включён');
          assert.equal((await autoTab.locator('#auto-last').innerText()).replace(/\s+/g, ' ').trim(),
            '2026-12-15T15:00:00+01:00, 1.23 с failed pve3: list resources: status 401');
          assert.equal(await autoTab.locator('#auto-last .badge').getAttribute('class'), 'badge ms-1 text-bg-danger');
          assert.equal((await autoTab.locator('#auto-next').textContent()).trim(), '2026-12-15T15:00:31+01:00');
          assert.equal(await button(c, 'Синхронизировать сейчас').isEnabled(), true);
          assert.equal(await autoTab.locator('#auto-run-result').count(), 0);
          await c.page.screenshot({ path: path.join(screenshotDir, shot('auto')), fullPage: true });
          assert.deepEqual(host.sent('POST', '/api/auto/run'), []);
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('syncs on the button: one POST, busy meanwhile, then its result and the plan, status and pending list reloaded', async () => {
        const answer = deferred();
        let planNow = plan;
        const table = { ...autoTable, 'GET /api/plan': () => ({ status: 200, json: planNow }), 'POST /api/auto/run': () => answer.promise };
        await withConsole(table, {}, async (c) => {
          await tab(c, 'Авто').click();
          const autoTab = c.frame.locator('#tab-auto');
          await autoTab.locator('#auto-plan tbody tr').nth(6).waitFor();
          await button(c, 'Синхронизировать сейчас').click();
          const req = await host.waitFor('POST', '/api/auto/run');
          assert.equal(req.body, '');
          const busy = button(c, 'Синхронизация...');
          await busy.waitFor();
          assert.equal(await busy.isDisabled(), true);

          // The pass published the new guest; the next plan is empty.
          planNow = { changes: [], errors: [] };
          answer.resolve({ status: 200, json: {
            start: '2026-12-15T15:01:00+01:00', duration_ms: 2400, outcome: 'ok', error: '',
            changes: [plan.changes[0], plan.changes[5]],
          } });
          const result = autoTab.locator('#auto-run-result');
          await result.waitFor();
          assert.equal(await result.getAttribute('class'), 'alert alert-success');
          assert.equal((await result.locator('div').first().innerText()).replace(/\s+/g, ' ').trim(),
            'Проход 2026-12-15T15:01:00+01:00: ok, 2.40 с, изменений: 2');
          assert.deepEqual((await result.locator('li').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()), [
            'publish 120 pve1 new.pve1.lan',
            'hold 110 pve2 a.pve2.lan (12 removals over the limit of 10)',
          ]);
          assert.deepEqual(await result.locator('li .badge').evaluateAll((els) => els.map((e) => e.className)),
            ['badge text-bg-success', 'badge text-bg-warning']);
          await host.waitFor('GET', '/api/plan', 3);
          await host.waitFor('GET', '/api/auto', 3);
          await host.waitFor('GET', '/api/pending', 2);
          await autoTab.locator('#auto-plan tbody td', { hasText: 'Изменений нет: всё опубликовано, как задают теги.' }).waitFor();
          await button(c, 'Синхронизировать сейчас').waitFor();
          assert.equal(await button(c, 'Синхронизировать сейчас').isEnabled(), true);
          assert.deepEqual(await badges(c.frame.locator('#tab-pending tbody tr')), [0, 0]);
          assert.equal(host.sent('POST', '/api/auto/run').length, 1);
          assert.deepEqual(c.dialogs, []);
        });
      });

      const runFailures = [
        { name: 'an error answer shows its text', answer: { status: 500, json: { error: 'shutting down' } }, want: 'shutting down' },
        { name: 'no answer shows the fallback', answer: { drop: true }, want: 'Ошибка синхронизации' },
        { name: 'a failed pass shows its error',
          answer: { status: 200, json: { start: '2026-12-15T15:01:00+01:00', duration_ms: 50, outcome: 'failed',
            error: 'pve3: list resources: timeout\nload pve1: status 500', changes: [] } },
          want: 'Проход 2026-12-15T15:01:00+01:00: failed, 0.05 с, изменений не было\npve3: list resources: timeout\nload pve1: status 500' },
      ];
      for (const tc of runFailures) {
        it(`sync failure: ${tc.name}`, async () => {
          await withConsole({ ...autoTable, 'POST /api/auto/run': tc.answer }, {}, async (c) => {
            await tab(c, 'Авто').click();
            await c.frame.locator('#auto-plan tbody tr').nth(6).waitFor();
            await button(c, 'Синхронизировать сейчас').click();
            const result = c.frame.locator('#auto-run-result');
            await result.waitFor();
            assert.equal(await result.getAttribute('class'), 'alert alert-danger');
            assert.equal((await result.innerText()).split('\n').map((l) => l.replace(/\s+/g, ' ').trim()).join('\n'), tc.want);
            await host.waitFor('GET', '/api/plan', 3);
            assert.equal(await button(c, 'Синхронизировать сейчас').isEnabled(), true);
            assert.deepEqual(c.dialogs, []);
          });
        });
      }

      const releaseQuestion = 'Разрешить удаления, задержанные лимитом? Следующий проход выполнит их без учёта max_removals.';

      it('approves held removals on the button after asking: one POST with the token, busy meanwhile, then the count and the plan', async () => {
        const answer = deferred();
        const table = { ...autoTable, 'POST /api/auto/release': () => answer.promise };
        await withConsole(table, { token: 'tok-7', decline: true }, async (c) => {
          await tab(c, 'Авто').click();
          const autoTab = c.frame.locator('#tab-auto');
          await autoTab.locator('#auto-plan tbody tr').nth(6).waitFor();
          await button(c, 'Разрешить удаления').click();
          assert.deepEqual(await c.dialog(1), { type: 'confirm', message: releaseQuestion });

          c.declineConfirms(false);
          await button(c, 'Разрешить удаления').click();
          const req = await host.waitFor('POST', '/api/auto/release');
          assert.equal(req.body, '');
          assert.equal(req.headers.authorization, 'Bearer tok-7');
          const busy = button(c, 'Разрешение...');
          await busy.waitFor();
          assert.equal(await busy.isDisabled(), true);

          answer.resolve({ status: 200, json: { released: 12 } });
          const result = autoTab.locator('#auto-release-result');
          await result.waitFor();
          assert.equal(await result.getAttribute('class'), 'alert alert-success');
          assert.equal((await result.innerText()).trim(), 'Разрешено удалений: 12');
          await host.waitFor('GET', '/api/plan', 3);
          assert.equal(await button(c, 'Разрешить удаления').isEnabled(), true);
          // The declined question sent nothing; only the plan is reloaded.
          assert.equal(host.sent('POST', '/api/auto/release').length, 1);
          assert.equal(host.sent('GET', '/api/auto').length, 2);
          assert.equal(c.dialogs.length, 2);
        });
      });

      const releaseFailures = [
        { name: 'automatic mode off', answer: { status: 409, json: { error: 'automatic mode is off' } }, want: 'automatic mode is off' },
        { name: 'automatic mode not available', answer: { status: 503, json: { error: 'automatic mode is not available' } },
          want: 'automatic mode is not available' },
        { name: 'no answer shows the fallback', answer: { drop: true }, want: 'Ошибка разрешения удалений' },
      ];
      for (const tc of releaseFailures) {
        it(`release failure: ${tc.name}`, async () => {
          await withConsole({ ...autoTable, 'POST /api/auto/release': tc.answer }, {}, async (c) => {
            await tab(c, 'Авто').click();
            await c.frame.locator('#auto-plan tbody tr').nth(6).waitFor();
            await button(c, 'Разрешить удаления').click();
            const result = c.frame.locator('#auto-release-result');
            await result.waitFor();
            assert.equal(await result.getAttribute('class'), 'alert alert-danger');
            assert.equal((await result.innerText()).trim(), tc.want);
            await host.waitFor('GET', '/api/plan', 3);
            assert.equal(await button(c, 'Разрешить удаления').isEnabled(), true);
          });
        });
      }

      it('while automatic mode is off: the plan as a dry run, no marks, no sync, no release', async () => {
        const off = { enabled: false, last: null, next: null };
        await withConsole({ ...autoTable, 'GET /api/auto': { status: 200, json: off } }, {}, async (c) => {
          await host.waitFor('GET', '/api/plan');
          await host.waitFor('GET', '/api/auto');
          await tab(c, 'Авто').click();
          const autoTab = c.frame.locator('#tab-auto');
          await autoTab.locator('#auto-plan tbody tr').nth(6).waitFor();
          assert.equal((await autoTab.locator('#auto-status .card-header .badge').textContent()).trim(), 'выключен');
          assert.equal((await autoTab.locator('#auto-last').textContent()).trim(), 'ещё не было');
          assert.equal((await autoTab.locator('#auto-next').textContent()).trim(),
            'не запланирован: автоматический режим выключен (auto.enabled)');
          assert.equal(await button(c, 'Синхронизировать сейчас').isDisabled(), true);
          assert.equal(await button(c, 'Разрешить удаления').isDisabled(), true);
          await tab(c, 'Обнаружение').click();
          assert.deepEqual(await badges(c.frame.locator('#tab-pending tbody tr')), [0, 0]);
          assert.deepEqual(host.sent('POST', '/api/auto/run'), []);
        });
      });

      it('shows the errors of automatic mode in its tab, and the rest of the console works', async () => {
        const table = {
          ...withLists,
          'GET /api/plan': { status: 500, json: { error: 'load state: bad JSON' } },
          'GET /api/auto': { status: 503, json: { error: 'automatic mode is not available' } },
        };
        await withConsole(table, {}, async (c) => {
          const pending = c.frame.locator('#tab-pending tbody tr');
          await pending.nth(1).waitFor();
          await host.waitFor('GET', '/api/plan');
          await host.waitFor('GET', '/api/auto');
          assert.deepEqual(await badges(pending), [0, 0]);
          await tab(c, 'Авто').click();
          const autoTab = c.frame.locator('#tab-auto');
          await autoTab.locator('#auto-plan tbody td', { hasText: 'load state: bad JSON' }).waitFor();
          assert.equal((await autoTab.locator('#auto-status-error').textContent()).trim(), 'automatic mode is not available');
          assert.equal(await button(c, 'Синхронизировать сейчас').isDisabled(), true);
          await tab(c, 'Состояние Caddy').click();
          await c.frame.locator('#tab-state tbody tr').nth(1).waitFor();
          assert.deepEqual(c.dialogs, []);
        });
      });

      it('marks the journal lines of automatic mode and counts a hold', async () => {
        const journal = [
          { time: '2026-12-15T15:01:00.000+01:00', operation: 'hold', mac: '', node: '', domain: '', outcome: 'held',
            error: 'auto removals held back: a.pve2.lan, b.pve2.lan', duration_ms: 2400, origin: 'auto', held_removals: 2 },
          { time: '2026-12-15T15:00:00.000+01:00', operation: 'publish', mac: 'bc:24:11:00:00:02', node: 'pve1',
            domain: 'new.pve1.lan', outcome: 'ok', error: '', duration_ms: 2875, origin: 'auto' },
          { time: '2026-12-15T14:00:00.000+01:00', operation: 'provision', mac: 'bc:24:11:00:00:01', node: 'pve1',
            domain: 'app.lab.example', outcome: 'ok', error: '', duration_ms: 2875 },
        ];
        await withConsole({ ...withLists, 'GET /api/journal': { status: 200, json: journal } }, {}, async (c) => {
          await tab(c, 'Журнал').click();
          const rows = c.frame.locator('#tab-journal tbody tr');
          await rows.nth(2).waitFor();
          assert.deepEqual((await rowTexts(rows)).map((r) => r.slice(1, 5)), [
            ['hold (2)авто', '', '', 'held'],
            ['publishавто', 'new.pve1.lan', 'pve1', 'ok'],
            ['provision', 'app.lab.example', 'pve1', 'ok'],
          ]);
          assert.deepEqual(await rows.locator('td:nth-child(5) .badge').evaluateAll((els) => els.map((e) => e.className)),
            ['badge text-bg-warning', 'badge text-bg-success', 'badge text-bg-success']);
        });
      });
    });

    describe('library integrity', () => {
      const libraries = [
        { name: 'vue', match: 'vue.global.prod.js', js: true },
        { name: 'axios', match: 'axios.min.js', js: true },
        { name: 'bootstrap', match: 'bootstrap.min.css', js: false },
      ];
      for (const lib of libraries) {
        it(`refuses a modified ${lib.name} file`, async () => {
          host.script({});
          const tamper = (url, body) => (url.endsWith(lib.match) ? Buffer.concat([body, Buffer.from('\n/* x */\n')]) : body);
          const c = await openConsole(browser, host, { tamper });
          try {
            // The host page's load event waits for its frame, whose scripts and style sheet have then run or failed.
            const frame = c.page.frame({ url: /\/plugins\/tolvin\/$/ });
            await c.consoleLine((lines) => lines.some((l) =>
              l.includes("Failed to find a valid digest in the 'integrity' attribute") && l.includes(lib.match)));
            const loaded = await frame.evaluate(() => ({
              vue: typeof Vue !== 'undefined',
              axios: typeof axios !== 'undefined',
              css: document.querySelector('link[rel=stylesheet]').sheet !== null,
            }));
            assert.deepEqual(loaded, { vue: lib.name !== 'vue', axios: lib.name !== 'axios', css: lib.name !== 'bootstrap' });
            if (lib.js) {
              // Without the library the page never starts: its template stays hidden and nothing is requested.
              assert.equal(await frame.locator('h1').isVisible(), false);
              assert.deepEqual(host.requests, []);
            } else {
              await frame.locator('h1').waitFor();
            }
          } finally {
            await c.close();
          }
        });
      }
    });
  });
}
