// The explorer in a real browser: Debian's headless Chromium, driven by playwright-core (which
// brings no browser of its own), loads the page from `qpk serve` on 127.0.0.1 and a free port.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { buildDir, qpkCat, run, scratch, writeArchives } from '../test/support.js';
import { TIMEOUT_MS, launchChromium, serve } from './browser.js';

const screenshot = join(buildDir, 'explorer.png');

const work = scratch();
/** @type {string} */
let archive;
/** @type {import('node:child_process').ChildProcessWithoutNullStreams} */
let server;
/** @type {string} */
let url;
/** @type {import('playwright-core').Browser} */
let browser;

before(async () => {
  archive = writeArchives(work.dir, { explorer: [] }).explorer;
  ({ server, url } = await serve(archive));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGINT');
  work.remove();
});

test('the explorer opens the served archive and reads entries inside the page', { timeout: 4 * TIMEOUT_MS }, async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1400 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  /** @type {string[]} */
  const outside = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(url) && !request.url().startsWith('data:')) outside.push(request.url());
  });
  await page.goto(url);
  // The totals are drawn after the grid: wait until every view is.
  await page.waitForSelector('body:not([data-busy])[data-views="drawn"]');

  const stats = JSON.parse(run('qpk', ['stat', '--json', archive]).toString());
  const entryCount = stats.namespaces.reduce((n, ns) => n + ns.total.entries, 0);
  assert.equal(await page.textContent('#entry-count'), entryCount.toLocaleString('en-US'));
  const rows = await page.$$eval('#namespace-totals tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(
    rows.map((r) => r.slice(0, 4)),
    stats.namespaces.map((ns) => [ns.namespace, ns.total.entries, ns.total.bytes, ns.total.stored_bytes].map((v) => v.toLocaleString('en-US'))),
  );

  // Every compressed entry of the page's own reader against qpk cat, plus the stored ones.
  const inPage = await page.evaluate(async () => {
    const archive = /** @type {any} */ (window).qpkExplorer.archive;
    const out = [];
    for (const e of archive.entries) out.push({ namespace: e.namespace, id: e.id, bytes: Array.from(await archive.read(e)) });
    return out;
  });
  assert.equal(inPage.length, entryCount);
  for (const e of inPage) assert.deepEqual(Buffer.from(e.bytes), qpkCat(archive, e), `${e.namespace}:${e.id}`);

  // The table shows only what is in view, and a click shows an entry's first bytes.
  const { drawnRows, fitting } = await page.$eval('#viewport', (v) => ({ drawnRows: v.querySelectorAll('.row').length, fitting: Math.ceil(v.clientHeight / 22) }));
  assert.ok(drawnRows > 0 && drawnRows <= fitting + 10, `${drawnRows} rows drawn for ${fitting} in view`);
  await page.fill('#filter', 'velmora/core');
  await page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 1);
  await page.click('#rows .row');
  await page.waitForFunction(() => /^00000000 {2}4b 54 4f 4d/.test(document.querySelector('#hex')?.textContent ?? ''));
  assert.deepEqual(outside, []);

  mkdirSync(buildDir, { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
});

test('qpk serve stops on Ctrl-C with status 0', { timeout: TIMEOUT_MS }, async () => {
  const exited = new Promise((resolve) => server.once('exit', (code) => resolve(code)));
  server.kill('SIGINT');
  assert.equal(await exited, 0);
});
