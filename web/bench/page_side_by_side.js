// The explorer page of another revision against this one on one archive, alternating in one
// run, both served by one small static server with Range support (so that neither has an edge
// from its server):
//   git archive REV web | tar -x -C /tmp/base
//   node bench/page_side_by_side.js /tmp/base/web ARCHIVE [ROUNDS]
// Prints, per page load, the milliseconds from opening to the drawn table (the page's own
// figure) and from navigation to the table, then the medians. Not run by the tests.
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const [baseDir, archive, rounds = '3'] = process.argv.slice(2);
if (!baseDir || !archive) throw new Error('usage: node bench/page_side_by_side.js BASE_WEB_DIR ARCHIVE [ROUNDS]');
const thisDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const roots = { base: resolve(baseDir), this: thisDir };
const contentTypes = { '.js': 'text/javascript', '.mjs': 'text/javascript', '.html': 'text/html', '.css': 'text/css', '.ico': 'image/x-icon' };

/** @param {import('node:http').IncomingMessage} request @param {import('node:http').ServerResponse} response */
function serveArchive(request, response) {
  const size = statSync(archive).size;
  const range = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range ?? '');
  if (!range) {
    response.writeHead(200, { 'Content-Length': size });
    createReadStream(archive).pipe(response);
    return;
  }
  const start = Number(range[1]);
  const end = Math.min(Number(range[2]), size - 1);
  response.writeHead(206, { 'Content-Range': `bytes ${start}-${end}/${size}`, 'Content-Length': end - start + 1, ETag: '"bench"' });
  createReadStream(archive, { start, end }).pipe(response);
}

const server = createServer((request, response) => {
  const url = new URL(request.url ?? '/', 'http://localhost');
  if (url.pathname === '/archive.qpk') return serveArchive(request, response);
  const [, side, ...rest] = url.pathname.split('/');
  const root = roots[/** @type {'base' | 'this'} */ (side)];
  // Both pages use this checkout's npm packages: the base may have none installed.
  const file = root && (rest[0] === 'node_modules' ? join(thisDir, ...rest) : join(root, ...rest));
  if (!file || rest.includes('..') || !existsSync(file)) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, { 'Content-Type': contentTypes[/** @type {keyof typeof contentTypes} */ (extname(file))] ?? 'application/octet-stream' });
  response.end(readFileSync(file));
});
await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
const origin = `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (server.address()).port}`;
const browser = await chromium.launch({ executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(), args: ['--no-sandbox', '--headless=new'] });
/** @type {Record<string, {openMs: number, wallMs: number}[]>} */
const results = { base: [], this: [] };
try {
  for (let round = 0; round < Number(rounds); ++round) {
    for (const side of ['base', 'this']) {
      const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
      page.setDefaultTimeout(600_000);
      const started = Date.now();
      await page.goto(`${origin}/${side}/explorer/index.html?url=${encodeURIComponent(`${origin}/archive.qpk`)}`);
      await page.waitForSelector('body[data-ready="true"]');
      const wallMs = Date.now() - started;
      const { openMs, markMs } = await page.evaluate(() => ({
        openMs: /** @type {any} */ (window).qpkExplorer.openMs,
        // The page's own mark, where it sets one: free of the time the driver takes to notice.
        markMs: performance.getEntriesByName('table-drawn')[0]?.startTime,
      }));
      results[side].push({ openMs, wallMs });
      console.log(`${side}: open to table ${openMs.toFixed(0)} ms, navigation to table ${wallMs} ms${markMs === undefined ? '' : ` (${markMs.toFixed(0)} ms by the page's clock)`}`);
      await page.close();
    }
  }
} finally {
  await browser.close();
  server.close();
}
const median = (/** @type {number[]} */ xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const side of ['base', 'this']) {
  console.log(`${side} median: open to table ${median(results[side].map((r) => r.openMs)).toFixed(0)} ms, navigation to table ${median(results[side].map((r) => r.wallMs))} ms`);
}
