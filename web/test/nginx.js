// nginx for the tests and the benchmark: started on a free loopback port with a configuration
// written for it, every file it writes under one scratch folder, and its access log read back to
// count what each request cost.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

/**
 * How a host serves .qpk files for web/qpk.js: byte ranges with a strong ETag (nginx's default
 * for static files), no compression, and what a page on another origin needs: leave to read,
 * the headers the reader checks exposed, and an answer to the browser's preflight, which it
 * sends first because If-Range is not a header it sends freely. (add_header in an `if` block
 * replaces those of the location, hence the repeat.) docs/browser.md gives this block.
 */
export const QPK_LOCATION = `location ~ \\.qpk$ {
    gzip off;
    add_header Access-Control-Allow-Origin * always;
    add_header Access-Control-Expose-Headers "Content-Range, Content-Length, ETag" always;
    add_header Cache-Control no-cache always;
    if ($request_method = OPTIONS) {
        add_header Access-Control-Allow-Origin * always;
        add_header Access-Control-Allow-Headers "Range, If-Range" always;
        add_header Access-Control-Max-Age 86400 always;
        return 204;
    }
}`;

const NGINX = process.env.NGINX ?? '/usr/sbin/nginx';

/** A port free now on 127.0.0.1. nginx may still find it taken, and is then started again. */
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {import('node:net').AddressInfo} */ (probe.address());
      probe.close(() => resolve(port));
    });
  });
}

/** @param {string} dir @param {string} root @param {number} port @param {string} location */
function configuration(dir, root, port, location) {
  const temp = (/** @type {string} */ name) => `${name}_temp_path ${join(dir, 'temp', name)};`;
  return `daemon off;
master_process off;
pid ${join(dir, 'nginx.pid')};
error_log ${join(dir, 'error.log')};
events { worker_connections 256; }
http {
    log_format counted '$status $body_bytes_sent "$http_range" $uri';
    access_log ${join(dir, 'access.log')} counted;
    ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n    ')}
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:${port};
        root ${root};
        ${location.replaceAll('\n', '\n        ')}
    }
}
`;
}

/**
 * @typedef {object} LoggedRequest
 * @property {number} status
 * @property {number} bytes  body bytes sent
 * @property {string} range  the Range header, '-' for none
 * @property {string} path
 */

/**
 * Serves the files of `root` with nginx until `stop()`.
 * @param {string} dir a scratch folder of nginx's own
 * @param {string} root
 * @param {{location?: string}} [options] the location block for .qpk files (QPK_LOCATION)
 */
export async function startNginx(dir, root, { location = QPK_LOCATION } = {}) {
  mkdirSync(join(dir, 'temp'), { recursive: true });
  for (let attempt = 0; ; ++attempt) {
    const port = await freePort();
    const conf = join(dir, 'nginx.conf');
    writeFileSync(conf, configuration(dir, root, port, location));
    const started = await launch(dir, conf);
    if (started.ok) return serverOf(dir, port, started.child);
    if (attempt === 4 || !/Address already in use/.test(started.log)) throw new Error(`nginx did not start: ${started.log}`);
  }
}

/**
 * Runs nginx until it has written its pid file, which it does once its port is bound, or ends.
 * @param {string} dir @param {string} conf
 * @returns {Promise<{ok: true, child: import('node:child_process').ChildProcess} | {ok: false, log: string}>}
 */
function launch(dir, conf) {
  const pidFile = join(dir, 'nginx.pid');
  const child = spawn(NGINX, ['-c', conf, '-p', dir, '-e', join(dir, 'error.log')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve) => {
    const poll = setInterval(() => {
      if (!existsSync(pidFile)) return;
      clearInterval(poll);
      resolve({ ok: true, child });
    }, 10);
    child.once('exit', () => {
      clearInterval(poll);
      const log = existsSync(join(dir, 'error.log')) ? readFileSync(join(dir, 'error.log'), 'utf8') : '';
      resolve({ ok: false, log: `${stderr}${log}` });
    });
  });
}

/** @param {string} file @returns {LoggedRequest[]} */
function readLog(file) {
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
    const [, status, bytes, range, path] = /^(\d+) (\d+) "([^"]*)" (\S+)$/.exec(line) ?? [];
    return { status: Number(status), bytes: Number(bytes), range, path };
  });
}

/** @param {string} dir @param {number} port @param {import('node:child_process').ChildProcess} child */
function serverOf(dir, port, child) {
  const base = `http://127.0.0.1:${port}`;
  let marks = 0;
  return {
    base,
    /** The URL of a file under the root. @param {string} name */
    url: (name) => `${base}/${encodeURIComponent(name)}`,
    /**
     * Every request logged so far. nginx logs a request once it has sent the answer; a request
     * made after the others, and found in the log, shows that the log holds all before it.
     * @returns {Promise<LoggedRequest[]>}
     */
    async requests() {
      const mark = `/log-mark-${++marks}`;
      await (await fetch(`${base}${mark}`)).arrayBuffer();
      for (;;) {
        const parsed = readLog(join(dir, 'access.log'));
        if (parsed.some((r) => r.path === mark)) return parsed.filter((r) => !r.path.startsWith('/log-mark-'));
        await new Promise((resolve) => setTimeout(resolve, 5)); // the mark's own line comes just after its answer
      }
    },
    /** Stops nginx and waits for it to end. */
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve(undefined);
        child.once('exit', () => resolve(undefined));
        child.kill('SIGTERM');
      });
    },
  };
}
