// The damaged-archive cases the C++ verifier shares (tests/data/qpk_conformance.json): opening
// refuses each case whose tables are damaged with exactly its problem lines, and verify()
// reports the frame problems of the others; labels show in their pinned display form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { QpkArchive, QpkError, displayLabel } from '../qpk.js';

const conformance = JSON.parse(readFileSync(new URL('../../tests/data/qpk_conformance.json', import.meta.url), 'utf8'));

/** @param {string} hex */
const fromHex = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));

/** @param {any} testCase */
function archiveOf(testCase) {
  const bytes = fromHex(conformance.bases[testCase.base]);
  for (const edit of testCase.edits) bytes.set(fromHex(edit.hex), edit.at);
  return 'truncate' in testCase ? bytes.subarray(0, testCase.truncate) : bytes;
}

/** The lines the web reader reports: what refuses opening, or else what verify finds. @param {Uint8Array} bytes */
async function problemsOf(bytes) {
  let archive;
  try {
    archive = await QpkArchive.fromBytes(bytes);
  } catch (error) {
    if (!(error instanceof QpkError)) throw error;
    return error.problems;
  }
  return archive.verify();
}

test('the web reader reports every case with the lines qpk verify prints', async () => {
  assert.ok(conformance.cases.length >= 10);
  for (const testCase of conformance.cases)
    assert.deepEqual(await problemsOf(archiveOf(testCase)), testCase.problems, testCase.name);
});

test('labels show in their pinned display form', () => {
  assert.ok(conformance.labels.length > 0);
  for (const label of conformance.labels) assert.equal(displayLabel(fromHex(label.hex)), label.display, label.hex);
});
