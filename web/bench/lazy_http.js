// What lazy opening costs over HTTP, counted from the server's side:
//   node bench/lazy_http.js ARCHIVE
// Serves ARCHIVE with nginx on 127.0.0.1 and prints, from nginx's access log (requests, body
// bytes) and node's process.memoryUsage (heap after a garbage collection, each step in a fresh
// node process):
// - opening and reading the table's first entry, and opening and reading a random entry;
// - 1,000 random entries read one by one through one archive (the page cache at its default
//   bound), then the same 1,000 in one readMany;
// - one landblock, its two records and every cell, in one readMany on a freshly opened archive;
// - the whole table loaded in the background (loadTable), beside an eager opening;
// - the explorer in headless Chromium over `qpk serve`, the network throttled to 50 Mbit/s and
//   20 ms: time to its first rows, and to the whole table loaded.
// Not run by the tests; the figures are for docs/browser.md and the targets.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, linkSync, mkdtempSync, rmSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HttpRangeSource, QpkArchive } from '../qpk.js';
import { startNginx } from '../test/nginx.js';
import { binDir } from '../test/support.js';

const self = fileURLToPath(import.meta.url);
const KiB = 1024;

/** A seeded generator, so that two runs read the same entries. @param {number} seed */
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

/** The archive's bytes from the local file, for choosing what the measured steps read. @param {string} path */
async function fileSource(path) {
  const handle = await open(path);
  const { size } = await handle.stat();
  return {
    length: size,
    close: () => handle.close(),
    read: async (/** @type {number} */ offset, /** @type {number} */ length) => {
      const bytes = new Uint8Array(length);
      await handle.read(bytes, 0, length, offset);
      return bytes;
    },
  };
}

/**
 * The keys each step reads: the first entry, 1,000 random entries (each a random record of a
 * random page), and 20 landblocks whole (a random cell entry's landblock).
 * @param {string} path
 */
async function chooseKeys(path) {
  const source = await fileSource(path);
  try {
    return await keysOf(await QpkArchive.open(source, { lazy: true }));
  } finally {
    await source.close();
  }
}

/** @param {QpkArchive} archive */
async function keysOf(archive) {
  const next = random(1);
  const first = (await archive.pageEntries(0))[0];
  /** @type {[string, number][]} */
  const entries = [];
  while (entries.length < 1000) {
    const page = await archive.pageEntries(Math.floor(next() * archive.pageCount));
    const e = page[Math.floor(next() * page.length)];
    entries.push([e.namespace, e.id]);
  }
  const landblocks = [];
  for (const [namespace, id] of entries) {
    if (namespace !== 'eor/cell' || landblocks.length === 20) continue;
    landblocks.push(await landblockKeys(archive, id >>> 16));
  }
  return { first: /** @type {[string, number]} */ ([first.namespace, first.id]), entries, landblocks };
}

/** A landblock's cells (from 0x0100 up, while they exist) and its two records. @param {QpkArchive} archive @param {number} block */
async function landblockKeys(archive, block) {
  /** @type {[string, number][]} */
  const keys = [];
  for (let cell = 0x100; cell < 0xfffe; ++cell) {
    const id = ((block << 16) | cell) >>> 0;
    if (!(await archive.lookup('eor/cell', id))) break;
    keys.push(['eor/cell', id]);
  }
  for (const record of [0xfffe, 0xffff]) keys.push(['eor/cell', ((block << 16) | record) >>> 0]);
  return keys;
}

// ---- the measured steps, each run in a child process: `node lazy_http.js --step NAME URL KEYS` ----

/** A lazy archive and the source it reads through, which counts its requests. @param {string} url */
async function openCounted(url) {
  const source = await HttpRangeSource.open(url, globalThis.fetch.bind(globalThis));
  return { archive: await QpkArchive.open(source, { lazy: true }), source };
}

const steps = {
  /** @param {string} url @param {any} keys */
  async first(url, keys) {
    const archive = await QpkArchive.fromUrl(url, { lazy: true });
    await archive.read(.../** @type {[string, number]} */ (keys.first));
    return { heap: heapAfterCollection() };
  },
  /** @param {string} url @param {any} keys */
  async randomFirst(url, keys) {
    const archive = await QpkArchive.fromUrl(url, { lazy: true });
    await archive.read(...keys.entry);
    return { heap: heapAfterCollection() };
  },
  /** @param {string} url @param {any} keys */
  async random(url, keys) {
    const { archive, source } = await openCounted(url);
    const opened = source.requests;
    let cachePeak = 0;
    for (const key of keys.entries) {
      await archive.read(...key);
      cachePeak = Math.max(cachePeak, archive.cachedTableBytes);
    }
    return { opened, cachePeak, heap: heapAfterCollection() };
  },
  /** @param {string} url @param {any} keys */
  async randomMany(url, keys) {
    const archive = await QpkArchive.fromUrl(url, { lazy: true });
    await archive.readMany(keys.entries);
    return { opened: 2 };
  },
  /** @param {string} url @param {any} keys */
  async landblock(url, keys) {
    const { archive, source } = await openCounted(url);
    const opened = source.requests;
    await archive.readMany(keys.landblock);
    return { opened, entries: keys.landblock.length };
  },
  /** @param {string} url */
  async loadTable(url) {
    const archive = await QpkArchive.fromUrl(url, { lazy: true });
    const started = performance.now();
    await archive.loadTable();
    return { ms: performance.now() - started };
  },
  /** @param {string} url */
  async eager(url) {
    const started = performance.now();
    await QpkArchive.fromUrl(url);
    return { ms: performance.now() - started };
  },
};

function heapAfterCollection() {
  /** @type {any} */ (globalThis).gc();
  return process.memoryUsage().heapUsed;
}

/**
 * Runs one step in a fresh node process and reads what nginx logged for it.
 * @param {Awaited<ReturnType<typeof startNginx>>} nginx @param {string} url @param {string} step @param {any} keys
 */
async function measure(nginx, url, step, keys) {
  const from = (await nginx.requests()).length;
  const out = execFileSync(process.execPath, ['--expose-gc', self, '--step', step, url, JSON.stringify(keys)], { maxBuffer: 1 << 26 });
  const logged = (await nginx.requests()).slice(from);
  return { ...JSON.parse(String(out)), requests: logged.length, bytes: logged.reduce((n, r) => n + r.bytes, 0) };
}

/**
 * The explorer page served by `qpk serve` with the archive, in Chromium with the network held
 * to 50 Mbit/s each way and 20 ms: milliseconds from navigation to its first rows, and to the
 * whole table loaded.
 * @param {string} archive
 */
async function explorerTimes(archive) {
  // Imported here: the measured steps' heap must not hold the browser driver.
  const { chromium } = await import('playwright-core');
  const server = spawn(join(binDir, 'qpk'), ['serve', archive, '--port', '0']);
  const url = await new Promise((resolve) => server.stdout.on('data', (d) => resolve(/at (http:\S+)/.exec(String(d))?.[1])));
  const browser = await chromium.launch({ executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(), args: ['--no-sandbox', '--headless=new'] });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(600_000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: 50e6 / 8, uploadThroughput: 50e6 / 8 });
    const started = Date.now();
    await page.goto(url);
    await page.waitForSelector('body[data-ready="true"]');
    const rows = Date.now() - started;
    await page.waitForSelector('body[data-table="complete"]');
    return { rows, table: Date.now() - started };
  } finally {
    await browser.close();
    server.kill('SIGINT');
  }
}

const mb = (/** @type {number} */ n) => `${(n / 1e6).toFixed(1)} MB`;
const mib = (/** @type {number} */ n) => `${(n / KiB / KiB).toFixed(2)} MiB`;
const kib = (/** @type {number} */ n) => `${(n / KiB).toFixed(1)} KiB`;

async function main() {
  const archive = resolve(process.argv[2] ?? '');
  if (!process.argv[2]) throw new Error('usage: node bench/lazy_http.js ARCHIVE');
  const work = mkdtempSync(join(tmpdir(), 'qpk-lazy-bench-'));
  const root = join(work, 'www');
  execFileSync('mkdir', ['-p', root]);
  try {
    linkSync(archive, join(root, basename(archive)));
  } catch {
    copyFileSync(archive, join(root, basename(archive)));
  }
  const nginx = await startNginx(join(work, 'nginx'), root);
  try {
    const url = nginx.url(basename(archive));
    const keys = await chooseKeys(archive);
    const first = await measure(nginx, url, 'first', keys);
    console.log(`open + the first entry: ${first.requests} requests, ${kib(first.bytes)}, heap ${mb(first.heap)}`);
    const cold = [];
    for (const entry of keys.entries.slice(0, 20)) cold.push(await measure(nginx, url, 'randomFirst', { entry }));
    const average = (/** @type {string} */ field) => cold.reduce((n, c) => n + c[field], 0) / cold.length;
    console.log(`open + a random entry (20 tries): ${average('requests').toFixed(2)} requests, ${kib(average('bytes'))}, heap ${mb(average('heap'))} on average; at most ${Math.max(...cold.map((c) => c.requests))} requests`);
    const one = await measure(nginx, url, 'random', keys);
    const reads = one.requests - one.opened;
    console.log(`1,000 random entries, one read each: ${reads} requests (${(reads / 1000).toFixed(3)} per entry), ${mb(one.bytes)}; page cache at most ${mib(one.cachePeak)}`);
    const many = await measure(nginx, url, 'randomMany', keys);
    console.log(`the same 1,000 in one readMany: ${many.requests - many.opened} requests, ${mb(many.bytes)}`);
    const blocks = [];
    for (const landblock of keys.landblocks) blocks.push(await measure(nginx, url, 'landblock', { landblock }));
    const counts = blocks.map((b) => b.requests - b.opened);
    console.log(`one landblock and all its cells (${keys.landblocks.length} landblocks of ${Math.min(...blocks.map((b) => b.entries))} to ${Math.max(...blocks.map((b) => b.entries))} entries): at most ${Math.max(...counts)} requests (${counts.join(' ')})`);
    const load = await measure(nginx, url, 'loadTable', {});
    const eager = await measure(nginx, url, 'eager', {});
    console.log(`whole table in the background: ${(load.ms / 1000).toFixed(2)} s in ${load.requests - 2} requests; an eager open: ${(eager.ms / 1000).toFixed(2)} s`);
    const explorer = await explorerTimes(archive);
    console.log(`the explorer at 50 Mbit/s and 20 ms: first rows after ${(explorer.rows / 1000).toFixed(2)} s, the whole table after ${(explorer.table / 1000).toFixed(2)} s`);
    const statuses = new Set((await nginx.requests()).map((r) => r.status));
    console.log(`statuses nginx answered with: ${[...statuses].join(', ')}`);
  } finally {
    await nginx.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--step') {
  const [, , , step, url, keys] = process.argv;
  const result = await /** @type {any} */ (steps)[step](url, JSON.parse(keys));
  process.stdout.write(JSON.stringify(result));
} else await main();
