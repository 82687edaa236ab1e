// @ts-check
// Comparing the open archive with a baseline: what was added, removed, changed or re-stored,
// the totals per type on both sides, and the treemap coloured by what changed. Each
// comparison supersedes the earlier ones; one asked for while an archive opens waits for it.
import { openBlob, openUrl as openArchiveUrl } from './archive_source.js';
import { fillTable } from './charts.js';
import { compareEntries, differencesOf, typeTotals } from './compare.js';
import { $ } from './dom.js';
import { nameOf, requests } from './opening.js';
import { setAddress } from './panel.js';
import { entryName, flagsText, formatCount, formatDelta, typeName } from './spelling.js';
import { state } from './state.js';
import { drawViews } from './views.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */
/** @typedef {import('./archive_source.js').Opened} Opened */
/** @typedef {import('./request_order.js').Ticket} Ticket */

// Differences listed in the page; the counts above the list cover all of them.
const DIFFERENCE_ROWS = 5000;

const COMPARE_RULE = 'Changed: the resource differs, in its bytes (decompressed), its pruned flag or its type. ' +
  'Re-stored: the same resource stored another way (raw or compressed, another zstd level, a checksum); it did not change. ' +
  'The tables decide where the type, the pruned flag or the size differ; every other pair of entries is read from both archives.';

/** @param {File} file */
export const compareWithFile = (file) => compareWith(() => openBlob(file), file.name, '');
/** @param {string} url */
export const compareWithUrl = (url) => compareWith(() => openArchiveUrl(new URL(url, location.href)), nameOf(url), url);

/**
 * Compares the open archive with a baseline, superseding every earlier comparison. Asked for
 * while an archive is opening, it waits for that archive and compares it. A baseline that
 * fails to open changes nothing.
 * @param {() => Promise<Opened>} open @param {string} name @param {string} url
 */
const compareWith = (open, name, url) => requests.compare((ticket, opened) => compareAfterOpen(ticket, opened, open, name, url));

/**
 * @param {Ticket} ticket @param {Promise<unknown>} opened the open in flight
 * @param {() => Promise<Opened>} open @param {string} name @param {string} url
 */
async function compareAfterOpen(ticket, opened, open, name, url) {
  $('status').textContent = `Opening ${name} to compare…`;
  const [baseline] = await Promise.allSettled([open(), opened]);
  if (!ticket.current()) return;
  if (baseline.status === 'rejected') {
    $('status').textContent = `Cannot open ${name}: ${/** @type {Error} */ (baseline.reason).message}`;
    return;
  }
  if (!state.archive) return; // the open failed, and the status says why
  // A comparison needs every entry of the open archive: its table may still be loading.
  if (!state.archive.complete) $('status').textContent = `Comparing with ${name} once the table is loaded…`;
  const loaded = await state.tableLoaded;
  if (!ticket.current()) return;
  if (!loaded) {
    $('status').textContent = `Cannot compare with ${name}: the open archive's table did not load`;
    return;
  }
  Object.assign(state, { baseline: baseline.value.archive, baselineSource: baseline.value.source, baselineUrl: url });
  $('status').textContent = '';
  $('baseline-name').textContent = name;
  setAddress();
  if (!(await showComparison(ticket))) return;
  delete document.body.dataset.views;
  await drawViews();
  if (ticket.current()) document.body.dataset.views = 'drawn';
}

/**
 * Lists the differences once the pairs the tables leave open are read. Resolves to whether the
 * comparison was shown: false when a later request superseded it or a payload did not decode.
 * @param {Ticket} ticket
 */
async function showComparison(ticket) {
  const baseline = /** @type {QpkArchive} */ (state.baseline);
  const archive = /** @type {QpkArchive} */ (state.archive);
  const { rows, pending } = compareEntries(baseline.entries, archive.entries);
  const comparison = $('comparison');
  comparison.dataset.state = 'comparing';
  comparison.hidden = false;
  $('compare-rule').textContent = COMPARE_RULE;
  $('compare-read').textContent = '';
  /** @type {HTMLElement} */ ($('differences').querySelector('tbody')).replaceChildren();
  fillTable(
    /** @type {HTMLElement} */ ($('type-totals').querySelector('tbody')),
    typeTotals(baseline.entries, archive.entries).map(([name, t]) => [name, t.before.count, t.before.stored, t.after.count, t.after.stored, formatDelta(t.after.stored - t.before.stored)]),
  );
  const progress = (/** @type {number} */ done, /** @type {number} */ bytes) => {
    $('compare-counts').textContent = `Reading both archives' payloads: ${formatCount(done)} of ${formatCount(pending.length)} entries compared, ${formatCount(bytes)} bytes read…`;
  };
  progress(0, 0);
  let settled;
  try {
    // Loaded here: it brings the zstd decoder, which the grid need not wait for.
    const { settlePairs } = await import('./payload_compare.js');
    settled = await settlePairs(pending, { before: /** @type {Opened['source']} */ (state.baselineSource), after: /** @type {Opened['source']} */ (state.source) }, { wanted: ticket.current, onProgress: progress });
  } catch (error) {
    if (!ticket.current()) return false;
    $('compare-counts').textContent = `Cannot compare: ${/** @type {Error} */ (error).message}`;
    comparison.dataset.state = 'failed';
    return false;
  }
  if (!settled) return false;
  settled.verdicts.forEach((verdict, k) => (pending[k].status = verdict));
  showDifferences(differencesOf(rows));
  state.compareBytesRead = settled.bytesRead;
  $('compare-read').textContent = `${formatCount(pending.length)} entries of equal type, pruned flag and size compared by their payloads: ${formatCount(settled.bytesRead)} bytes read.`;
  comparison.dataset.state = 'done';
  return true;
}

/** @param {import('./compare.js').Difference[]} differences */
function showDifferences(differences) {
  state.differences = differences;
  const count = (/** @type {string} */ status) => formatCount(differences.filter((d) => d.status === status).length);
  $('compare-counts').textContent = `${count('added')} added, ${count('removed')} removed, ${count('changed')} changed, ${count('re-stored')} re-stored` +
    (differences.length > DIFFERENCE_ROWS ? `; the first ${formatCount(DIFFERENCE_ROWS)} are listed.` : '.');
  fillTable(
    /** @type {HTMLElement} */ ($('differences').querySelector('tbody')),
    differences.slice(0, DIFFERENCE_ROWS).map(({ status, before: b, after: a }) => {
      const e = /** @type {QpkEntry} */ (a ?? b);
      return [status, entryName(e), typeName(e.type), formatCount(a?.size ?? 0), formatDelta((a?.size ?? 0) - (b?.size ?? 0)),
        formatCount(a?.storedSize ?? 0), formatDelta((a?.storedSize ?? 0) - (b?.storedSize ?? 0)), `${b ? flagsText(b.flags) : ''} → ${a ? flagsText(a.flags) : ''}`];
    }),
  );
}
