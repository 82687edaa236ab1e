// Opens and comparisons that overlap end with the last one asked for. The overlap is made
// certain, not timed: the test answers the page's range requests for one archive only once it
// releases them, asks for the next thing meanwhile, and reads the page's state once nothing
// is in flight.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { parseAddress } from '../explorer/address.js';
import { run, scratch, writeArchives } from '../test/support.js';
import { TIMEOUT_MS, launchChromium, serve } from './browser.js';

const work = scratch();
/** Three archives of one DAT, told apart by their names and entry counts. @type {Record<string, string>} */
let archives;
/** @type {import('node:child_process').ChildProcessWithoutNullStreams} */
let server;
/** The page, from `qpk serve` of the full pack. */
let pageUrl = '';
/** Each pack's URL on the page's origin: the served full pack, the others answered by the test. @type {Record<string, string>} */
const urls = {};
/** @type {import('playwright-core').Browser} */
let browser;

before(async () => {
  archives = writeArchives(work.dir, { full: [], pruned: ['--profile', 'pruned'], micro: ['--profile', 'micro'] });
  ({ server, url: pageUrl } = await serve(archives.full));
  Object.assign(urls, { full: `${pageUrl}full.qpk`, pruned: `${pageUrl}packs/pruned.qpk`, micro: `${pageUrl}packs/micro.qpk` });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGINT');
  work.remove();
});

/**
 * Answers the page's range requests for `pack` from its file, each once `gate` has settled.
 * `asked` settles when the page has sent the first one.
 * @param {import('playwright-core').Page} page @param {string} pack @param {Promise<unknown>} gate
 */
async function answerRanges(page, pack, gate) {
  const bytes = readFileSync(archives[pack]);
  /** @type {() => void} */ let seen = () => {};
  const asked = new Promise((resolve) => (seen = () => resolve(undefined)));
  await page.route(urls[pack], async (route) => {
    seen();
    await gate;
    const [, first, last] = (/^bytes=(\d+)-(\d+)$/.exec(route.request().headers().range ?? '') ?? []).map(Number);
    const end = Math.min(last, bytes.length - 1);
    await route.fulfill({
      status: 206,
      headers: { 'Content-Range': `bytes ${first}-${end}/${bytes.length}`, ETag: `"${pack}"`, 'Cache-Control': 'no-store' },
      body: bytes.subarray(first, end + 1),
    });
  });
  return { asked };
}

/** Answers every pack but the served one at once, and `held` only once `release` is called. @param {import('playwright-core').Page} page @param {string} held */
async function holdPack(page, held) {
  /** @type {() => void} */ let release = () => {};
  const released = new Promise((resolve) => (release = () => resolve(undefined)));
  const answering = { pruned: {}, micro: {} };
  for (const pack of /** @type {const} */ (['pruned', 'micro'])) answering[pack] = await answerRanges(page, pack, pack === held ? released : Promise.resolve());
  return { asked: /** @type {{asked: Promise<unknown>}} */ (answering[/** @type {'pruned' | 'micro'} */ (held)]).asked, release };
}

/** The user's two requests, through the page's own forms. */
const ask = {
  /** @param {import('playwright-core').Page} page @param {string} pack */
  open: async (page, pack) => {
    await page.fill('#url', urls[pack]);
    await page.click('#open-url button');
  },
  /** @param {import('playwright-core').Page} page @param {string} pack */
  compare: async (page, pack) => {
    await page.fill('#baseline-url', urls[pack]);
    await page.click('#compare-form button');
  },
};

/** What the page shows: the archive, the baseline compared with (null for none), and what its address carries. @param {import('playwright-core').Page} page */
const shown = (page) =>
  page.evaluate(() => {
    const comparison = /** @type {HTMLElement} */ (document.querySelector('#comparison'));
    return {
      archive: document.querySelector('#archive-name')?.textContent,
      entries: document.querySelector('#entry-count')?.textContent,
      baseline: comparison.hidden ? null : `${document.querySelector('#baseline-name')?.textContent} ${comparison.dataset.state}`,
      hash: location.hash,
    };
  });

/** @param {string} archive */
const entryCount = (archive) => JSON.parse(run('qpk', ['ls', '--json', archive]).toString()).length.toLocaleString('en-US');

// Every page starts on the served full pack. `held` is asked for first and held; `then` is
// asked for while it is held; `meanwhile` is the state to wait for before releasing it.
const cases = [
  { title: 'a comparison asked for during an open applies to the archive that opens',
    held: ['open', 'pruned'], then: [['compare', 'micro']], meanwhile: { busy: 2 }, ends: { archive: 'pruned', baseline: 'micro' } },
  { title: 'a later open stands over an earlier one that finishes after it',
    held: ['open', 'pruned'], then: [['open', 'micro']], meanwhile: { busy: 1, archive: 'micro' }, ends: { archive: 'micro', baseline: null } },
  { title: 'an open drops a comparison still in flight',
    held: ['compare', 'pruned'], then: [['open', 'micro']], meanwhile: { busy: 1, archive: 'micro' }, ends: { archive: 'micro', baseline: null } },
  { title: 'a later comparison stands over an earlier one that finishes after it',
    held: ['compare', 'pruned'], then: [['compare', 'micro']], meanwhile: { busy: 1, baseline: 'micro' }, ends: { archive: 'full', baseline: 'micro' } },
  { title: 'an open drops a comparison that waits for an earlier open, and that open too',
    held: ['open', 'pruned'], then: [['compare', 'full'], ['open', 'micro']], meanwhile: { busy: 2, archive: 'micro' }, ends: { archive: 'micro', baseline: null } },
];

for (const { title, held, then, meanwhile, ends } of cases) {
  test(title, { timeout: 2 * TIMEOUT_MS }, async () => {
    const page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    /** @type {string[]} */
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(pageUrl);
    await page.waitForSelector('body:not([data-busy])[data-views="drawn"]');

    const [heldStep, heldPack] = held;
    const gate = await holdPack(page, heldPack);
    await ask[/** @type {'open' | 'compare'} */ (heldStep)](page, heldPack);
    await gate.asked;
    for (const [step, pack] of then) await ask[/** @type {'open' | 'compare'} */ (step)](page, pack);
    // What the later requests lead to, with the held one (and what waits for it) still in flight.
    await page.waitForFunction(({ busy, archive, baseline }) => {
      const comparison = /** @type {HTMLElement} */ (document.querySelector('#comparison'));
      return document.body.dataset.busy === String(busy)
        && (!archive || document.querySelector('#archive-name')?.textContent === `${archive}.qpk`)
        && (!baseline || (!comparison.hidden && comparison.dataset.state === 'done' && document.querySelector('#baseline-name')?.textContent === `${baseline}.qpk`));
    }, meanwhile);
    gate.release();
    await page.waitForSelector('body:not([data-busy])[data-views="drawn"]');

    const address = parseAddress((await shown(page)).hash);
    assert.deepEqual(await shown(page), {
      archive: `${ends.archive}.qpk`,
      entries: entryCount(archives[ends.archive]),
      baseline: ends.baseline ? `${ends.baseline}.qpk done` : null,
      hash: (await shown(page)).hash,
    });
    // The address names what is shown: the served pack is not in it, the others are.
    assert.equal(address.archive, ends.archive === 'full' ? '' : urls[ends.archive]);
    assert.equal(address.baseline, ends.baseline ? urls[ends.baseline] : '');
    assert.deepEqual(errors, []);
    await page.close();
  });
}
