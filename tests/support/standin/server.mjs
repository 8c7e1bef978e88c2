// Stand-in for the CDN and the remote agent, on loopback only.
//   /npm/@agent-embed/js@latest/dist/<file>  this folder's files, as modules, cached
//                                           as the CDN has them cached (MODULE_CACHING)
//   POST /report                            JSON records from the widget, each with
//                                           the client's port (`clientPort`)
//   POST /agent                             a streamed answer with citation markers
//   GET  /control                           with `control: true`: the next command
//                                           for the widget (held until there is one)
//   GET  /hostile/...                       an attachment (hostile.mjs)
//   GET  /held?ms=N                         a response at once, its body N ms later
//   GET  /kept                              held open, a piece every 500 ms ('held' mode)
//   GET  /stream, /hold                     a never-ending stream; no answer ever
//   GET  /still                             a stream's headers, then nothing ('stream' mode)
//
// As a program (`node server.mjs`) it reads STANDIN_CERT, STANDIN_KEY,
// STANDIN_PORT and STANDIN_HOST and prints each record as a JSON line.

import http from 'node:http';
import https from 'node:https';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { answer } from './cases.mjs';
import { hostile } from './hostile.mjs';

export const MODULE_DIR = '/npm/@agent-embed/js@latest/dist/';
export const MODULE_PATH = MODULE_DIR + 'web.js';
const here = fileURLToPath(new URL('.', import.meta.url));

const cors = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': '*',
};
// Every other response is fresh, so a page reload really asks again.
const common = { ...cors, 'Cache-Control': 'no-store' };

// How the widget's files may be cached. 'cdn' is what the public CDN answers
// for an @latest address (kept for up to 7 days, with a weak ETag); 'no-store'
// makes every load ask again; 'revalidate' has every load ask whether its
// copy is still good (304 when it is).
export const MODULE_CACHING = {
  cdn: 'public, max-age=604800, s-maxage=43200',
  'no-store': 'no-store',
  revalidate: 'max-age=0, must-revalidate',
};

const delay = (ms) => new Promise((r) => setTimeout(r, ms));
export const SLOW_MODULE_MS = 4000;
// 'trickle' sends the widget's module in small pieces over this long, as a
// weak mobile link does.
export const TRICKLE_MODULE_MS = 28000;
// What the widget does first in 'csp' mode: it narrows where the page may
// load images from, as a widget that cares about its page may.
const OWN_POLICY = "document.head.append(Object.assign(document.createElement('meta'), "
  + "{ httpEquiv: 'Content-Security-Policy', content: 'img-src https: data:' }));\n";
// The widget in 'stream' mode: it opens an event stream to the stand-in,
// which never ends, and fails at once.
const STREAM_THEN_FAIL = "export default {};\n"
  + "fetch(new URL('/still', import.meta.url));\n"
  + "throw new Error('the widget failed with its stream open');\n";
// What the widget does first in 'leak' mode: it keeps LEAK_MB more memory
// every second, for ever.
export const LEAK_MB = 50;
const LEAK = 'const hoard = [];\n'
  + `setInterval(() => hoard.push(new Uint8Array(${LEAK_MB} * 1024 * 1024).fill(1)), 1000);\n`;
// What 'stall' sends of the widget's module before it stops for good, the
// connection held open: more than the engine needs to report a response.
export const STALL_BYTES = 4000;
// What the widget does first in 'address' mode: it keeps its state in the
// page's address, within the document, before it renders.
const OWN_ADDRESS = "history.replaceState(null, '', location.pathname + '?sesiune=1');\n";
// What the widget does first in 'hang' mode: HANG_AFTER_MS after it was
// run, it reports 'hanging', then loops for ever, as a widget release with
// an endless loop would.
export const HANG_AFTER_MS = 4000;
// What the widget does first in 'held' mode: it opens a request that the
// stand-in holds open (HELD_PATH), then fails before it starts.
export const HELD_PATH = '/kept';
const HELD = `fetch(new URL('${HELD_PATH}', import.meta.url)).then((r) => r.text()).catch(() => {});
throw new Error('the widget failed with a request open');\n`;
// A held request gets a piece every HELD_PIECE_MS, for HELD_FOR_MS at most.
const HELD_PIECE_MS = 500;
const HELD_FOR_MS = 300000;
const HANG = `setTimeout(() => fetch(new URL('/report', import.meta.url), { method: 'POST', body: '{"kind":"hanging"}' })
  .finally(() => { for (;;) {} }), ${HANG_AFTER_MS});\n`;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

export async function startStandin({
  https: tls = null, port = 0, host = '127.0.0.1', onReport = null, chunkDelayMs = 80, control = false,
  moduleCaching = 'cdn',
} = {}) {
  if (!(moduleCaching in MODULE_CACHING)) throw new Error(`unknown caching ${moduleCaching}`);
  const reports = [];
  const requests = [];
  const waiters = new Set();
  const sockets = new Set();
  // How the widget's files are answered: 'ok', 'unavailable' (503),
  // 'broken' (200 with JavaScript that does not parse), 'silent' (never),
  // 'slow' (held for SLOW_MODULE_MS, then served), 'trickle' (over
  // TRICKLE_MODULE_MS), 'csp' (served with OWN_POLICY first), 'address'
  // (with OWN_ADDRESS first), 'hang' (with HANG first), 'held' (with HELD
  // first), 'leak' (with LEAK first), 'stall' (its headers and STALL_BYTES
  // of it, then nothing more until the client gives up), 'stream'
  // (STREAM_THEN_FAIL instead), 'reset' (the connection cut halfway through
  // the module), 'html' (an HTML page in place of the module), 'throws' (a
  // module that throws as it runs), 'throwsStream' (one that opens a
  // never-ending stream first, then throws).
  let moduleMode = 'ok';
  // Commands for the widget, and the widget's requests waiting for one. A
  // reload leaves the old page's request behind, so the newest one gets it.
  const commands = [];
  const polls = [];

  function deliver() {
    for (let i = polls.length - 1; i >= 0 && commands.length; i--) {
      const res = polls.splice(i, 1)[0];
      if (res.destroyed) continue;
      res.writeHead(200, { ...common, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(commands.shift()));
    }
  }

  function record(entry) {
    reports.push(entry);
    if (onReport) onReport(entry);
    for (const w of [...waiters]) {
      if (w.pred(entry)) w.done(entry);
    }
  }

  async function streamAnswer(res) {
    res.writeHead(200, { ...common, 'Content-Type': 'text/plain; charset=utf-8' });
    for (const [i, chunk] of answer.chunks.entries()) {
      if (i > 0) await delay(chunkDelayMs);
      if (res.destroyed) return;
      res.write(chunk);
    }
    res.end();
  }

  async function handle(req, res) {
    const path = new URL(req.url, 'http://standin').pathname;
    const clientPort = req.socket.remotePort;
    // `at`: when it arrived, on the CLOCK_MONOTONIC clock in ns.
    const asked = {
      method: req.method, path, clientPort, origin: req.headers.origin, at: process.hrtime.bigint(),
      ifNoneMatch: req.headers['if-none-match'],
    };
    requests.push(asked);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...common, 'Access-Control-Max-Age': '600' });
      return res.end();
    }
    if (req.method === 'GET' && path.startsWith(MODULE_DIR)) {
      const name = path.slice(MODULE_DIR.length);
      if (moduleMode === 'unavailable') {
        res.writeHead(503, { ...common, 'Content-Type': 'text/plain' });
        return res.end('unavailable');
      }
      if (moduleMode === 'broken') {
        res.writeHead(200, { ...common, 'Content-Type': 'text/javascript; charset=utf-8' });
        return res.end('export default {\n  initStandard(options) {\n');
      }
      if (moduleMode === 'silent') return undefined;  // held until the client gives up
      if (moduleMode === 'stream' && name === 'web.js') {
        res.writeHead(200, { ...common, 'Content-Type': 'text/javascript; charset=utf-8' });
        return res.end(STREAM_THEN_FAIL);
      }
      if (moduleMode === 'html') {
        res.writeHead(200, { ...common, 'Content-Type': 'text/html; charset=utf-8' });
        return res.end('<!DOCTYPE html><html><body><h1>503 Service Unavailable</h1></body></html>\n');
      }
      if (moduleMode === 'throws' || moduleMode === 'throwsStream') {
        const stream = moduleMode === 'throwsStream'
          ? "fetch(new URL('/stream', import.meta.url), { cache: 'no-store' }).then((r) => r.body.getReader().read()).catch(() => {});\n"
          : '';
        res.writeHead(200, { ...common, 'Content-Type': 'text/javascript; charset=utf-8' });
        return res.end(`${stream}throw new Error('widget failed as it started');\n`);
      }
      if (moduleMode === 'slow') await delay(SLOW_MODULE_MS);
      // Plain file names only: nothing outside this folder is served.
      if (/^[\w-][\w.-]*$/.test(name)) {
        try {
          let body = await readFile(here + name);
          const first = { csp: OWN_POLICY, address: OWN_ADDRESS, hang: HANG, held: HELD, leak: LEAK }[moduleMode];
          if (first && name === 'web.js') body = Buffer.concat([Buffer.from(first), body]);
          const etag = `W/"${createHash('sha256').update(body).digest('hex').slice(0, 16)}"`;
          // Timing-Allow-Origin lets the page's Resource Timing show how the
          // connection was made (the bench reads it); the engine's caching
          // and connections do not depend on it.
          const headers = { ...cors, 'Cache-Control': MODULE_CACHING[moduleCaching], 'Timing-Allow-Origin': '*' };
          if (moduleCaching !== 'no-store') headers.ETag = etag;
          const known = (req.headers['if-none-match'] ?? '').split(',').map((t) => t.trim());
          if (moduleCaching !== 'no-store' && (known.includes(etag) || known.includes('*'))) {
            asked.status = 304;
            res.writeHead(304, headers);
            return res.end();
          }
          res.writeHead(200, { ...headers, 'Content-Type': 'text/javascript; charset=utf-8', 'Content-Length': body.length });
          if ((moduleMode === 'reset' || moduleMode === 'stall') && name === 'web.js') {
            res.write(body.subarray(0, moduleMode === 'stall' ? STALL_BYTES : Math.floor(body.length / 2)));
            if (moduleMode === 'reset') {
              setTimeout(() => {
                // A TCP reset where the socket allows one (under TLS, the
                // connection beneath it); a plain close otherwise.
                try {
                  (res.socket?._parent ?? res.socket).resetAndDestroy();
                } catch {
                  res.destroy();
                }
              }, 200);
            }
            return undefined;  // 'stall': held until the client gives up
          }
          if (moduleMode !== 'trickle' || name !== 'web.js') return res.end(body);
          const pieces = 35;
          for (let i = 0; i < pieces && !res.destroyed; i++) {
            res.write(body.subarray(Math.floor((i * body.length) / pieces), Math.floor(((i + 1) * body.length) / pieces)));
            await delay(TRICKLE_MODULE_MS / pieces);
          }
          return res.end();
        } catch {
          // fall through to 404
        }
      }
    } else if (req.method === 'GET' && path === HELD_PATH) {
      // Held open, a piece at a time (asked.pieces), until the client goes.
      res.writeHead(200, { ...common, 'Content-Type': 'text/plain; charset=utf-8' });
      asked.pieces = 0;
      for (let waited = 0; waited < HELD_FOR_MS && !res.destroyed; waited += HELD_PIECE_MS) {
        res.write('.');
        asked.pieces++;
        await delay(HELD_PIECE_MS);
      }
      return res.end();
    } else if (req.method === 'POST' && path === '/report') {
      const text = await readBody(req);
      let entry;
      try {
        entry = JSON.parse(text);
      } catch {
        entry = { kind: 'unparsable', text };
      }
      // Recorded while the connection is open, so onReport can find its owner.
      record({ ...entry, clientPort });
      res.writeHead(204, common);
      return res.end();
    } else if (req.method === 'GET' && path === '/control' && control) {
      polls.push(res);
      res.on('close', () => {
        const i = polls.indexOf(res);
        if (i >= 0) polls.splice(i, 1);
      });
      return deliver();
    } else if (req.method === 'GET' && path === '/hold') {
      return undefined;  // never answered: held until the client goes
    } else if (req.method === 'GET' && path === '/stream') {
      // A stream that never ends: a byte a second until the client goes.
      res.writeHead(200, { ...common, 'Content-Type': 'text/plain' });
      const timer = setInterval(() => res.write('.'), 1000);
      res.on('close', () => clearInterval(timer));
      return res.write('.');
    } else if (req.method === 'GET' && hostile(path)) {
      const { status, headers, body } = hostile(path);
      res.writeHead(status, { ...common, ...headers });
      return res.end(body);
    } else if (req.method === 'GET' && path === '/held') {
      // Its response at once, its body `ms` ms later: a request the page
      // knows to be open.
      const ms = Number(new URL(req.url, 'http://standin').searchParams.get('ms') ?? 3000);
      res.writeHead(200, { ...common, 'Content-Type': 'text/plain' });
      res.flushHeaders();
      await delay(ms);
      asked.answered = !res.destroyed;
      return res.end('answered');
    } else if (req.method === 'GET' && path === '/still') {
      // Its headers, then nothing, for as long as the client keeps it.
      res.writeHead(200, { ...common, 'Content-Type': 'text/event-stream' });
      res.flushHeaders();
      return undefined;
    } else if (req.method === 'POST' && path === '/agent') {
      await readBody(req);
      return streamAnswer(res);
    }
    res.writeHead(404, { ...common, 'Content-Type': 'text/plain' });
    res.end('not found');
  }

  const handler = (req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500, common);
      res.end(String(e));
    });
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const bound = server.address().port;

  return {
    url: `${tls ? 'https' : 'http'}://${host}:${bound}`,
    port: bound,
    reports,
    requests,
    setModuleAvailable(on) {
      moduleMode = on ? 'ok' : 'unavailable';
    },
    setModuleMode(mode) {
      if (!['ok', 'unavailable', 'broken', 'silent', 'slow', 'trickle', 'csp', 'address', 'hang', 'held', 'leak', 'stall',
        'stream', 'reset', 'html', 'throws', 'throwsStream'].includes(mode)) throw new Error(`unknown mode ${mode}`);
      moduleMode = mode;
    },
    // How the widget's files may be cached from now on (MODULE_CACHING).
    setModuleCaching(mode) {
      if (!(mode in MODULE_CACHING)) throw new Error(`unknown caching ${mode}`);
      moduleCaching = mode;
    },
    // How many of the widget's requests for a command are waiting now.
    polling() {
      return polls.filter((res) => !res.destroyed).length;
    },
    // Forgets the commands no page has taken yet.
    dropCommands() {
      commands.length = 0;
    },
    // Cuts every connection held open now (requests held for ever included).
    cutConnections() {
      for (const s of sockets) s.destroy();
    },
    // Queues a command for the widget on the page (see web.js for the ops).
    command(cmd) {
      if (!control) throw new Error('the stand-in was started without control');
      commands.push(cmd);
      deliver();
    },
    waitForReport(pred, timeoutMs = 30000) {
      const found = reports.find(pred);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = {
          pred,
          done(entry) {
            clearTimeout(w.timer);
            waiters.delete(w);
            resolve(entry);
          },
          fail(err) {
            clearTimeout(w.timer);
            waiters.delete(w);
            reject(err);
          },
        };
        w.timer = setTimeout(() => {
          const seen = reports.map((r) => r.kind).join(', ') || 'none';
          const asked = requests.map((r) => `${r.method} ${r.path}`).join(', ') || 'none';
          w.fail(new Error(`no matching report within ${timeoutMs} ms (reports: ${seen}; requests: ${asked})`));
        }, timeoutMs);
        waiters.add(w);
      });
    },
    close() {
      for (const w of [...waiters]) w.fail(new Error('stand-in closed'));
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

async function main() {
  const { STANDIN_CERT, STANDIN_KEY, STANDIN_PORT, STANDIN_HOST } = process.env;
  const tls = STANDIN_CERT && STANDIN_KEY ? { cert: await readFile(STANDIN_CERT), key: await readFile(STANDIN_KEY) } : null;
  const standin = await startStandin({
    https: tls,
    port: Number(STANDIN_PORT ?? (tls ? 443 : 8080)),
    host: STANDIN_HOST ?? '127.0.0.1',
    onReport: (entry) => process.stdout.write(JSON.stringify({ at: Date.now(), ...entry }) + '\n'),
  });
  process.stderr.write(`stand-in listening on ${standin.url}\n`);
  const stop = () => standin.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((e) => {
    process.stderr.write(`${e.stack ?? e}\n`);
    process.exit(1);
  });
}

// The stand-in as the CDN itself, on 127.0.0.1:443 with the certificate that
// tests/support/netns-run made for the CDN's name.
export async function startCdn(options = {}) {
  const { STANDIN_CERT, STANDIN_KEY } = process.env;
  if (!STANDIN_CERT || !STANDIN_KEY) throw new Error('run this test under tests/support/netns-run');
  return startStandin({
    https: { cert: readFileSync(STANDIN_CERT), key: readFileSync(STANDIN_KEY) },
    port: 443,
    host: '127.0.0.1',
    ...options,
  });
}
