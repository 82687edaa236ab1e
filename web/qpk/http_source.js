// @ts-check
// An archive's bytes over HTTP Range requests.
import { HEADER_SIZE } from './layout.js';
import { QpkError } from './errors.js';

/**
 * Byte ranges of a file on an HTTP server. The file's validator (ETag, else Last-Modified) from
 * the first answer goes with every later request as If-Range, so a file replaced on the server
 * is noticed instead of mixing bytes of two files.
 */
export class HttpRangeSource {
  /** @param {string} url @param {typeof fetch} fetchImpl @param {number} length @param {string} validator */
  constructor(url, fetchImpl, length, validator) {
    this.url = url;
    this.fetch = fetchImpl;
    this.length = length;
    this.validator = validator;
    /** Requests made and body bytes received, for whoever wants to show the cost. */
    this.requests = 1;
    this.bytesFetched = 0;
  }

  /** @param {string} url @param {typeof fetch} fetchImpl */
  static async open(url, fetchImpl) {
    const response = await rangeRequest(fetchImpl, url, 0, HEADER_SIZE, '');
    const validator = response.headers.get('ETag') ?? response.headers.get('Last-Modified') ?? '';
    if (response.status === 416) {
      const total = /^bytes \*\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
      await response.body?.cancel();
      if (!total) throw new QpkError(`${url}: the server refused the range request without naming the file's length`);
      return new HttpRangeSource(url, fetchImpl, Number(total[1]), validator).withHead(new Uint8Array(0));
    }
    const { start, length } = contentRange(response, url);
    if (start !== 0) throw new QpkError(`${url}: the server answered with bytes from offset ${start}, not 0`);
    const source = new HttpRangeSource(url, fetchImpl, length, validator);
    return source.withHead(await source.body(response, Math.min(HEADER_SIZE, length)));
  }

  /** @private @param {Uint8Array} head */
  withHead(head) {
    this.head = head;
    return this;
  }

  /** @param {number} offset @param {number} length */
  async read(offset, length) {
    if (length === 0) return new Uint8Array(0);
    if (this.head && offset === 0 && length <= this.head.length) return this.head.subarray(0, length);
    ++this.requests;
    const response = await rangeRequest(this.fetch, this.url, offset, length, this.validator);
    if (response.status === 200) {
      await response.body?.cancel();
      throw new QpkError(`${this.url} changed on the server since it was opened`);
    }
    const range = contentRange(response, this.url);
    if (range.start !== offset || range.length !== this.length)
      throw new QpkError(`${this.url}: asked for bytes from offset ${offset} of ${this.length}, got offset ${range.start} of ${range.length}`);
    return this.body(response, length);
  }

  /** The response's body, which must be exactly `length` bytes. @private @param {Response} response @param {number} length */
  async body(response, length) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    this.bytesFetched += bytes.length;
    if (bytes.length !== length) throw new QpkError(`${this.url}: expected ${length} bytes, received ${bytes.length}`);
    return bytes;
  }
}

/** @param {typeof fetch} fetchImpl @param {string} url @param {number} offset @param {number} length @param {string} validator */
async function rangeRequest(fetchImpl, url, offset, length, validator) {
  /** @type {Record<string, string>} */
  const headers = { Range: `bytes=${offset}-${offset + length - 1}` };
  if (validator) headers['If-Range'] = validator;
  const response = await fetchImpl(url, { headers, cache: 'no-store' });
  if (response.status === 200 && !validator) {
    await response.body?.cancel();
    throw new QpkError(`${url}: the server does not answer range requests, and the whole file is not fetched`);
  }
  if (response.status !== 206 && response.status !== 200 && response.status !== 416) {
    await response.body?.cancel();
    throw new QpkError(`${url}: HTTP ${response.status} ${response.statusText}`);
  }
  return response;
}

/** The first offset and the file length a 206 answer names. @param {Response} response @param {string} url */
function contentRange(response, url) {
  const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
  if (response.status !== 206 || !match) throw new QpkError(`${url}: the answer has no usable Content-Range`);
  return { start: Number(match[1]), length: Number(match[3]) };
}
