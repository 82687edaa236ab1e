// @ts-check
// An archive's bytes over HTTP Range requests.
//
// Every request asks for one range (`bytes=N-M`): S3 answers several ranges with the whole
// object, and only a single range is CORS-safelisted. An answer that is not exactly the bytes
// asked for is refused with a message saying what the host must change.
import { HEADER_SIZE } from './layout.js';
import { QpkError } from './errors.js';

/**
 * Byte ranges of a file on an HTTP server. The file's validator (a strong ETag, else
 * Last-Modified) from the first answer goes with every later request as If-Range, so a file
 * replaced on the server is noticed instead of mixing bytes of two files.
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
    const validator = validatorOf(response);
    if (!validator) {
      await response.body?.cancel();
      throw hostError(url, 'the answer carries no validator (a strong ETag or Last-Modified), so a file replaced during the session could not be told apart', 'send an ETag (and, for a page on another origin, list it in Access-Control-Expose-Headers)');
    }
    if (response.status === 416) {
      const total = /^bytes \*\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
      await response.body?.cancel();
      if (!total) throw new QpkError(`${url}: the server refused the range request without naming the file's length`);
      return new HttpRangeSource(url, fetchImpl, Number(total[1]), validator).withHead(new Uint8Array(0));
    }
    const { start, length } = await contentRange(response, url);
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
    const range = await contentRange(response, this.url);
    // A host that ignores If-Range still names the file it answered from.
    const validator = validatorOf(response);
    if ((validator && validator !== this.validator) || range.length !== this.length) {
      await response.body?.cancel();
      throw new QpkError(`${this.url} changed on the server since it was opened`);
    }
    if (range.start !== offset) {
      await response.body?.cancel();
      throw new QpkError(`${this.url}: asked for bytes from offset ${offset}, got bytes from offset ${range.start}`);
    }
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

/**
 * What the server does wrong and what its host must change, as one error.
 * @param {string} url @param {string} what @param {string} change
 */
const hostError = (url, what, change) => new QpkError(`${url}: ${what}; the host must ${change}`);

/** A strong ETag, else Last-Modified, else ''. A weak ETag never validates a range. @param {Response} response */
function validatorOf(response) {
  const etag = response.headers.get('ETag');
  if (etag && !etag.startsWith('W/')) return etag;
  return response.headers.get('Last-Modified') ?? '';
}

/** @param {typeof fetch} fetchImpl @param {string} url @param {number} offset @param {number} length @param {string} validator */
async function rangeRequest(fetchImpl, url, offset, length, validator) {
  /** @type {Record<string, string>} */
  const headers = { Range: `bytes=${offset}-${offset + length - 1}` };
  if (validator) headers['If-Range'] = validator;
  const response = await fetchImpl(url, { headers, cache: 'no-store' });
  if (response.status === 200 && !validator) {
    await response.body?.cancel();
    throw hostError(url, 'the server ignored the Range header and answered with the whole file (HTTP 200), which is not downloaded', 'answer Range requests with 206 Partial Content');
  }
  if (response.status !== 206 && response.status !== 200 && response.status !== 416) {
    await response.body?.cancel();
    throw new QpkError(`${url}: HTTP ${response.status} ${response.statusText}`);
  }
  return response;
}

/**
 * The first offset and the file length a 206 answer names; the answer must be the file's own
 * bytes, not a compressed form of them.
 * @param {Response} response @param {string} url
 */
async function contentRange(response, url) {
  const encoding = response.headers.get('Content-Encoding');
  if (encoding && encoding !== 'identity') {
    await response.body?.cancel();
    throw hostError(url, `the server compressed its answer (Content-Encoding: ${encoding}), so its bytes are not the file's`, 'serve .qpk files without compression');
  }
  const header = response.headers.get('Content-Range');
  const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(header ?? '');
  if (response.status !== 206 || !match) {
    await response.body?.cancel();
    if (header === null)
      throw hostError(url, `the server's ${response.status} answer has no Content-Range header (or hides it from this page)`, 'send Content-Range with every 206 answer and, for a page on another origin, list it in Access-Control-Expose-Headers');
    throw new QpkError(`${url}: the answer's Content-Range "${header}" is not one byte range of the file`);
  }
  return { start: Number(match[1]), length: Number(match[3]) };
}
