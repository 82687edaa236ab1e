import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, renameSync, utimesSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { gzipSync } from 'node:zlib';

import { QpkArchive } from '../qpk.js';
import { startNginx } from './nginx.js';
import { largestLandblock, writePack } from './pack.js';
import { binDir, scratch } from './support.js';

/**
 * A local server of one file that counts requests and bytes sent, and can be told to break
 * ranges the ways real hosts do: answer every request with the whole file (streamed, so that a
 * client that stops reading is seen), compress its answers, drop Content-Range, or send a weak
 * ETag alone.
 * @param {() => Uint8Array} content
 * @param {{honourRanges?: boolean, gzip?: boolean, contentRange?: boolean, etag?: () => string, lastModified?: boolean}} [options]
 */
async function startServer(content, { honourRanges = true, gzip = false, contentRange = true, etag = () => '"v1"', lastModified = true } = {}) {
  /** @type {() => void} */
  let ended = () => {};
  const stats = { requests: 0, bytesSent: 0, wholeBodiesSent: 0, closedEarly: 0, wholeAnswerEnded: new Promise((resolve) => (ended = () => resolve(undefined))) };
  const server = createServer((req, res) => {
    ++stats.requests;
    const bytes = content();
    const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
    const stale = req.headers['if-range'] !== undefined && req.headers['if-range'] !== etag();
    res.setHeader('ETag', etag());
    if (lastModified) res.setHeader('Last-Modified', 'Sun, 13 Dec 2026 10:00:00 GMT');
    if (!honourRanges || !range || stale) return sendWhole(res, bytes, stats, ended);
    const first = Number(range[1]);
    const last = Math.min(Number(range[2]), bytes.length - 1);
    let body = bytes.subarray(first, last + 1);
    if (gzip) {
      body = gzipSync(body);
      res.setHeader('Content-Encoding', 'gzip');
    }
    if (contentRange) res.setHeader('Content-Range', `bytes ${first}-${last}/${bytes.length}`);
    stats.bytesSent += body.length;
    res.writeHead(206).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { url: `http://127.0.0.1:${port}/a.qpk`, stats, close: () => new Promise((resolve) => server.close(resolve)) };
}

/**
 * The whole file, sixty-four times over, in chunks as the client takes them: a client that
 * cancels the body closes the connection long before the end. `ended` is called either way.
 * @param {import('node:http').ServerResponse} res @param {Uint8Array} bytes
 * @param {{bytesSent: number, wholeBodiesSent: number, closedEarly: number}} stats @param {() => void} ended
 */
function sendWhole(res, bytes, stats, ended) {
  res.writeHead(200, { 'Content-Length': String(bytes.length * 64) });
  let left = 64;
  const more = () => {
    while (left > 0) {
      --left;
      stats.bytesSent += bytes.length;
      if (!res.write(bytes)) return void res.once('drain', more);
    }
    res.end(() => ++stats.wholeBodiesSent);
  };
  res.once('close', () => {
    if (left > 0) ++stats.closedEarly;
    ended();
  });
  more();
}

describe('an archive over HTTP', () => {
  const work = scratch();
  /** @type {Uint8Array} */
  let bytes;
  /** @type {QpkArchive} */
  let local;
  before(async () => {
    bytes = new Uint8Array(readFileSync(writePack(work.dir)));
    local = await QpkArchive.fromBytes(bytes);
  });
  after(work.remove);

  test('opening costs two requests (header, tables) and each entry read exactly one', async () => {
    const server = await startServer(() => bytes);
    try {
      const remote = await QpkArchive.fromUrl(server.url);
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
      await server.close();
    }
  });

  test('a host that breaks ranges is refused with what it must change', async () => {
    const cases = [
      { options: { honourRanges: false }, message: /ignored the Range header and answered with the whole file \(HTTP 200\).*the host must answer Range requests with 206 Partial Content$/ },
      { options: { gzip: true }, message: /compressed its answer \(Content-Encoding: gzip\).*the host must serve \.qpk files without compression$/ },
      { options: { contentRange: false }, message: /206 answer has no Content-Range header.*list it in Access-Control-Expose-Headers\)?$/ },
      { options: { etag: () => 'W/"v1"', lastModified: false }, message: /carries no validator.*the host must send an ETag/ },
    ];
    for (const { options, message } of cases) {
      for (const lazy of [false, true]) {
        const server = await startServer(() => bytes, options);
        try {
          await assert.rejects(QpkArchive.fromUrl(server.url, { lazy }), message);
          assert.equal(server.stats.requests, 1, String(message));
          if (options.honourRanges === false) {
            await server.stats.wholeAnswerEnded;
            assert.deepEqual([server.stats.closedEarly, server.stats.wholeBodiesSent], [1, 0], 'the whole body is not read');
          }
        } finally {
          await server.close();
        }
      }
    }
  });

  test('a file replaced on the server is noticed, not mixed into the old one, by table pages and entries alike', async () => {
    let version = '"v1"';
    const server = await startServer(() => bytes, { etag: () => version });
    try {
      const eager = await QpkArchive.fromUrl(server.url);
      const lazy = await QpkArchive.fromUrl(server.url, { lazy: true, pageRecords: 8 });
      const last = local.entries.at(-1);
      assert.deepEqual(await lazy.read(last), await local.read(last));
      version = '"v2"';
      await assert.rejects(eager.read(eager.entries[0]), /changed on the server since it was opened/);
      await assert.rejects(lazy.read(last), /changed on the server since it was opened/, 'an entry whose page is cached');
      await assert.rejects(lazy.lookup(local.entries[500].namespace, local.entries[500].id), /changed on the server since it was opened/, 'a table page');
    } finally {
      await server.close();
    }
  });
});

describe('a pack on nginx', () => {
  const work = scratch();
  const root = join(work.dir, 'www');
  /** @type {Awaited<ReturnType<typeof startNginx>>} */
  let nginx;
  /** @type {QpkArchive} */
  let local;
  before(async () => {
    mkdirSync(root);
    const pack = writePack(work.dir);
    copyFileSync(pack, join(root, 'pack.qpk'));
    local = await QpkArchive.fromBytes(new Uint8Array(readFileSync(pack)));
    nginx = await startNginx(join(work.dir, 'nginx'), root);
  });
  after(async () => {
    await nginx?.stop();
    work.remove();
  });

  /** The requests the access log shows since `from` of them. @param {number} from */
  const since = async (from) => (await nginx.requests()).slice(from);

  test('lazy reads equal eager reads, through single ranges only', async () => {
    const from = (await nginx.requests()).length;
    const lazy = await QpkArchive.fromUrl(nginx.url('pack.qpk'), { lazy: true, pageRecords: 64 });
    const opening = await since(from);
    assert.deepEqual(opening.map((r) => r.status), [206, 206]);
    assert.ok(opening[1].bytes <= lazy.header.namespaceTableSize + 64 * 60, `${opening[1].bytes} bytes`);
    const keys = local.entries.map((e) => /** @type {[string, number]} */ ([e.namespace, e.id]));
    assert.deepEqual(await lazy.readMany(keys), await local.readMany(local.entries));
    for (const e of local.entries.filter((_, i) => i % 97 === 0)) assert.deepEqual(await lazy.read(e.namespace, e.id), await local.read(e));
    for (const request of await since(from)) {
      assert.equal(request.status, 206);
      assert.match(request.range, /^bytes=\d+-\d+$/);
    }
  });

  test('a landblock, its records and every cell, takes at most 3 requests after opening', async () => {
    const keys = largestLandblock(local.entries);
    for (const pageRecords of [16, undefined]) {
      const lazy = await QpkArchive.fromUrl(nginx.url('pack.qpk'), { lazy: true, pageRecords });
      const from = (await nginx.requests()).length;
      const got = await lazy.readMany(keys);
      const requests = await since(from);
      assert.ok(requests.length <= 3, `${pageRecords} records a page: ${requests.length} requests`);
      for (const [i, [namespace, id]] of keys.entries()) assert.deepEqual(got[i], await local.read(namespace, id));
    }
  });

  test('the location block lets a page on another origin in: preflight answered, headers exposed', async () => {
    const origin = { Origin: 'https://client.example' };
    const preflight = await fetch(nginx.url('pack.qpk'), { method: 'OPTIONS', headers: { ...origin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'if-range, range' } });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('Access-Control-Allow-Origin'), '*');
    assert.equal(preflight.headers.get('Access-Control-Allow-Headers'), 'Range, If-Range');
    const answer = await fetch(nginx.url('pack.qpk'), { headers: { ...origin, Range: 'bytes=0-23', 'Accept-Encoding': 'gzip' } });
    assert.equal((await answer.arrayBuffer()).byteLength, 24);
    assert.equal(answer.status, 206);
    assert.equal(answer.headers.get('Access-Control-Allow-Origin'), '*');
    assert.equal(answer.headers.get('Access-Control-Expose-Headers'), 'Content-Range, Content-Length, ETag');
    assert.equal(answer.headers.get('Content-Encoding'), null);
    assert.match(answer.headers.get('ETag') ?? '', /^"/);
  });

  test('a pack replaced on the server between two reads is an error, not a mix', async () => {
    const served = join(root, 'replaced.qpk');
    copyFileSync(join(root, 'pack.qpk'), served);
    const lazy = await QpkArchive.fromUrl(nginx.url('replaced.qpk'), { lazy: true, pageRecords: 16 });
    const first = local.entries[3];
    assert.deepEqual(await lazy.read(first), await local.read(first));
    // A new file renamed into place, as dat2qpk writes one. nginx's ETag is the length and the
    // modification time in seconds, so the new file is dated apart from the old one.
    const next = join(root, 'next.qpk');
    const bytes = readFileSync(join(root, 'pack.qpk'));
    bytes[30] ^= 1;
    writeFileSync(next, bytes);
    utimesSync(next, 1e9, 1e9);
    renameSync(next, served);
    const later = local.entries.at(-2);
    await assert.rejects(lazy.read(later), /replaced\.qpk changed on the server since it was opened/);
  });
});

describe('qpk serve for a page on another origin', () => {
  const work = scratch();
  /** @type {import('node:child_process').ChildProcess} */
  let server;
  /** @type {string} */
  let base;
  /** @type {QpkArchive} */
  let local;
  before(async () => {
    const pack = writePack(work.dir);
    local = await QpkArchive.fromBytes(new Uint8Array(readFileSync(pack)));
    server = spawn(join(binDir, 'qpk'), ['serve', pack, '--port', '0', '--allow-origin', 'https://client.example'], { stdio: ['ignore', 'pipe', 'inherit'] });
    base = await new Promise((resolve, reject) => {
      let out = '';
      server.stdout?.on('data', (chunk) => {
        out += chunk;
        const match = /at (http:\S+)\//.exec(out);
        if (match) resolve(match[1]);
      });
      server.once('exit', (code) => reject(new Error(`qpk serve exited with ${code}`)));
    });
  });
  after(async () => {
    await new Promise((resolve) => {
      server.once('exit', resolve);
      server.kill('SIGTERM');
    });
    work.remove();
  });

  test('its answers carry the CORS headers, and the reader reads a landblock in 3 requests', async () => {
    const answer = await fetch(`${base}/pack.qpk`, { headers: { Range: 'bytes=0-23', Origin: 'https://client.example' } });
    await answer.arrayBuffer();
    assert.equal(answer.status, 206);
    assert.equal(answer.headers.get('Access-Control-Allow-Origin'), 'https://client.example');
    assert.equal(answer.headers.get('Access-Control-Expose-Headers'), 'Content-Range, Content-Length, ETag');
    const preflight = await fetch(`${base}/pack.qpk`, { method: 'OPTIONS', headers: { Origin: 'https://client.example', 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'if-range, range' } });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('Access-Control-Allow-Headers'), 'Range, If-Range');

    const lazy = await QpkArchive.fromUrl(`${base}/pack.qpk`, { lazy: true, pageRecords: 16 });
    const source = /** @type {import('../qpk.js').HttpRangeSource} */ (/** @type {any} */ (lazy).source);
    const opened = source.requests;
    const keys = largestLandblock(local.entries);
    const got = await lazy.readMany(keys);
    assert.ok(source.requests - opened <= 3, `${source.requests - opened} requests`);
    for (const [i, [namespace, id]] of keys.entries()) assert.deepEqual(got[i], await local.read(namespace, id));
  });
});
