// What a person sees in the explorer: the grid filling its viewport, links and keys, the entry
// panel, the landblock map of a boot pack and of a pack without landblocks, the treemap, the
// compare view, and models with and without anything to draw. Archives come from mkdat's portal
// and cell DATs; screenshots go under build/.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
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
  // The pruned pack again at another zstd level: the same resources, many stored otherwise.
  archives.restored = join(work.dir, 'restored.qpk');
  run('dat2qpk', ['--profile', 'pruned', '--level', '19', portal, cell, archives.restored]);
  // No cell DAT: no landblocks.
  archives.portal = join(work.dir, 'portal.qpk');
  run('dat2qpk', [portal, archives.portal]);
  for (const profile of ['full', 'boot', 'pruned']) {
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

/** Waits until nothing the page was asked for is in flight and its views are drawn. @param {import('playwright-core').Page} page */
const settled = (page) => page.waitForSelector('body:not([data-busy])[data-views="drawn"]');

/** The page's address fragment, as the page has it. @param {import('playwright-core').Page} page */
const hashOf = (page) => page.evaluate(() => location.hash);

/** Waits until `selector`'s text is `text`. @param {import('playwright-core').Page} page @param {string} selector @param {string} text */
const untilText = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);

/** A 1400 x 900 page on `url`, once the archive is shown. @param {string} url */
async function openPage(url) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  /** @type {string[]} */
  const failures = [];
  page.on('response', (response) => response.status() >= 400 && failures.push(`${response.status()} ${response.url()}`));
  page.on('pageerror', (error) => failures.push(error.message));
  await page.goto(url);
  await settled(page);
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
  assert.equal(decodeURIComponent(await hashOf(page)), `#${third}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#details-body', { state: 'hidden' });
  assert.equal(await hashOf(page), '');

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
  const page = await browser.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  await page.goto(`${urls.pruned}#${unstripped.namespace}:${unstripped.id_hex}`);
  await page.waitForSelector(`#details[data-entry="${unstripped.namespace}:${unstripped.id_hex}"]`);
  assert.match(await page.textContent('#unstripped') ?? '', /^Stored unstripped: this archive strips GfxObj entries, but this one is stored as read \(it does not decode: .+\)\.$/);
  assert.match(await page.textContent('#tree') ?? '', /^Does not decode: /);
  assert.match(await page.textContent('#hex') ?? '', /^00000000 {2}/);
});

/** The canvas pixels of the map that show no landblock. @param {import('playwright-core').Page} page */
const emptyMapPixels = (page) => page.$eval('#landblock-map', (canvas) => {
  const map = /** @type {HTMLCanvasElement} */ (canvas);
  const { data } = /** @type {CanvasRenderingContext2D} */ (map.getContext('2d')).getImageData(0, 0, map.width, map.height);
  let empty = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] === 233 && data[i + 1] === 236 && data[i + 2] === 241) ++empty;
  return { empty, pixels: data.length / 4 };
});

test("a boot pack's map zooms to its 3 x 3 landblocks, goes back to the whole world, and a click filters the grid", { timeout: 2 * TIMEOUT_MS }, async () => {
  const { page } = await openPage(urls.boot);
  const blockIds = (/** @type {string} */ block) => listing(archives.boot).filter((e) => e.namespace === 'eor/cell' && e.id_hex.startsWith(`0x${block}`)).map((e) => e.id_hex);
  const map = page.getByRole('img', { name: 'Landblock map: 9 landblocks' });
  assert.equal(await page.textContent('#map-extent'), "Landblocks 0xA8B3 to 0xAAB5: 3 x 3 of the world's 256 x 256.");
  assert.deepEqual(await emptyMapPixels(page), { empty: 0, pixels: 9 }, 'the 9 landblocks fill the map');
  // The middle of the zoomed map is 0xA9B4.
  const box = /** @type {{width: number, height: number}} */ (await map.boundingBox());
  await map.click({ position: { x: box.width / 2, y: box.height / 2 } });
  await page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 2);
  assert.deepEqual(await page.$$eval('#rows .row .id', (cells) => cells.map((c) => c.textContent)), blockIds('A9B4'));
  await page.locator('.map-figure').screenshot({ path: join(buildDir, 'explorer-map-zoomed.png') });

  // The whole world: x = 0xA8 to the right, y = 0xB3 upwards is 0xA8B3's cell.
  await page.getByRole('button', { name: 'Show the whole world' }).click();
  await untilText(page, '#map-extent', 'The whole world: 256 x 256 landblocks.');
  assert.equal((await emptyMapPixels(page)).empty, 256 * 256 - 9);
  await map.click({ position: { x: ((0xa8 + 0.5) / 256) * box.width, y: ((255 - 0xb3 + 0.5) / 256) * box.height } });
  await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.querySelector('#filter')).value === 'landblock:0xA8B3');
  await page.waitForFunction(() => [...document.querySelectorAll('#rows .row .id')].every((c) => c.textContent?.startsWith('0xA8B3')));
  assert.deepEqual(await page.$$eval('#rows .row .id', (cells) => cells.map((c) => c.textContent)), blockIds('A8B3'));
  await page.screenshot({ path: join(buildDir, 'explorer-map.png'), fullPage: true });
  await page.getByRole('button', { name: "Zoom to this archive's landblocks" }).click();
  await untilText(page, '#map-extent', "Landblocks 0xA8B3 to 0xAAB5: 3 x 3 of the world's 256 x 256.");
  assert.deepEqual(await emptyMapPixels(page), { empty: 0, pixels: 9 });
});

test('a pack without landblocks says so where the map would be', { timeout: 2 * TIMEOUT_MS }, async () => {
  const { page } = await openPage(urls.full);
  await page.setInputFiles('#file', archives.portal);
  await page.waitForFunction(() => document.querySelector('#archive-name')?.textContent === 'portal.qpk');
  await settled(page);
  assert.ok(await page.getByRole('img', { name: 'Landblock map: 0 landblocks' }).isVisible());
  assert.ok(await page.getByText('No landblocks in this archive').isVisible());
  assert.equal(await page.isVisible('#map-zoom'), false, 'nothing to zoom to');
  await page.locator('.map-figure').screenshot({ path: join(buildDir, 'explorer-no-landblocks.png') });
  // Opening a pack with landblocks takes the note away.
  await page.setInputFiles('#file', archives.boot);
  await page.waitForFunction(() => document.querySelector('#archive-name')?.textContent === 'boot.qpk');
  await settled(page);
  assert.equal(await page.getByText('No landblocks in this archive').isVisible(), false);
});

/** `qpk extract`'s folder for a namespace: bytes other than these, and a leading '.', as %NN. @param {string} namespace */
const extractFolder = (namespace) =>
  [...Buffer.from(namespace)].map((b, i) => (/[A-Za-z0-9\-_.+,=@~]/.test(String.fromCharCode(b)) && !(i === 0 && b === 0x2e) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join('');

/**
 * Each entry's stored bytes, at the offset its record gives (entry count at 8, table offset
 * at 12, 60-byte records: namespace, id at 32, offset at 40, stored size at 52), by label.
 * @param {string} archive
 */
function storedBytes(archive) {
  const file = readFileSync(archive);
  /** @type {Map<string, Buffer>} */
  const stored = new Map();
  for (let i = 0, at = Number(file.readBigUInt64LE(12)); i < file.readUInt32LE(8); ++i, at += 60) {
    const namespace = file.subarray(at, at + 32).toString('latin1').replace(/\0+$/, '');
    const offset = Number(file.readBigUInt64LE(at + 40));
    stored.set(`${namespace}:0x${file.readUInt32LE(at + 32).toString(16).toUpperCase().padStart(8, '0')}`, file.subarray(offset, offset + file.readUInt32LE(at + 52)));
  }
  return stored;
}

/**
 * What `qpk diff`'s rule makes of two archives, from the command-line reader: changed when the
 * bytes (from `qpk extract`), the pruned flag or the type differ; re-stored when only the stored
 * form does. Also the stored bytes of the pairs whose tables leave it open.
 * @param {string} baseline @param {string} current
 */
function expectedComparison(baseline, current) {
  const side = (/** @type {string} */ archive, /** @type {string} */ name) => {
    const dir = join(work.dir, `extracted-${name}`);
    run('qpk', ['extract', archive, dir]);
    const bytes = (/** @type {{namespace: string, id_hex: string}} */ e) => readFileSync(join(dir, extractFolder(e.namespace), `${e.id_hex.slice(2)}.bin`));
    return { rows: listing(archive), stored: storedBytes(archive), bytes };
  };
  const [old, now] = [side(baseline, 'old'), side(current, 'new')];
  const key = (/** @type {{namespace: string, id_hex: string}} */ e) => `${e.namespace}:${e.id_hex}`;
  const before = new Map(old.rows.map((e) => [key(e), e]));
  /** @type {[string, string][]} */
  const differences = [];
  let openPairBytes = 0;
  for (const e of now.rows) {
    const o = before.get(key(e));
    before.delete(key(e));
    if (!o) {
      differences.push(['added', key(e)]);
      continue;
    }
    if (o.type === e.type && o.pruned === e.pruned && o.size === e.size) openPairBytes += o.stored_size + e.stored_size;
    const compressed = (/** @type {{flags: number}} */ x) => (x.flags & 1) !== 0;
    if (o.type !== e.type || o.pruned !== e.pruned || !old.bytes(o).equals(now.bytes(e))) differences.push(['changed', key(e)]);
    else if (compressed(o) !== compressed(e) || !old.stored.get(key(o))?.equals(/** @type {Buffer} */ (now.stored.get(key(e))))) differences.push(['re-stored', key(e)]);
  }
  for (const o of before.values()) differences.push(['removed', key(o)]);
  return { differences, openPairBytes };
}

test('the compare view counts entries added, removed, changed and re-stored by their bytes', { timeout: 3 * TIMEOUT_MS }, async (t) => {
  // The served full pack against a pruned pack written at level 19: the full pack adds what
  // pruning left out, every stripped entry changed, and entries the other level stores
  // otherwise were re-stored without changing.
  const { page } = await openPage(urls.full);
  await page.setInputFiles('#baseline-file', archives.restored);
  await page.waitForSelector('#comparison[data-state="done"]');
  await settled(page);
  const { differences: expected, openPairBytes } = expectedComparison(archives.restored, archives.full);
  for (const status of ['added', 'changed', 're-stored']) assert.ok(expected.some(([s]) => s === status), `no entry ${status}`);
  const listed = await page.$$eval('#differences tbody tr', (rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
  assert.deepEqual(listed.sort(), expected.sort());
  const count = (/** @type {string} */ status) => expected.filter(([s]) => s === status).length.toLocaleString('en-US');
  assert.equal(await page.textContent('#compare-counts'), `${count('added')} added, ${count('removed')} removed, ${count('changed')} changed, ${count('re-stored')} re-stored.`);
  // Every pair of equal type, pruned flag and size was read on both sides.
  const bytesRead = await page.evaluate(() => /** @type {any} */ (window).qpkExplorer.compareBytesRead);
  assert.ok(bytesRead >= openPairBytes, `${bytesRead} bytes read for ${openPairBytes} stored bytes of open pairs`);
  t.diagnostic(`compare read ${bytesRead} payload bytes (${openPairBytes} stored bytes in the pairs the tables leave open)`);

  // The treemap: hovering names a tile's sizes and change; a click zooms into its namespace,
  // and the path backs out.
  await page.hover('#treemap', { position: { x: 30, y: 60 } });
  await page.waitForSelector('#treemap-tip:not([hidden])');
  assert.match(await page.textContent('#treemap-tip') ?? '', /^.+\nraw [\d,]+ bytes, stored [\d,]+ bytes \(ratio \d\.\d{3}\)\n(added|removed|grew|shrank|unchanged): stored [+-]?[\d,]+ bytes against the baseline$/);
  const path = () => page.$$eval('#treemap-path button', (steps) => steps.map((s) => s.textContent));
  await page.click('#treemap', { position: { x: 30, y: 60 } });
  await page.waitForFunction(() => document.querySelectorAll('#treemap-path button').length === 2);
  assert.deepEqual(await path(), ['archive', 'eor/portal']);
  await page.locator('.views').screenshot({ path: join(buildDir, 'explorer-compare.png') });
  await page.click('#treemap-path button');
  await page.waitForFunction(() => document.querySelectorAll('#treemap-path button').length === 1);
  assert.deepEqual(await path(), ['archive']);
});

/** The full pack's graphics objects that decode, with the triangles each would draw. */
const decodedGfxObjs = () => listing(archives.full).filter((e) => e.type_name === 'GfxObj').flatMap((e) => {
  try {
    const resource = decodeResource(e.type, qpkCat(archives.full, e));
    const { drawing, physics } = buildGeometry([{ gfx: resource, place: (p) => p }]);
    return [{ e, resource, triangles: drawing.triangles.length, physicsTriangles: physics.triangles.length }];
  } catch {
    return [];
  }
});

/** @param {{vertices: unknown[], polygons: unknown[], physics_polygons: unknown[]}} resource */
const countsText = (resource) =>
  `${resource.vertices.length.toLocaleString('en-US')} vertices, ${resource.polygons.length.toLocaleString('en-US')} drawing polygons, ${resource.physics_polygons.length.toLocaleString('en-US')} physics polygons`;

test("a graphics object is drawn in 3D with the decoder's counts", { timeout: 2 * TIMEOUT_MS }, async () => {
  // The graphics object with the most drawing triangles whose corners all exist: one that shows.
  const gfx = decodedGfxObjs().reduce((best, next) => (next.triangles > best.triangles ? next : best));
  assert.ok(gfx?.resource);
  const { e, resource } = gfx;
  const { page } = await openPage(`${urls.full}#${e.namespace}:${e.id_hex}`);
  await page.waitForSelector(`#details[data-entry="${e.namespace}:${e.id_hex}"]`);
  assert.equal(await page.textContent('#model-counts'), countsText(resource));
  assert.equal(await page.isVisible('#model-empty'), false);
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

test('a graphics object with nothing to draw says so, with its counts, instead of an empty canvas', { timeout: 2 * TIMEOUT_MS }, async () => {
  // mkdat writes some whose polygons name no vertex the object has, or that have none.
  const empty = decodedGfxObjs().find((d) => d.triangles + d.physicsTriangles === 0 && d.resource.polygons.length + d.resource.physics_polygons.length > 0);
  assert.ok(empty, 'the full pack has a graphics object with polygons but nothing to draw');
  const { e, resource } = empty;
  const { page } = await openPage(`${urls.full}#${e.namespace}:${e.id_hex}`);
  await page.waitForSelector(`#details[data-entry="${e.namespace}:${e.id_hex}"]`);
  const why = resource.vertices.length ? 'none of its polygons encloses any area among its vertices' : 'it has no vertices for its polygons';
  assert.equal(await page.textContent('#model-empty'), `Nothing to draw: ${why} (${countsText(resource)}).`);
  assert.ok(await page.isVisible('#model-empty'));
  assert.equal(await page.isVisible('#model-canvas'), false, 'no empty canvas');
  assert.equal(await page.isVisible('#show-physics'), false, 'no switches for what is not drawn');
  await page.locator('#details').screenshot({ path: join(buildDir, 'explorer-empty-model.png') });
});

test('a link carries the archive, the baseline and the entry through a reload', { timeout: 2 * TIMEOUT_MS }, async () => {
  const { page } = await openPage(urls.full);
  const archiveUrl = `${urls.full}full.qpk`;
  await page.fill('#url', archiveUrl);
  await page.click('#open-url button');
  await page.fill('#baseline-url', archiveUrl);
  await page.click('#compare-form button');
  await page.waitForSelector('#comparison[data-state="done"]');
  await settled(page);
  await page.focus('#viewport');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const first = listing(archives.full)[0];
  const label = `${first.namespace}:${first.id_hex}`;
  await page.waitForSelector(`#details[data-entry="${label}"]`);
  const hash = await hashOf(page);
  assert.equal(hash, `#${label}&archive=${encodeURIComponent(archiveUrl)}&baseline=${encodeURIComponent(archiveUrl)}`);
  await page.reload();
  await page.waitForSelector(`#details[data-entry="${label}"]`);
  await page.waitForSelector('#comparison[data-state="done"]');
  assert.equal(await page.textContent('#compare-counts'), '0 added, 0 removed, 0 changed, 0 re-stored.');
  assert.equal(await page.textContent('#baseline-name'), 'full.qpk');
  assert.equal(await hashOf(page), hash);
});
