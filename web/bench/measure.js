// Times the reader on one archive, with the native reader beside it as the yardstick:
//   node bench/measure.js ARCHIVE
// - node: every entry read and decompressed from memory, against `qpk verify` (libzstd, which
//   also decodes every entry) on the same file;
// - the explorer in headless chromium over `qpk serve`: time until the table is drawn, bytes and
//   requests it took, the time the page took to draw its treemap and landblock map and, from a
//   click, the largest graphics object's model, then every entry read and decompressed inside
//   the page.
// Rates are decompressed bytes per second of wall time. Not run by the tests.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import { QpkArchive } from '../qpk.js';
import { binDir } from '../test/support.js';

const archivePath = process.argv[2];
if (!archivePath) throw new Error('usage: node bench/measure.js ARCHIVE');
const mbps = (/** @type {number} */ bytes, /** @type {number} */ ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);

async function inNode() {
  const archive = await QpkArchive.fromBytes(new Uint8Array(readFileSync(archivePath)));
  const started = performance.now();
  let total = 0;
  for (const entry of archive.entries) total += (await archive.read(entry)).length;
  const ms = performance.now() - started;
  const verifyStarted = performance.now();
  execFileSync(join(binDir, 'qpk'), ['verify', archivePath]);
  const verifyMs = performance.now() - verifyStarted;
  console.log(`node: ${archive.entries.length} entries, ${total} bytes in ${ms.toFixed(0)} ms: ${mbps(total, ms)} MB/s`);
  console.log(`qpk verify (yardstick): ${verifyMs.toFixed(0)} ms: ${mbps(total, verifyMs)} MB/s`);
}

async function inBrowser() {
  const server = spawn(join(binDir, 'qpk'), ['serve', archivePath, '--port', '0']);
  const url = await new Promise((resolve) => server.stdout.on('data', (d) => resolve(/at (http:\S+)/.exec(String(d))?.[1])));
  const browser = await chromium.launch({ executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(), args: ['--no-sandbox', '--headless=new'] });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(600_000);
    const started = Date.now();
    await page.goto(url);
    await page.waitForSelector('body[data-ready="true"]');
    const wall = Date.now() - started;
    const shown = await page.evaluate(() => {
      const state = /** @type {any} */ (window).qpkExplorer;
      return { openMs: state.openMs, bytes: state.source.bytesFetched, requests: state.source.requests, entries: state.archive.entries.length };
    });
    console.log(`page: ${shown.entries} entries shown ${wall} ms after navigation (${shown.openMs.toFixed(0)} ms from open to table), ${shown.bytes} archive bytes in ${shown.requests} requests`);
    await inViews(page);
    const read = await page.evaluate(async () => {
      const { archive, source } = /** @type {any} */ (window).qpkExplorer;
      const bytes = new Uint8Array(await (await fetch(source.url)).arrayBuffer());
      const local = await archive.constructor.fromBytes(bytes);
      const started = performance.now();
      let total = 0;
      for (const entry of local.entries) total += (await local.read(entry)).length;
      return { total, ms: performance.now() - started };
    });
    console.log(`browser: ${read.total} bytes decompressed in ${read.ms.toFixed(0)} ms: ${mbps(read.total, read.ms)} MB/s`);
  } finally {
    await browser.close();
    server.kill('SIGINT');
  }
}

/**
 * The treemap and the landblock map as the page timed them, and the time from a click on the
 * largest graphics object's row to its drawn model. Pages without these views print nothing.
 * @param {import('playwright-core').Page} page
 */
async function inViews(page) {
  await page.waitForSelector('body[data-views="drawn"]');
  const views = await page.evaluate(() => {
    const state = /** @type {any} */ (window).qpkExplorer;
    return 'treemapMs' in state ? { treemapMs: state.treemapMs, mapMs: state.mapMs, landblocks: state.landblocks } : null;
  });
  if (!views) return;
  console.log(`page: treemap drawn in ${views.treemapMs.toFixed(0)} ms, landblock map (${views.landblocks} landblocks) in ${views.mapMs.toFixed(0)} ms`);
  await page.fill('#filter', 'gfxobj');
  await page.click('#table-head .storedSize');
  await page.click('#table-head .storedSize');
  await page.waitForFunction(() => document.querySelector('#table-head .storedSize')?.textContent?.endsWith('▼'));
  const id = await page.textContent('#rows .row .id');
  const started = Date.now();
  await page.click('#rows .row');
  await page.waitForFunction(() => /** @type {any} */ (window).qpkExplorer.model !== null);
  const model = await page.evaluate(() => /** @type {any} */ (window).qpkExplorer.model);
  console.log(`page: GfxObj ${id} (${model.counts.vertices} vertices, ${model.counts.polygons} drawing polygons) drawn ${Date.now() - started} ms after the click (${model.ms.toFixed(0)} ms in the page)`);
}

await inNode();
await inBrowser();
