// @ts-check
// The one error type of the reader: a message and every problem found, each as data (the rule
// it breaks, the entry it concerns, what is wrong) that one function renders as the line
// `qpk verify` prints. Callers read the data; none takes a message apart.

/**
 * The entry a problem concerns, as far as the reader knows it: its index in the entry table,
 * its name (`namespace:0xID`), or both.
 * @typedef {{index?: number, name?: string}} ProblemEntry
 */

/**
 * One problem. `rule` names what was broken: 'header', 'layout', 'group', 'label', 'order',
 * 'repeat', 'membership', 'flags', 'reserved', 'region', 'stored-size', 'coverage', 'overlap',
 * 'frame'; 'read' for an error that is no damage of the archive (a host that refused a range, a
 * call the archive cannot answer). `text` says what is wrong, after the entry when there is one.
 * @typedef {object} Problem
 * @property {string} rule
 * @property {ProblemEntry | null} entry
 * @property {string} text
 */

/** @param {string} rule @param {ProblemEntry | null} entry @param {string} text @returns {Problem} */
export const problem = (rule, entry, text) => ({ rule, entry, text });

// These rules' texts are statements of their own, set off from the entry by a colon; the
// others continue the sentence the entry begins ("entry 3 (a:0x00000004) has ...").
const STATEMENT_RULES = new Set(['label', 'stored-size', 'frame']);

/** The line `qpk verify` prints for a problem. @param {Problem} p */
export function problemLine({ rule, entry, text }) {
  if (!entry) return text;
  const named = entry.name === undefined ? [] : [entry.index === undefined ? entry.name : `(${entry.name})`];
  const subject = ['entry', ...(entry.index === undefined ? [] : [entry.index]), ...named].join(' ');
  return `${subject}${STATEMENT_RULES.has(rule) ? ':' : ''} ${text}`;
}

export class QpkError extends Error {
  /**
   * @param {string} message
   * @param {Problem[]} [problems] every problem found; by default the message is the one problem
   * @param {string[]} [lines] how `qpk verify` prints them; by default each problem's line
   */
  constructor(message, problems = [problem('read', null, message)], lines = problems.map(problemLine)) {
    super(message);
    this.name = 'QpkError';
    /** Every problem found, as data. */
    this.problems = problems;
    /** Every problem found, one line each, as `qpk verify` prints them. */
    this.lines = lines;
  }
}

/** A header that is not a QPK archive's this reader reads. @param {string} text */
export const headerError = (text) => new QpkError(text, [problem('header', null, text)]);

/**
 * A damaged archive, with every problem found; each is a line of its own.
 * @param {Problem[]} problems
 */
export function corrupt(problems) {
  const lines = problems.map(problemLine);
  return new QpkError(`Corruption detected: ${lines.join('; ')}`, problems, lines);
}

/**
 * A damage that keeps the archive from being read further: `qpk verify` prints it as the
 * reader's error, the whole message.
 * @param {Problem} p
 */
export function damage(p) {
  const message = `Corruption detected: ${problemLine(p)}`;
  return new QpkError(message, [p], [message]);
}
