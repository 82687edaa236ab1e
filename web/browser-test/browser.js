// What the browser tests share: `qpk serve` on an archive, and Debian's headless Chromium,
// driven by playwright-core (which brings no browser of its own).
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import { binDir } from '../test/support.js';

export const TIMEOUT_MS = 30_000;
const browserPath = process.env.CHROMIUM ?? execFileSync('sh', ['-c', 'command -v chromium']).toString().trim();

/**
 * Starts `qpk serve` on 127.0.0.1 and a free port.
 * @param {string} archive
 * @returns {Promise<{server: import('node:child_process').ChildProcessWithoutNullStreams, url: string}>} url: what it prints
 */
export function serve(archive) {
  const server = spawn(join(binDir, 'qpk'), ['serve', archive, '--host', '127.0.0.1', '--port', '0']);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('qpk serve printed no URL')), TIMEOUT_MS);
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^Serving .* at (http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ server, url: match[1] });
      }
    });
    server.on('exit', (code) => reject(new Error(`qpk serve exited with ${code}`)));
  });
}

export const launchChromium = () => chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--headless=new'], timeout: TIMEOUT_MS });
