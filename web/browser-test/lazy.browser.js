// The explorer on a pack whose table is many pages: rows first, the rest of the table in the
// background. The test answers the page's range requests itself and holds the one for the whole
// table until it has seen what must come before it: nothing here waits for time.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { QpkArchive, formatId } from '../qpk.js';
import { writePack } from '../test/pack.js';
import { buildDir, scratch } from '../test/support.js';
import { TIMEOUT_MS, launchChromium, serve } from './browser.js';

const PAGE_RECORDS = 16;

const work = scratch();
/** @type {Uint8Array} */
let bytes;
/** @type {QpkArchive} */
let local;
/** @type {import('node:child_process').ChildProcessWithoutNullStreams} */
let server;
let pageUrl = '';
/** @type {import('playwright-core').Browser} */
let browser;

before(async () => {
  const pack = writePack(work.dir);
  bytes = new Uint8Array(readFileSync(pack));
  local = await QpkArchive.fromBytes(bytes);
  ({ server, url: pageUrl } = await serve(pack));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGINT');
  work.remove();
});

/**
 * Answers the page's range requests for `url` from the pack's bytes, holding the request for the
 * whole entry table (what loading the rest of the table asks for) until `release` is called.
 * @param {import('playwright-core').Page} page @param {string} url
 */
async function servePackHoldingTable(page, url) {
  const { indexOffset, entryCount } = local.header;
  /** @type {() => void} */ let release = () => {};
  const released = new Promise((resolve) => (release = () => resolve(undefined)));
  /** @type {() => void} */ let held = () => {};
  const tableAsked = new Promise((resolve) => (held = () => resolve(undefined)));
  await page.route(url, async (route) => {
    const [, first, last] = (/^bytes=(\d+)-(\d+)$/.exec(route.request().headers().range ?? '') ?? []).map(Number);
    if (first === indexOffset && last + 1 === indexOffset + 60 * entryCount) {
      held();
      await released;
    }
    const end = Math.min(last, bytes.length - 1);
    await route.fulfill({
      status: 206,
      headers: { 'Content-Range': `bytes ${first}-${end}/${bytes.length}`, ETag: '"lazy"', 'Cache-Control': 'no-store' },
      body: Buffer.from(bytes.subarray(first, end + 1)),
    });
  });
  return { tableAsked, release };
}

/** Whether the grid shows row `index` (0-based, table order) as `entry`. */
const rowShows = (/** @type {number} */ index, /** @type {string} */ id) =>
  `document.querySelector('#rows .row:not(.pending)[aria-rowindex="${index + 2}"] .cell.id')?.textContent === '${id}'`;

test('the grid shows its first rows, a link its entry, and scrolled rows, before the table is loaded', { timeout: 2 * TIMEOUT_MS }, async () => {
  const entries = local.entries;
  assert.ok(entries.length > 40 * PAGE_RECORDS, `${entries.length} entries`);
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  /** @type {string[]} */
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const packUrl = `${pageUrl}packs/lazy.qpk`;
  const table = await servePackHoldingTable(page, packUrl);
  const linked = entries.at(-3);
  const label = `${linked.namespace}:${formatId(linked.id)}`;
  await page.goto(`${pageUrl}?url=${encodeURIComponent(packUrl)}&pageRecords=${PAGE_RECORDS}#${label}`);

  await page.waitForFunction(rowShows(0, formatId(entries[0].id)));
  await table.tableAsked;
  await page.waitForSelector(`#details[data-entry="${label}"]`);
  await page.$eval('#viewport', (viewport) => (viewport.scrollTop = viewport.scrollHeight));
  await page.waitForFunction(rowShows(entries.length - 1, formatId(entries.at(-1).id)));
  const loading = await page.evaluate(() => ({
    table: document.body.dataset.table,
    complete: /** @type {any} */ (window).qpkExplorer.archive.complete,
    progress: !(/** @type {HTMLElement} */ (document.querySelector('#table-progress')).hidden),
    filter: /** @type {HTMLInputElement} */ (document.querySelector('#filter')).disabled,
    views: document.body.dataset.views ?? '',
    viewsShown: getComputedStyle(/** @type {Element} */ (document.querySelector('.views'))).display !== 'none',
  }));
  assert.deepEqual(loading, { table: 'loading', complete: false, progress: true, filter: true, views: '', viewsShown: false });
  mkdirSync(buildDir, { recursive: true });
  await page.screenshot({ path: join(buildDir, 'explorer-lazy.png') });

  table.release();
  await page.waitForSelector('body[data-table="complete"][data-views="drawn"]');
  const loaded = await page.evaluate(() => {
    const bar = /** @type {HTMLProgressElement} */ (document.querySelector('#table-loaded'));
    return { value: bar.value, max: bar.max, filter: /** @type {HTMLInputElement} */ (document.querySelector('#filter')).disabled, count: document.querySelector('#entry-count')?.textContent };
  });
  assert.deepEqual(loaded, { value: entries.length, max: entries.length, filter: false, count: entries.length.toLocaleString('en-US') });
  await page.waitForSelector(`#details[data-entry="${label}"]`);
  assert.deepEqual(errors, []);
  await page.close();
});
