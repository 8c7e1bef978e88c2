// A path like a user's between the web view and the CDN stand-in, for the
// bench's private network namespace: a TCP relay that delays and paces every
// byte, and a DNS server that answers after one round trip.
//
// Relay: every connection waits one round trip before its first byte (the TCP
// handshake), then every chunk, in each direction, arrives half a round trip
// after it left, once the path had room for it (a finite bandwidth, one for
// each direction, shared by all connections). Bytes keep their order in each
// direction. Nothing is lost, reordered or jittered; there is no congestion
// window (see bench/README.md).
//
// DNS (UDP only): A and AAAA for one name, answered with the relay's
// addresses; NODATA for that name's other types, NXDOMAIN for other names.
//
// As a program (started by bench.mjs) it prints one JSON line per event on
// standard output, on the CLOCK_MONOTONIC clock in ns (`at`), and "ready"
// once it listens; it ends when its standard input closes.
//
//   node relay.mjs --rtt MS --bandwidth MBIT --to HOST:PORT --listen HOST:PORT
//                  [--listen HOST:PORT ...] [--dns HOST:PORT --name NAME
//                   --a IPV4 [--aaaa IPV6]]

import dgram from 'node:dgram';
import net from 'node:net';
import { pathToFileURL } from 'node:url';

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const msToNs = (ms) => String(BigInt(Math.round(ms * 1e6)));
// Smaller pieces than a socket read gives, so a large response trickles in
// at the path's rate instead of arriving all at once after its last byte.
const PIECE = 16384;

// One direction of the path: its bandwidth is shared by every connection.
class Link {
  constructor(mbit) {
    this.msPerByte = mbit > 0 ? 8 / (mbit * 1000) : 0;
    this.freeAt = 0;
  }

  // When a piece of `bytes` handed over at `at` has left (ms).
  send(at, bytes) {
    const start = Math.max(at, this.freeAt);
    this.freeAt = start + bytes * this.msPerByte;
    return this.freeAt;
  }
}

// Whether a TLS ClientHello offers to resume a session (a pre_shared_key
// extension); null when `data` does not start with a ClientHello.
export function offersResumption(data) {
  try {
    if (data[0] !== 0x16 || data[5] !== 0x01) return null;
    let i = 9 + 2 + 32; // record and handshake headers, version, random
    i += 1 + data[i]; // session id
    i += 2 + data.readUInt16BE(i); // cipher suites
    i += 1 + data[i]; // compression methods
    const end = Math.min(data.length, i + 2 + data.readUInt16BE(i));
    for (i += 2; i + 4 <= end; i += 4 + data.readUInt16BE(i + 2)) {
      if (data.readUInt16BE(i) === 41) return true;
    }
    return false;
  } catch {
    return null;
  }
}

// One direction of one connection: pieces wait in order until they are due.
class Lane {
  constructor({ link, oneWayMs, openUntil, dst, onBytes, onChunk = () => {} }) {
    Object.assign(this, { link, oneWayMs, openUntil, dst, onBytes, onChunk });
    this.queue = [];
    this.timer = null;
    this.lastDue = 0;
  }

  push(chunk) {
    // Nothing leaves before the handshake is done.
    const at = Math.max(nowMs(), this.openUntil);
    for (let i = 0; i < chunk.length; i += PIECE) {
      const piece = chunk.subarray(i, i + PIECE);
      this.#enqueue(this.link.send(at, piece.length) + this.oneWayMs, piece);
    }
    this.onChunk(chunk, this.lastDue);
  }

  // The FIN (or a reset) travels behind the data.
  finish(how) {
    this.#enqueue(Math.max(nowMs(), this.openUntil) + this.oneWayMs, how);
  }

  #enqueue(due, what) {
    this.lastDue = Math.max(this.lastDue, due);
    this.queue.push({ due: this.lastDue, what });
    this.#arm();
  }

  #arm() {
    if (this.timer || !this.queue.length) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.#deliver();
    }, Math.max(0, this.queue[0].due - nowMs()));
  }

  #deliver() {
    const t = nowMs();
    // Timers fire on whole milliseconds; what is due within half of one goes now.
    while (this.queue.length && this.queue[0].due <= t + 0.5) {
      const { what } = this.queue.shift();
      if (this.dst.destroyed) continue;
      if (what === 'end') this.dst.end();
      else if (what === 'reset') this.dst.destroy();
      else {
        this.dst.write(what);
        this.onBytes(what.length);
      }
    }
    this.#arm();
  }

  cancel() {
    clearTimeout(this.timer);
    this.timer = null;
    this.queue.length = 0;
  }
}

export async function startRelay({ listen, to, rttMs = 80, mbit = 20, onEvent = () => {} }) {
  const up = new Link(mbit);
  const down = new Link(mbit);
  const sockets = new Set();
  let next = 0;

  function accept(client) {
    const id = ++next;
    const openedAt = nowMs();
    const openUntil = openedAt + rttMs;
    const stats = { up: 0, down: 0 };
    const server = net.connect({ host: to.host, port: to.port, allowHalfOpen: true });
    for (const s of [client, server]) {
      s.setNoDelay(true);
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    onEvent({ event: 'connect', id, local: `${client.localAddress}:${client.localPort}` });
    // The stand-in knows a request by its client's port: this one.
    server.once('connect', () => onEvent({ event: 'upstream', id, port: server.localPort }));
    // Every chunk as it was handed over and when it arrives (due), so that
    // the bench can tell when an engine waited for an answer; a connection's
    // first chunk says whether its TLS handshake resumes a session.
    const chunkEvent = (dir) => (chunk, due) => {
      if (dir === 'up' && stats.up === 0 && stats.sent === undefined) {
        stats.sent = true;
        onEvent({ event: 'tls', id, resumed: offersResumption(chunk) });
      }
      onEvent({ event: 'data', id, dir, bytes: chunk.length, due: msToNs(due) });
    };
    const toServer = new Lane({ link: up, oneWayMs: rttMs / 2, openUntil, dst: server, onBytes: (n) => { stats.up += n; }, onChunk: chunkEvent('up') });
    const toClient = new Lane({ link: down, oneWayMs: rttMs / 2, openUntil, dst: client, onBytes: (n) => { stats.down += n; }, onChunk: chunkEvent('down') });
    const wire = (src, lane) => {
      let ended = false;
      src.on('data', (d) => lane.push(d));
      src.on('end', () => { ended = true; lane.finish('end'); });
      src.on('close', () => { if (!ended) lane.finish('reset'); });
    };
    wire(client, toServer);
    wire(server, toClient);
    let closed = 0;
    const done = () => {
      if (++closed < 2) return;
      toServer.cancel();
      toClient.cancel();
      onEvent({ event: 'close', id, up: stats.up, down: stats.down, ms: Math.round(nowMs() - openedAt) });
    };
    client.on('close', done);
    server.on('close', done);
  }

  const servers = await Promise.all(listen.map(({ host, port }) => new Promise((resolve, reject) => {
    const srv = net.createServer({ allowHalfOpen: true }, accept);
    srv.once('error', reject);
    srv.listen({ host, port, ipv6Only: host.includes(':') }, () => {
      srv.off('error', reject);
      resolve(srv);
    });
  })));
  return {
    close() {
      for (const s of sockets) s.destroy();
      return Promise.all(servers.map((srv) => new Promise((r) => srv.close(() => r()))));
    },
  };
}

// ---------------------------------------------------------------- DNS

const TYPE = { 1: 'A', 28: 'AAAA', 65: 'HTTPS', 5: 'CNAME', 64: 'SVCB' };

// The question's name, type and where the question section ends; null if the
// message is not a query this server can read.
function parseQuery(msg) {
  if (msg.length < 12 || msg[2] & 0x80 || msg.readUInt16BE(4) !== 1) return null;
  const labels = [];
  let i = 12;
  while (i < msg.length && msg[i] !== 0) {
    const len = msg[i];
    if (len & 0xc0 || i + 1 + len > msg.length) return null; // no compression in a question
    labels.push(msg.toString('latin1', i + 1, i + 1 + len));
    i += 1 + len;
  }
  if (i + 5 > msg.length) return null;
  return { name: labels.join('.'), type: msg.readUInt16BE(i + 1), end: i + 5 };
}

function answer(msg, q, rcode, rdata, qtypeOut) {
  const head = Buffer.alloc(12);
  msg.copy(head, 0, 0, 2); // id
  // QR, the query's opcode and RD, AA, RA; no EDNS in the answer.
  head[2] = 0x80 | (msg[2] & 0x79) | 0x04;
  head[3] = 0x80 | rcode;
  head.writeUInt16BE(1, 4);
  head.writeUInt16BE(rdata.length, 6);
  const parts = [head, msg.subarray(12, q.end)];
  for (const r of rdata) {
    const rr = Buffer.alloc(12);
    rr.writeUInt16BE(0xc00c, 0); // the question's name
    rr.writeUInt16BE(qtypeOut, 2);
    rr.writeUInt16BE(1, 4); // IN
    rr.writeUInt32BE(300, 6); // TTL: longer than any run
    rr.writeUInt16BE(r.length, 10);
    parts.push(rr, r);
  }
  return Buffer.concat(parts);
}

function ipv4(text) {
  return Buffer.from(text.split('.').map(Number));
}

function ipv6(text) {
  const [head, tail = ''] = text.split('::');
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  const words = text.includes('::') ? [...h, ...Array(8 - h.length - t.length).fill('0'), ...t] : h;
  const b = Buffer.alloc(16);
  words.forEach((w, k) => b.writeUInt16BE(parseInt(w, 16), 2 * k));
  return b;
}

export async function startDns({ host = '127.0.0.1', port = 53, name, a, aaaa = null, rttMs = 80, onEvent = () => {} }) {
  const sock = dgram.createSocket(host.includes(':') ? 'udp6' : 'udp4');
  const timers = new Set();
  sock.on('message', (msg, from) => {
    const q = parseQuery(msg);
    if (!q) return;
    const type = TYPE[q.type] ?? String(q.type);
    let reply;
    let rcode = 'NXDOMAIN';
    if (q.name.toLowerCase() === name.toLowerCase()) {
      const rdata = q.type === 1 ? [ipv4(a)] : q.type === 28 && aaaa ? [ipv6(aaaa)] : [];
      reply = answer(msg, q, 0, rdata, q.type);
      rcode = rdata.length ? 'answer' : 'NODATA';
    } else {
      reply = answer(msg, q, 3, [], q.type);
    }
    // EDNS in the query (an OPT record) tells a built-in resolver from glibc's.
    onEvent({ event: 'dns', name: q.name, type, rcode, edns: msg.readUInt16BE(10) > 0 });
    const t = setTimeout(() => {
      timers.delete(t);
      sock.send(reply, from.port, from.address);
    }, rttMs);
    timers.add(t);
  });
  await new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind(port, host, () => {
      sock.off('error', reject);
      resolve();
    });
  });
  return {
    close() {
      for (const t of timers) clearTimeout(t);
      return new Promise((r) => sock.close(() => r()));
    },
  };
}

// ---------------------------------------------------------------- program

function hostPort(text) {
  const m = text.match(/^\[?([^\]]+?)\]?:(\d+)$/);
  if (!m) throw new Error(`not HOST:PORT: ${text}`);
  return { host: m[1], port: Number(m[2]) };
}

async function main(argv) {
  const o = { rtt: 80, bandwidth: 20, listen: [], to: null, dns: null, name: null, a: null, aaaa: null };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    const value = argv[++i];
    if (value === undefined) throw new Error(`${argv[i - 1]} needs a value`);
    if (key === 'rtt') o.rtt = Number(value);
    else if (key === 'bandwidth') o.bandwidth = Number(value);
    else if (key === 'listen') o.listen.push(hostPort(value));
    else if (key === 'to') o.to = hostPort(value);
    else if (key === 'dns') o.dns = hostPort(value);
    else if (key in o) o[key] = value;
    else throw new Error(`unknown option --${key}`);
  }
  if (!o.to || !o.listen.length || !(o.rtt >= 0) || !(o.bandwidth >= 0)) throw new Error('usage: see bench/relay.mjs');
  const emit = (e) => process.stdout.write(`${JSON.stringify({ at: String(process.hrtime.bigint()), ...e })}\n`);
  const parts = [await startRelay({ listen: o.listen, to: o.to, rttMs: o.rtt, mbit: o.bandwidth, onEvent: emit })];
  if (o.dns) parts.push(await startDns({ ...o.dns, name: o.name, a: o.a, aaaa: o.aaaa, rttMs: o.rtt, onEvent: emit }));
  process.stdout.write('ready\n');
  // Bound to the bench: once it is gone (stdin closed), so is the relay.
  process.stdin.resume();
  process.stdin.on('close', () => Promise.all(parts.map((p) => p.close())).then(() => process.exit(0)));
  process.stdin.on('end', () => Promise.all(parts.map((p) => p.close())).then(() => process.exit(0)));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`${e.stack ?? e}\n`);
    process.exit(1);
  });
}
