// What a person sees in the explorer: the grid filling its viewport, links and keys, the entry
// panel, the landblock map of a boot pack, the treemap and the compare view. Archives come from
// mkdat's portal and cell DATs; screenshots go under build/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { decodeResource } from '../resources.js';
import { buildDir, qpkCat, run, scratch } from '../test/support.js';
import { buildGeometry } from '../explorer/model_view.js';
import { TIMEOUT_MS, launchChromium, serve } from './browser.js';

const work = scratch();
/** @type {Record<string, string>} */
const archives = {};
/** @type {Record<string, string>} */
const urls = {};
/** @type {import('node:child_process').ChildProcessWithoutNullStreams[]} */
const servers = [];
/** @type {import('playwright-core').Browser} */
let browser;

/** @param {string} archive @returns {{namespace: string, id: number, id_hex: string, type: number, type_name: string, size: number, stored_size: number, flags: number, pruned: boolean}[]} */
const listing = (archive) => JSON.parse(run('qpk', ['ls', '--json', archive]).toString());

before(async () => {
  const portal = join(work.dir, 'portal.dat');
  const cell = join(work.dir, 'cell.dat');
  run('mkdat', ['--scale', '2', portal, cell]);
  for (const profile of ['full', 'pruned', 'boot']) {
    archives[profile] = join(work.dir, `${profile}.qpk`);
    run('dat2qpk', ['--profile', profile, portal, cell, archives[profile]]);
  }
  for (const profile of ['full', 'boot']) {
    const { server, url } = await serve(archives[profile]);
    servers.push(server);
    urls[profile] = url;
  }
  browser = await launchChromium();
  mkdirSync(buildDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  for (const server of servers) server.kill('SIGINT');
  work.remove();
});

/** A 1400 x 900 page on `url`, once the archive is shown. @param {string} url */
async function openPage(url) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  /** @type {string[]} */
  const failures = [];
  page.on('response', (response) => response.status() >= 400 && failures.push(`${response.status()} ${response.url()}`));
  page.on('pageerror', (error) => failures.push(error.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"][data-views="drawn"]');
  return { page, failures };
}

/** The grid's rows that lie inside its viewport, by what is on screen. @param {import('playwright-core').Page} page */
const rowsInView = (page) =>
  page.$eval('#viewport', (viewport) => {
    const box = viewport.getBoundingClientRect();
    const head = /** @type {HTMLElement} */ (viewport.querySelector('[role="row"]')).getBoundingClientRect();
    const inside = [...viewport.querySelectorAll('#rows [role="row"]')].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.top >= head.bottom - 1 && r.bottom <= box.bottom + 1;
    });
    return { inside: inside.length, rowSpace: box.bottom - head.bottom, rowHeight: inside[0]?.getBoundingClientRect().height ?? 0 };
  });

test('the grid fills its viewport on opening, and keys and links open entries', { timeout: 4 * TIMEOUT_MS }, async () => {
  const { page, failures } = await openPage(urls.full);
  const entries = listing(archives.full);
  const view = await rowsInView(page);
  assert.ok(view.rowHeight > 0 && view.inside >= Math.floor(view.rowSpace / view.rowHeight) - 1, `${view.inside} rows in ${view.rowSpace} px`);
  assert.equal(await page.getAttribute('#viewport', 'role'), 'grid');

  // Down twice from the first row, then Enter: the third entry opens, its row is selected and
  // the address names it; Escape closes the panel.
  await page.focus('#viewport');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const third = `${entries[2].namespace}:${entries[2].id_hex}`;
  await page.waitForSelector(`#details[data-entry="${third}"]`);
  assert.equal(await page.textContent('#rows [aria-selected="true"] .id'), entries[2].id_hex);
  assert.equal(decodeURIComponent(new URL(page.url()).hash), `#${third}`);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#details-body'), false);
  assert.equal(new URL(page.url()).hash, '');

  // A link to a graphics object opens its panel with the decoded fields, counts first.
  const gfx = entries.find((e) => e.type_name === 'GfxObj' && e.id_hex === '0x01000001') ?? entries.find((e) => e.type_name === 'GfxObj');
  assert.ok(gfx);
  const linked = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await linked.goto(`${urls.full}#${gfx.namespace}:${gfx.id_hex}`);
  await linked.waitForSelector(`#details[data-entry="${gfx.namespace}:${gfx.id_hex}"]`);
  assert.match(await linked.textContent('#tree > details > summary') ?? '', /^GfxObj: \d+ fields$/);
  assert.match(await linked.textContent('#tree') ?? '', /vertices: \d+ items/);
  assert.match(await linked.textContent('#hex') ?? '', /^00000000 {2}/);
  assert.ok(await linked.isVisible('#details-title'), 'the panel is in view');
  await linked.screenshot({ path: join(buildDir, 'explorer-table.png') });

  // A failed open keeps the open archive and says why.
  await page.fill('#url', `${urls.full}no-such.qpk`);
  await page.click('#open-url button');
  await page.waitForFunction(() => /^Cannot open no-such\.qpk: .*; still showing full\.qpk$/.test(document.querySelector('#status')?.textContent ?? ''));
  assert.equal(await page.textContent('#entry-count'), entries.length.toLocaleString('en-US'));
  assert.equal(await page.textContent('#archive-name'), 'full.qpk');
  assert.deepEqual(failures.filter((f) => !f.includes('no-such.qpk')), []);
});

test('a pruned pack says which strippable entries it stored unstripped, and why', { timeout: 2 * TIMEOUT_MS }, async () => {
  const unstripped = listing(archives.pruned).find((e) => e.type_name === 'GfxObj' && !e.pruned);
  assert.ok(unstripped, 'mkdat cuts a few graphics objects short');
  const { server, url } = await serve(archives.pruned);
  servers.push(server);
  const page = await browser.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  await page.goto(`${url}#${unstripped.namespace}:${unstripped.id_hex}`);
  await page.waitForSelector(`#details[data-entry="${unstripped.namespace}:${unstripped.id_hex}"]`);
  assert.match(await page.textContent('#unstripped') ?? '', /^Stored unstripped: this archive strips GfxObj entries, but this one is stored as read \(it does not decode: .+\)\.$/);
  assert.match(await page.textContent('#tree') ?? '', /^Does not decode: /);
  assert.match(await page.textContent('#hex') ?? '', /^00000000 {2}/);
});

test("a boot pack's map shows its 3 x 3 landblocks, and a click filters the grid to one", { timeout: 2 * TIMEOUT_MS }, async () => {
  const { page } = await openPage(urls.boot);
  assert.equal(await page.getAttribute('#landblock-map', 'aria-label'), 'Landblock map: 9 landblocks');
  // The centre of the map's cell for 0xA9B4: x = 0xA9 to the right, y = 0xB4 upwards.
  const { width, height } = await page.$eval('#landblock-map', (map) => ({ width: map.clientWidth, height: map.clientHeight }));
  await page.click('#landblock-map', { position: { x: ((0xa9 + 0.5) / 256) * width, y: ((255 - 0xb4 + 0.5) / 256) * height } });
  await page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 2);
  const ids = await page.$$eval('#rows .row .id', (cells) => cells.map((c) => c.textContent));
  assert.deepEqual(ids, ['0xA9B4FFFE', '0xA9B4FFFF']);
  await page.screenshot({ path: join(buildDir, 'explorer-map.png'), fullPage: true });
});

test('the compare view lists exactly the entries added, removed and changed', { timeout: 2 * TIMEOUT_MS }, async () => {
  // The served full pack against the pruned one as its baseline: the full pack adds what
  // pruning left out, and every entry that was stripped changed size and flags.
  const { page } = await openPage(urls.full);
  await page.setInputFiles('#baseline-file', archives.pruned);
  await page.waitForSelector('#comparison:not([hidden])');
  await page.waitForSelector('body[data-views="drawn"]');
  const key = (/** @type {{namespace: string, id_hex: string}} */ e) => `${e.namespace}:${e.id_hex}`;
  const before = new Map(listing(archives.pruned).map((e) => [key(e), e]));
  const expected = [];
  for (const e of listing(archives.full)) {
    const old = before.get(key(e));
    if (!old) expected.push(['added', key(e)]);
    else if (old.size !== e.size || old.stored_size !== e.stored_size || old.flags !== e.flags) expected.push(['changed', key(e)]);
    before.delete(key(e));
  }
  for (const old of before.values()) expected.push(['removed', key(old)]);
  const listed = await page.$$eval('#differences tbody tr', (rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
  assert.ok(expected.some(([status]) => status === 'changed') && expected.some(([status]) => status === 'added'));
  assert.deepEqual(listed.sort(), expected.sort());
  const count = (/** @type {string} */ status) => expected.filter(([s]) => s === status).length.toLocaleString('en-US');
  assert.equal(await page.textContent('#compare-counts'), `${count('added')} added, ${count('removed')} removed, ${count('changed')} changed.`);

  // The treemap: hovering names a tile's sizes and change; a click zooms into its namespace,
  // and the path backs out.
  await page.hover('#treemap', { position: { x: 30, y: 60 } });
  assert.match(await page.textContent('#treemap-tip') ?? '', /^.+\nraw [\d,]+ bytes, stored [\d,]+ bytes \(ratio \d\.\d{3}\)\n(added|removed|grew|shrank|unchanged): stored [+-]?[\d,]+ bytes against the baseline$/);
  const path = () => page.$$eval('#treemap-path button', (steps) => steps.map((s) => s.textContent));
  await page.click('#treemap', { position: { x: 30, y: 60 } });
  assert.deepEqual(await path(), ['archive', 'eor/portal']);
  await page.locator('.views').screenshot({ path: join(buildDir, 'explorer-compare.png') });
  await page.click('#treemap-path button');
  assert.deepEqual(await path(), ['archive']);
});

test("a graphics object is drawn in 3D with the decoder's counts", { timeout: 2 * TIMEOUT_MS }, async () => {
  // The graphics object with the most drawing triangles whose corners all exist: one that shows.
  const decoded = listing(archives.full).filter((e) => e.type_name === 'GfxObj').flatMap((e) => {
    try {
      const resource = decodeResource(e.type, qpkCat(archives.full, e));
      return [{ e, resource, triangles: buildGeometry([{ gfx: resource, place: (p) => p }]).drawing.triangles.length }];
    } catch {
      return [];
    }
  });
  const gfx = decoded.reduce((best, next) => (next.triangles > best.triangles ? next : best));
  assert.ok(gfx?.resource);
  const { e, resource } = gfx;
  const { page } = await openPage(`${urls.full}#${e.namespace}:${e.id_hex}`);
  await page.waitForSelector(`#details[data-entry="${e.namespace}:${e.id_hex}"]`);
  assert.equal(await page.textContent('#model-counts'),
    `${resource.vertices.length.toLocaleString('en-US')} vertices, ${resource.polygons.length.toLocaleString('en-US')} drawing polygons, ${resource.physics_polygons.length.toLocaleString('en-US')} physics polygons`);
  // Pixels the model drew over the transparent clear colour, with physics polygons hidden
  // and then as a wire frame.
  const drawnPixels = () => page.$eval('#model-canvas', (canvas) => {
    const copy = Object.assign(document.createElement('canvas'), { width: canvas.width, height: canvas.height });
    const context = /** @type {CanvasRenderingContext2D} */ (copy.getContext('2d'));
    context.drawImage(/** @type {HTMLCanvasElement} */ (canvas), 0, 0);
    const { data } = context.getImageData(0, 0, copy.width, copy.height);
    let drawn = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) ++drawn;
    return drawn;
  });
  await page.uncheck('#show-physics');
  const filled = await drawnPixels();
  await page.check('#wireframe');
  const wire = await drawnPixels();
  assert.ok(filled > 200 && wire > 50 && wire < filled, `${filled} pixels filled, ${wire} as wire frame`);
  await page.uncheck('#show-drawing');
  assert.equal(await drawnPixels(), 0, 'nothing drawn with both polygon sets hidden');
  await page.check('#show-drawing');
  await page.uncheck('#wireframe');
  await page.locator('#details').screenshot({ path: join(buildDir, 'explorer-model.png') });
});

test('a link carries the archive, the baseline and the entry through a reload', { timeout: 2 * TIMEOUT_MS }, async () => {
  const { page } = await openPage(urls.full);
  const archiveUrl = `${urls.full}full.qpk`;
  await page.fill('#url', archiveUrl);
  await page.click('#open-url button');
  await page.fill('#baseline-url', archiveUrl);
  await page.click('#compare-form button');
  await page.waitForSelector('#comparison:not([hidden])');
  await page.focus('#viewport');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const first = listing(archives.full)[0];
  const label = `${first.namespace}:${first.id_hex}`;
  await page.waitForSelector(`#details[data-entry="${label}"]`);
  const hash = new URL(page.url()).hash;
  assert.equal(hash, `#${label}&archive=${encodeURIComponent(archiveUrl)}&baseline=${encodeURIComponent(archiveUrl)}`);
  await page.reload();
  await page.waitForSelector(`#details[data-entry="${label}"]`);
  assert.equal(await page.textContent('#compare-counts'), '0 added, 0 removed, 0 changed.');
  assert.equal(await page.textContent('#baseline-name'), 'full.qpk');
  assert.equal(new URL(page.url()).hash, hash);
});
