// @ts-check
// Settles the matched pairs the tables cannot decide by reading their stored bytes from both
// archives: in batches of bounded size, each side's entries that lie close together in the file
// read with one request, a few requests in flight at a time. Memory stays at a few MB and an
// archive served over HTTP is read in a few large ranges rather than one per entry.
import { decodeFrame, decoderReady, FrameError } from '../zstd_frame.js';
import { payloadVerdict } from './compare.js';
import { entryName } from './spelling.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').ByteSource} ByteSource */
/** @typedef {import('./compare.js').Pair} Pair */
/** @typedef {'unchanged' | 're-stored' | 'changed'} Verdict */

// Per side and batch; one larger entry makes a batch of its own.
const BATCH_BYTES = 4 << 20;
const BATCH_PAIRS = 2048;
// Entries closer than this in the file share one read: the bytes between cost less than another request.
const MERGE_GAP = 4096;
const READS_IN_FLIGHT = 4;

/** Consecutive runs of pairs, each within the batch limits on both sides. @param {Pair[]} pairs */
function* batches(pairs) {
  let start = 0;
  let [before, after] = [0, 0];
  for (let i = 0; i < pairs.length; ++i) {
    const full = i - start === BATCH_PAIRS || before + pairs[i].before.storedSize > BATCH_BYTES || after + pairs[i].after.storedSize > BATCH_BYTES;
    if (full && i > start) {
      yield pairs.slice(start, i);
      [start, before, after] = [i, 0, 0];
    }
    before += pairs[i].before.storedSize;
    after += pairs[i].after.storedSize;
  }
  if (start < pairs.length) yield pairs.slice(start);
}

/** Runs `tasks` with at most `limit` running at once. @param {(() => Promise<void>)[]} tasks @param {number} limit */
async function runPooled(tasks, limit) {
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) await tasks[next++]();
  };
  await Promise.all(Array.from({ length: Math.min(limit, tasks.length) }, worker));
}

/**
 * The stored bytes of each entry, in the order given, and the bytes read for them.
 * @param {ByteSource} source @param {QpkEntry[]} entries
 * @returns {Promise<{stored: Uint8Array[], bytesRead: number}>}
 */
export async function readStored(source, entries) {
  const order = entries.map((_, k) => k).sort((a, b) => entries[a].offset - entries[b].offset);
  /** @type {{start: number, end: number, members: number[]}[]} */
  const spans = [];
  for (const k of order) {
    const e = entries[k];
    const last = spans[spans.length - 1];
    if (last && e.offset - last.end < MERGE_GAP) {
      last.end = Math.max(last.end, e.offset + e.storedSize);
      last.members.push(k);
    } else spans.push({ start: e.offset, end: e.offset + e.storedSize, members: [k] });
  }
  /** @type {Uint8Array[]} */
  const stored = new Array(entries.length);
  let bytesRead = 0;
  await runPooled(spans.map((span) => async () => {
    const bytes = await source.read(span.start, span.end - span.start);
    bytesRead += bytes.length;
    for (const k of span.members) stored[k] = bytes.subarray(entries[k].offset - span.start, entries[k].offset - span.start + entries[k].storedSize);
  }), READS_IN_FLIGHT);
  return { stored, bytesRead };
}

/** The resource held by an entry's stored bytes. @param {QpkEntry} entry @param {Uint8Array} stored */
function resourceOf(entry, stored) {
  if (!entry.compressed) return stored;
  try {
    return decodeFrame(stored, entry.size);
  } catch (error) {
    if (error instanceof FrameError) throw new Error(`entry ${entryName(entry)}: ${error.message}`);
    throw error;
  }
}

/**
 * Each pair's verdict, in the order given; null once `wanted` says the result is no longer
 * wanted (checked after every batch). A frame that does not decode rejects, naming its entry.
 * @param {Pair[]} pairs @param {{before: ByteSource, after: ByteSource}} sources
 * @param {{wanted: () => boolean, onProgress: (pairsDone: number, bytesRead: number) => void}} report
 * @returns {Promise<{verdicts: Verdict[], bytesRead: number} | null>}
 */
export async function settlePairs(pairs, sources, { wanted, onProgress }) {
  await decoderReady();
  /** @type {Verdict[]} */
  const verdicts = [];
  let bytesRead = 0;
  for (const batch of batches(pairs)) {
    const [before, after] = await Promise.all([readStored(sources.before, batch.map((p) => p.before)), readStored(sources.after, batch.map((p) => p.after))]);
    if (!wanted()) return null;
    bytesRead += before.bytesRead + after.bytesRead;
    batch.forEach((pair, k) => verdicts.push(payloadVerdict(pair, before.stored[k], after.stored[k], resourceOf)));
    onProgress(verdicts.length, bytesRead);
  }
  return { verdicts, bytesRead };
}
