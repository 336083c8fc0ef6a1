'use strict';
// Serves desktop/ over loopback the way the desktop program serves its embedded
// assets: same fallback to index.html, same content types, and the page's
// content security policy with the script hash that the build adds for app.js.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const DESKTOP_DIR = path.resolve(__dirname, '..', '..');

const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*";

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/vnd.microsoft.icon',
};

function scriptHash() {
  const text = fs.readFileSync(path.join(DESKTOP_DIR, 'app.js'), 'utf8').replace(/\r\n/g, '\n');
  return `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

function pagePolicy() {
  return BASE_POLICY.replace("script-src 'self'", `script-src 'self' ${scriptHash()}`);
}

// Files of the page only: nothing under tests/ and no dot files.
function assetPath(key) {
  const relative = key.replace(/^\/+/, '');
  if (relative === '' || relative.split('/').some((part) => part === '..' || part.startsWith('.'))) return null;
  if (relative === 'tests' || relative.startsWith('tests/')) return null;
  const full = path.join(DESKTOP_DIR, relative);
  try {
    return fs.statSync(full).isFile() ? full : null;
  } catch {
    return null;
  }
}

function resolveAsset(rawPath) {
  let p = rawPath.split('?')[0];
  if (p.endsWith('/')) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch {
    // keep the raw text; it will simply not name an asset
  }
  p = p === '' ? 'index.html' : p.replace(/^\//, '');
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, 'index.html']) {
    const found = assetPath(candidate);
    if (found) return { file: found, key: `/${candidate}` };
  }
  return null;
}

// overrides: map from asset key to { body, type } served instead of the file.
function startServer(overrides = {}) {
  const server = http.createServer((req, res) => {
    const key = req.url.split('?')[0];
    if (Object.prototype.hasOwnProperty.call(overrides, key)) {
      const o = overrides[key];
      res.writeHead(o.status || 200, { 'Content-Type': o.type || 'application/json', 'Cache-Control': 'no-store' });
      res.end(o.body);
      return;
    }
    const asset = resolveAsset(req.url);
    if (!asset) {
      res.writeHead(404);
      res.end();
      return;
    }
    const ext = path.extname(asset.file);
    const headers = { 'Content-Type': TYPES[ext] || 'text/html', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = pagePolicy();
    res.writeHead(200, headers);
    res.end(fs.readFileSync(asset.file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () =>
          new Promise((done) => {
            server.close(() => done());
            // Chromium keeps its connections open; without this close() waits for them.
            server.closeAllConnections();
          }),
      });
    });
  });
}

module.exports = { startServer, pagePolicy, BASE_POLICY, DESKTOP_DIR };
