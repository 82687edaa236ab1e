// @ts-check
// The one error type of the reader: a message and, for a damaged archive, every problem found.

export class QpkError extends Error {
  /** @param {string} message @param {string[]} [problems] */
  constructor(message, problems = [message]) {
    super(message);
    this.name = 'QpkError';
    /** Every problem found, one line each, as `qpk verify` prints them. */
    this.problems = problems;
  }
}

/**
 * A damaged archive. Without `problems`, the one problem is the whole message, as `qpk verify`
 * prints a damage that keeps the tables from being read; with them, each is a line of its own.
 * @param {string} text @param {string[]} [problems]
 */
export const corrupt = (text, problems) => new QpkError(`Corruption detected: ${text}`, problems);

