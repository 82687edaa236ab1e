// The damaged-archive cases the C++ verifier shares (tests/data/qpk_conformance.json): opening
// refuses each case whose tables are damaged with exactly its problem lines, and verify()
// reports the frame problems of the others; each problem is data that renders as its line and
// breaks the rule, for the entry, the case pins beside it; labels show in their pinned display
// form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { QpkArchive, QpkError, displayLabel, problemLine } from '../qpk.js';

const conformance = JSON.parse(readFileSync(new URL('../../tests/data/qpk_conformance.json', import.meta.url), 'utf8'));

/** @param {string} hex */
const fromHex = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));

/** @param {any} testCase */
function archiveOf(testCase) {
  const bytes = fromHex(conformance.bases[testCase.base]);
  for (const edit of testCase.edits) bytes.set(fromHex(edit.hex), edit.at);
  return 'truncate' in testCase ? bytes.subarray(0, testCase.truncate) : bytes;
}

/**
 * The archive, or the QpkError that refused it.
 * @param {Uint8Array} bytes @returns {Promise<{archive: QpkArchive} | {refusal: QpkError}>}
 */
async function opened(bytes) {
  try {
    return { archive: await QpkArchive.fromBytes(bytes) };
  } catch (error) {
    if (!(error instanceof QpkError)) throw error;
    return { refusal: error };
  }
}

/** The lines the web reader reports: what refuses opening, or else what verify finds. @param {Uint8Array} bytes */
async function problemsOf(bytes) {
  const open = await opened(bytes);
  return 'refusal' in open ? open.refusal.lines : open.archive.verify();
}

/** A problem's rule and, when it names one, its entry's index, as the cases give them. @param {import('../qpk/errors.js').Problem} p */
const ruleOf = (p) => (p.entry?.index === undefined ? { rule: p.rule } : { rule: p.rule, entry: p.entry.index });

/**
 * The rules the web reader's problems break: the refusal's, or else each compressed entry's
 * read's, under the entry's index as verify() lists them.
 * @param {Uint8Array} bytes
 */
async function rulesOf(bytes) {
  const open = await opened(bytes);
  if ('refusal' in open) return open.refusal.problems.map(ruleOf);
  const archive = open.archive;
  const rules = [];
  for (const [index, entry] of archive.entries.entries()) {
    if (!entry.compressed) continue;
    const failure = await archive.read(entry).then(() => null, (error) => error);
    for (const p of failure?.problems ?? []) rules.push(ruleOf({ ...p, entry: { ...p.entry, index } }));
  }
  return rules;
}

test('the web reader reports every case with the lines qpk verify prints', async () => {
  assert.ok(conformance.cases.length >= 10);
  for (const testCase of conformance.cases)
    assert.deepEqual(await problemsOf(archiveOf(testCase)), testCase.problems, testCase.name);
});

test('the web reader breaks each case down into the rules and entries the C++ reader does', async () => {
  for (const testCase of conformance.cases) {
    assert.equal(testCase.rules.length, testCase.problems.length, testCase.name);
    assert.deepEqual(await rulesOf(archiveOf(testCase)), testCase.rules, testCase.name);
  }
});

test('labels show in their pinned display form', () => {
  assert.ok(conformance.labels.length > 0);
  for (const label of conformance.labels) assert.equal(displayLabel(fromHex(label.hex)), label.display, label.hex);
});

test('problems come as data: the rule broken, the entry concerned and what is wrong', async () => {
  const caseNamed = (/** @type {string} */ name) => archiveOf(conformance.cases.find((/** @type {any} */ c) => c.name === name));
  const refused = await QpkArchive.fromBytes(caseNamed('flags, reserved bytes and a raw size together')).then(() => null, (error) => error);
  assert.ok(refused instanceof QpkError);
  assert.deepEqual(refused.problems.map((/** @type {any} */ p) => [p.rule, p.entry.index, p.entry.name]), [
    ['flags', 0, 'a:0x00000001'], ['reserved', 1, 'a:0x00000002'], ['stored-size', 2, 'a:0x00000003'],
  ]);
  assert.deepEqual(refused.problems.map(problemLine), refused.lines);

  // A read names the entry it was asked for; verify() lists the same problem under its index.
  const archive = await QpkArchive.fromBytes(caseNamed('a frame whose magic is damaged'));
  const failure = await archive.read(archive.entries[0]).then(() => null, (error) => error);
  assert.deepEqual(failure?.problems, [{ rule: 'frame', entry: { name: 'eor/cell:0x00000009' }, text: 'stored bytes are not a zstd frame' }]);
  assert.equal(failure.message, 'Corruption detected: entry eor/cell:0x00000009: stored bytes are not a zstd frame');
  assert.deepEqual(await archive.verify(), ['entry 0 (eor/cell:0x00000009): stored bytes are not a zstd frame']);
});
