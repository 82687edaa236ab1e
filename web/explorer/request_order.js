// @ts-check
// Which of the user's requests still stand, so that opening and comparing end, whatever their
// order and overlap, with the state of the last thing asked for:
// - an open supersedes every earlier open and comparison: an archive that arrives after a
//   later open was asked for is dropped, and so is a baseline asked for before it;
// - a comparison supersedes every earlier comparison;
// - a comparison asked for while an open is in flight waits for that open to be shown, then
//   applies to the archive it shows (an open that fails leaves the earlier archive shown, and
//   the comparison applies to that one).
// Each request gets a ticket when it is asked for; it checks `current()` after every wait and
// stops quietly once a later request has superseded it.

/** @typedef {{current: () => boolean}} Ticket */

export class RequestOrder {
  /** @param {(inFlight: number) => void} [onBusy] told whenever the number of requests in flight changes */
  constructor(onBusy = () => {}) {
    /** @private */ this.opens = 0;
    /** @private */ this.compares = 0;
    /** @private @type {Promise<unknown>} */ this.opening = Promise.resolve();
    /** @private */ this.inFlight = 0;
    /** @private */ this.onBusy = onBusy;
  }

  /** How many opens were asked for so far. */
  get opensAsked() {
    return this.opens;
  }

  /**
   * Starts an open; `run` gets its ticket and shows the archive when the ticket still stands.
   * @template T @param {(ticket: Ticket) => Promise<T>} run @returns {Promise<T>}
   */
  open(run) {
    const generation = ++this.opens;
    ++this.compares;
    const shown = this.track(run({ current: () => generation === this.opens }));
    this.opening = shown.catch(() => {});
    return shown;
  }

  /**
   * Starts a comparison: `run` gets its ticket and a promise that settles once the open in
   * flight when it was asked for (if any) has been shown or has failed.
   * @template T @param {(ticket: Ticket, opened: Promise<unknown>) => Promise<T>} run @returns {Promise<T>}
   */
  compare(run) {
    const [open, generation] = [this.opens, ++this.compares];
    return this.track(run({ current: () => open === this.opens && generation === this.compares }, this.opening));
  }

  /** @private @template T @param {Promise<T>} work @returns {Promise<T>} */
  async track(work) {
    this.onBusy(++this.inFlight);
    try {
      return await work;
    } finally {
      this.onBusy(--this.inFlight);
    }
  }
}
