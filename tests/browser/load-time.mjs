// Page load to first table: from the start of the host page's navigation to the first row of the
// pending list in the console's frame, in the system Chromium with a fresh cache each run.
//
//   node load-time.mjs [RUNS]             the browser tests' host, the page from tolvin (build/tolvin)
//                                         and its libraries from the CDN (answered from the npm
//                                         packages) and from tolvin
//   node load-time.mjs [RUNS] --lab URL   a running lab's host page (LAB_HOST_PAGE of lab.env)
//
// Prints each run and the median per setting, in milliseconds. Not part of the tests.

import { launchBrowser, openConsole, startHost } from './support.mjs';

const args = process.argv.slice(2);
const runs = Number(args.find((a) => /^\d+$/.test(a)) ?? 15);
const lab = args.includes('--lab') ? args[args.indexOf('--lab') + 1] : null;

// Records, in every frame, the moment the first row of the pending list appears.
function watchFirstRow() {
  new MutationObserver((_, observer) => {
    if (document.querySelector('#tab-pending tbody tr td.font-monospace')) {
      window.firstRowAt = performance.timeOrigin + performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function measure(page, frame) {
  await frame.locator('#tab-pending tbody tr td.font-monospace').first().waitFor();
  const origin = await page.evaluate(() => performance.timeOrigin);
  const at = await frame.locator('html').evaluate(() => window.firstRowAt);
  return at - origin;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await launchBrowser();
const results = {};
try {
  if (lab) {
    results['lab, local'] = [];
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ viewport: { width: 1100, height: 780 } });
      await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/]|localhost[:/])/, (route) => route.abort('blockedbyclient'));
      await context.addInitScript(watchFirstRow);
      const page = await context.newPage();
      await page.goto(lab);
      results['lab, local'].push(await measure(page, page.frameLocator('#plugin')));
      await context.close();
    }
  } else {
    // The two settings take turns, so that a change in the machine's load meets both alike.
    const devices = [{ mac: 'bc:24:11:00:00:01', ip: '10.20.30.50' }];
    const hosts = { cdn: await startHost({ libraries: 'cdn' }), local: await startHost({ libraries: 'local' }) };
    try {
      for (let i = 0; i < runs; i++) {
        for (const [libraries, host] of Object.entries(hosts)) {
          host.script({ 'GET /api/pending': { status: 200, json: devices }, 'GET /api/state': { status: 200, json: [] } });
          const c = await openConsole(browser, host, { init: watchFirstRow });
          (results[`test host, ${libraries}`] ??= []).push(await measure(c.page, c.frame));
          await c.close();
        }
      }
    } finally {
      await Promise.all(Object.values(hosts).map((h) => h.close()));
    }
  }
} finally {
  await browser.close();
}
for (const [key, xs] of Object.entries(results)) {
  console.log(`${key}: median ${median(xs).toFixed(1)} ms over ${xs.length} runs (${xs.map((x) => x.toFixed(0)).join(' ')})`);
}
