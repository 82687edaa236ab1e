// A pack hosted as the hosting checklist says, read by a page on another origin: the page comes
// from `qpk serve`, the pack from nginx with the location block docs/browser.md gives, so the
// browser's own CORS rules (the preflight for If-Range, the exposed headers) are in the way.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { QpkArchive } from '../qpk.js';
import { startNginx } from '../test/nginx.js';
import { largestLandblock, writePack } from '../test/pack.js';
import { scratch } from '../test/support.js';
import { TIMEOUT_MS, launchChromium, serve } from './browser.js';

const work = scratch();
/** @type {import('node:child_process').ChildProcessWithoutNullStreams} */
let server;
/** @type {string} */
let pageUrl;
/** @type {Awaited<ReturnType<typeof startNginx>>} */
let nginx;
/** @type {import('playwright-core').Browser} */
let browser;
/** @type {QpkArchive} */
let local;

before(async () => {
  const pack = writePack(work.dir);
  local = await QpkArchive.fromBytes(new Uint8Array(readFileSync(pack)));
  const root = join(work.dir, 'www');
  mkdirSync(root);
  copyFileSync(pack, join(root, 'pack.qpk'));
  nginx = await startNginx(join(work.dir, 'nginx'), root);
  ({ server, url: pageUrl } = await serve(pack));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGINT');
  await nginx?.stop();
  work.remove();
});

test('a page on another origin reads a landblock lazily from nginx', { timeout: 2 * TIMEOUT_MS }, async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  await page.goto(pageUrl);
  await page.waitForSelector('body[data-ready="true"]');
  const keys = largestLandblock(local.entries);
  const from = (await nginx.requests()).length;
  const inPage = await page.evaluate(async ({ url, keys }) => {
    const { QpkArchive } = await import('/qpk.js');
    const archive = await QpkArchive.fromUrl(url, { lazy: true, pageRecords: 16 });
    return (await archive.readMany(keys)).map((bytes) => Array.from(bytes));
  }, { url: nginx.url('pack.qpk'), keys });
  for (const [i, [namespace, id]] of keys.entries()) assert.deepEqual(Uint8Array.from(inPage[i]), await local.read(namespace, id), `${namespace}:${id}`);
  const requests = await nginx.requests();
  const statuses = requests.slice(from).map((r) => r.status);
  assert.ok(statuses.includes(204), `the browser asked before sending If-Range: ${statuses}`);
  assert.ok(statuses.every((s) => s === 204 || s === 206), `${statuses}`);
});
