// @ts-check
// At most a few reads of one source at a time.

/**
 * Requests one reader keeps in flight at once: what a browser opens to one host over HTTP/1.1.
 * A batch of a thousand scattered reads then queues here instead of opening a thousand
 * connections a server may refuse.
 */
export const MAX_IN_FLIGHT = 6;

/**
 * `source` with its reads queued so that at most `limit` run at once.
 * @template {{length: number, read: (offset: number, length: number) => Promise<Uint8Array>}} S
 * @param {S} source @param {number} [limit]
 * @returns {(offset: number, length: number) => Promise<Uint8Array>}
 */
export function gatedRead(source, limit = MAX_IN_FLIGHT) {
  let running = 0;
  /** @type {(() => void)[]} */
  const queue = [];
  return async (offset, length) => {
    if (running >= limit) await new Promise((resolve) => queue.push(() => resolve(undefined)));
    ++running;
    try {
      return await source.read(offset, length);
    } finally {
      --running;
      queue.shift()?.();
    }
  };
}
