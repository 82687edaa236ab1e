import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { QpkArchive } from '../qpk.js';
import { scratch, writeArchives } from './support.js';

/**
 * A local server of one file that answers single ranges and counts requests and bytes sent.
 * `honourRanges` false makes it answer every request with the whole file.
 * @param {() => Uint8Array} content @param {{honourRanges?: boolean, etag?: () => string}} [options]
 */
async function startServer(content, { honourRanges = true, etag = () => '"v1"' } = {}) {
  const stats = { requests: 0, bytesSent: 0 };
  const server = createServer((req, res) => {
    ++stats.requests;
    const bytes = content();
    const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
    const stale = req.headers['if-range'] !== undefined && req.headers['if-range'] !== etag();
    res.setHeader('ETag', etag());
    if (!honourRanges || !range || stale) {
      stats.bytesSent += bytes.length;
      res.writeHead(200).end(bytes);
      return;
    }
    const first = Number(range[1]);
    const last = Math.min(Number(range[2]), bytes.length - 1);
    const body = bytes.subarray(first, last + 1);
    stats.bytesSent += body.length;
    res.writeHead(206, { 'Content-Range': `bytes ${first}-${last}/${bytes.length}` }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { url: `http://127.0.0.1:${port}/a.qpk`, stats, close: () => server.close() };
}

describe('an archive over HTTP', () => {
  const work = scratch();
  /** @type {Uint8Array} */
  let bytes;
  before(() => {
    bytes = new Uint8Array(readFileSync(writeArchives(work.dir, { full: [] }).full));
  });
  after(work.remove);

  test('opening costs two requests (header, tables) and each entry read exactly one', async () => {
    const server = await startServer(() => bytes);
    try {
      const remote = await QpkArchive.fromUrl(server.url);
      const local = await QpkArchive.fromBytes(bytes);
      assert.equal(server.stats.requests, 2);
      assert.equal(server.stats.bytesSent, 24 + (bytes.length - remote.header.indexOffset) + remote.header.namespaceTableSize);
      assert.deepEqual(remote.entries, local.entries);
      for (const entry of [remote.entries[0], remote.entries.at(-1), remote.entries[remote.entries.length >> 1]]) {
        const before = server.stats.requests;
        assert.deepEqual(await remote.read(entry), await local.read(entry));
        assert.equal(server.stats.requests, before + 1);
      }
      assert.ok(server.stats.bytesSent < bytes.length / 10, `fetched ${server.stats.bytesSent} of ${bytes.length} bytes`);
    } finally {
      server.close();
    }
  });

  test('a server that ignores ranges is refused before the file comes down', async () => {
    const server = await startServer(() => bytes, { honourRanges: false });
    try {
      await assert.rejects(QpkArchive.fromUrl(server.url), /does not answer range requests/);
      assert.equal(server.stats.requests, 1);
    } finally {
      server.close();
    }
  });

  test('a file replaced on the server is noticed, not mixed into the old one', async () => {
    let version = '"v1"';
    const server = await startServer(() => bytes, { etag: () => version });
    try {
      const remote = await QpkArchive.fromUrl(server.url);
      version = '"v2"';
      await assert.rejects(remote.read(remote.entries[0]), /changed on the server since it was opened/);
    } finally {
      server.close();
    }
  });
});
