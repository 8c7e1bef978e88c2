// Start-up, memory and CPU of Nolva (A) against the least a GTK + WebKitGTK
// program needs to show the same page (B, the engine's floor), Debian's
// Chromium in app mode (C), and the floor with its web view shown only once
// the page committed (D, start-up only). Started by bench/run, inside
// tests/support/netns-run (the CDN stand-in on loopback; with --rtt, behind
// bench/relay.mjs, a path like a user's with DNS), on a private Xvfb + openbox
// desktop.
//
// Every run is a cold start with fresh HOME and XDG dirs (with --warm, one
// home per kind that every run reuses). Kinds take turns
// (A B C D A B C D ...). Each run is started under the bench's reaper, so the
// whole process tree, detached helpers included, is measured and ended.

import { createHash } from 'node:crypto';
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { frameGeometry, sleep, startDesktop, waitFor } from '../tests/support/desktop.mjs';
import { MODULE_CACHING, startStandin } from '../tests/support/standin/server.mjs';

// ---------------------------------------------------------------- options

function parseArgs(argv) {
  const o = { runs: 7, failRuns: 3, display: 120, maxLoad: 0.7, loadWaitMin: 30, waitLoad: true, strace: true, timeline: 3, engineWait: 30, out: null, kinds: 'ABCD', rtt: 0, bandwidth: 20, caching: 'cdn', noCompositing: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--runs') o.runs = Number(next());
    else if (a === '--fail-runs') o.failRuns = Number(next());
    else if (a === '--display') o.display = Number(next());
    else if (a === '--max-load') o.maxLoad = Number(next());
    else if (a === '--load-wait-min') o.loadWaitMin = Number(next());
    else if (a === '--no-load-wait') o.waitLoad = false;
    else if (a === '--no-strace') o.strace = false;
    else if (a === '--timeline') o.timeline = Number(next());
    else if (a === '--engine-wait') o.engineWait = Number(next());
    else if (a === '--out') o.out = next();
    else if (a === '--kinds') o.kinds = next().toUpperCase();
    else if (a === '--warm') o.warm = true;
    else if (a === '--rtt') o.rtt = Number(next());
    else if (a === '--bandwidth') o.bandwidth = Number(next());
    else if (a === '--caching') o.caching = next();
    else if (a === '--no-compositing') o.noCompositing = true;
    else if (a === '--help' || a === '-h') {
      console.log('bench/run [--runs N] [--fail-runs N] [--display N] [--max-load L] [--load-wait-min M] [--no-load-wait] [--no-strace] [--timeline N] [--engine-wait S] [--out FILE.json] [--kinds ABCD] [--warm] [--rtt MS] [--bandwidth MBIT] [--caching cdn|no-store|revalidate] [--no-compositing]');
      process.exit(0);
    } else throw new Error(`unknown option ${a}`);
  }
  if (!o.kinds.includes('A') || !o.kinds.includes('B')) throw new Error('--kinds needs at least A and B');
  if (!(o.rtt >= 0)) throw new Error('--rtt needs a number of milliseconds, 0 for loopback');
  if (!(o.bandwidth >= 0)) throw new Error('--bandwidth needs a number of Mbit/s, 0 for unlimited');
  if (!(o.caching in MODULE_CACHING)) throw new Error(`--caching needs one of ${Object.keys(MODULE_CACHING).join(', ')}`);
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const { STANDIN_CERT, STANDIN_KEY, STANDIN_CA, BENCH_BUILD, NOLVA_BIN } = process.env;
if (!STANDIN_CERT || !STANDIN_KEY || !STANDIN_CA) throw new Error('run me through bench/run (needs tests/support/netns-run)');
if (!BENCH_BUILD || !NOLVA_BIN) throw new Error('run me through bench/run (BENCH_BUILD and NOLVA_BIN unset)');
const FLOOR = join(BENCH_BUILD, 'floor');
const XWATCH = join(BENCH_BUILD, 'xwatch');
const REAPER = join(BENCH_BUILD, 'reaper');
const CHROMIUM = '/usr/bin/chromium';
const HELPER_DIR = join(execFileSync('pkg-config', ['--variable=libdir', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim(), 'webkit2gtk-4.1');
const WEB_PROCESS = join(HELPER_DIR, 'WebKitWebProcess');
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

const IDLE_AFTER_READY_MS = 3000;
const IDLE_SPAN_MS = 10000;
const MAP_TIMEOUT_MS = 60000;
const READY_TIMEOUT_MS = 90000;

const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, like the C helpers
const seconds = (ns) => Number(ns) / 1e9;
const log = (...a) => console.error('[bench]', ...a);

// ---------------------------------------------------------------- /proc

function readStat(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const close = s.lastIndexOf(')');
  const f = s.slice(close + 2).split(' ');
  return {
    pid: Number(pid),
    comm: s.slice(s.indexOf('(') + 1, close),
    state: f[0],
    ppid: Number(f[1]),
    utime: Number(f[11]),
    stime: Number(f[12]),
    cutime: Number(f[13]),
    cstime: Number(f[14]),
    start: Number(f[19]),
  };
}

function allStats() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try { out.push(readStat(name)); } catch { /* gone */ }
  }
  return out;
}

// Root first, then every descendant.
function tree(rootPid) {
  const stats = allStats();
  const kids = new Map();
  let root = null;
  for (const s of stats) {
    if (s.pid === rootPid) root = s;
    if (!kids.has(s.ppid)) kids.set(s.ppid, []);
    kids.get(s.ppid).push(s);
  }
  if (!root) return [];
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(kids.get(out[i].pid) ?? []));
  return out;
}

// CPU seconds of a run's tree. The reaper itself does nothing worth counting;
// what it reaped (its child once gone, detached orphans) is in its cutime.
function treeCpu(reaperPid) {
  let ticks = 0;
  for (const p of tree(reaperPid)) {
    ticks += p.cutime + p.cstime + (p.pid === reaperPid ? 0 : p.utime + p.stime);
  }
  return ticks / TICK;
}

// The process the reaper started (the program itself; orphans come later).
function mainPid(reaperPid) {
  const kids = tree(reaperPid).filter((p) => p.ppid === reaperPid).sort((a, b) => a.start - b.start || a.pid - b.pid);
  return kids[0]?.pid;
}

function ownCpu(pid) {
  try {
    const p = readStat(pid);
    return (p.utime + p.stime) / TICK;
  } catch { return NaN; }
}

// {pss, uss} in kB. Pss shares pages out among every process on the machine
// that maps them; Uss (private pages) does not depend on who else runs.
function memKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
    return { pss: kb('Pss'), uss: kb('Private_Clean') + kb('Private_Dirty') };
  } catch { return { pss: 0, uss: 0 }; }
}

// Memory and CPU so far of a run's tree, in MB and s, in all and by process
// name, without the reaper.
function treeMemory(reaperPid) {
  const pssBy = {};
  const cpuBy = {};
  let pss = 0;
  let uss = 0;
  for (const p of tree(reaperPid)) {
    if (p.pid === reaperPid) continue;
    const m = memKb(p.pid);
    pss += m.pss;
    uss += m.uss;
    pssBy[p.comm] = (pssBy[p.comm] ?? 0) + m.pss / 1024;
    cpuBy[p.comm] = (cpuBy[p.comm] ?? 0) + (p.utime + p.stime) / TICK;
  }
  return { pss: pss / 1024, uss: uss / 1024, pssBy, cpuBy };
}

// Web engines and browsers running outside the bench's runs (other test
// suites): they share library pages with a run and so lower its Pss.
const ENGINE_NAMES = /^(WebKit|chrom|nolva|floor|MiniBrowser)/;
function foreignEngines(ours = []) {
  const mine = new Set(ours);
  for (const run of live) for (const p of tree(run.pid)) mine.add(p.pid);
  return allStats().filter((p) => ENGINE_NAMES.test(p.comm) && !mine.has(p.pid)).map((p) => `${p.comm}[${p.pid}]`);
}

// Waits (up to `ms`) until no foreign engine runs; returns those still there.
async function engineQuiet(ms = opts.engineWait * 1000) {
  const deadline = Date.now() + ms;
  let foreign = foreignEngines();
  while (foreign.length && Date.now() < deadline) {
    await sleep(2000);
    foreign = foreignEngines();
  }
  return foreign;
}

// Context switches of every thread of one process: Map tid -> {comm, vol, invol}.
function switches(pid) {
  const out = new Map();
  let tids = [];
  try { tids = readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tids) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      const vol = Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0);
      const invol = Number(status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0);
      out.set(Number(tid), { comm, vol, invol });
    } catch { /* thread ended */ }
  }
  return out;
}

// Wake-ups between two snapshots: the main thread's and per thread name.
function wakes(pid, before, after) {
  const byName = {};
  let all = 0;
  let main = 0;
  for (const [tid, b] of after) {
    const a = before.get(tid) ?? { vol: 0, invol: 0 };
    const d = b.vol - a.vol;
    all += d;
    if (tid === pid) main = d;
    const name = tid === pid ? `${b.comm} (main)` : b.comm;
    byName[name] = (byName[name] ?? 0) + d;
  }
  return { main, all, byName };
}

// ---------------------------------------------------------------- processes

const live = new Set();

// CMD under the reaper, in its own process group; resolves execAt once the
// reaper reported the moment of exec (and sets realAt, the same moment on the
// wall clock, which pages measure by).
function launch(cmd, args, { env, cwd }) {
  const child = spawn(REAPER, [cmd, ...args], { env, cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  const run = { pid: child.pid, child, err: '', running: true };
  live.add(run);
  child.stdout.on('data', () => {});
  child.stderr.on('data', (d) => { run.err = (run.err + d).slice(-8000); });
  run.execAt = new Promise((resolve, reject) => {
    let buf = '';
    child.stdio[3].on('data', (d) => {
      buf += d;
      const m = buf.match(/^exec (\d+) (\d+)\n/);
      if (!m) return;
      run.realAt = BigInt(m[2]);
      resolve(BigInt(m[1]));
    });
    child.stdio[3].on('close', () => reject(new Error(`no exec report from ${cmd}: ${run.err}`)));
    child.on('error', reject);
  });
  run.execAt.catch(() => {});
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => { run.running = false; resolve({ code, signal }); }));
  return run;
}

function alive(pid, start) {
  try { return readStat(pid).start === start; } catch { return false; }
}

// Ends the run's whole tree: politely first, then by force, by pid.
async function stopRun(run) {
  const members = tree(run.pid).map((p) => [p.pid, p.start]);
  try { process.kill(-run.pid, 'SIGTERM'); } catch { /* gone */ }
  await Promise.race([run.exited, sleep(3000)]);
  try { process.kill(-run.pid, 'SIGKILL'); } catch { /* gone */ }
  for (const [pid, start] of members) {
    if (alive(pid, start)) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  await waitFor(() => members.every(([pid, start]) => !alive(pid, start) || readStat(pid).state === 'Z'), 10000,
    { what: 'the run to end' }).catch((e) => log(e.message));
  live.delete(run);
}

async function stopAll() {
  for (const run of [...live]) await stopRun(run);
}

// Last resort when the bench itself is interrupted: nothing it started may
// outlive it.
const strays = new Set();
process.on('exit', () => {
  for (const run of live) {
    const members = tree(run.pid).map((p) => p.pid);
    try { process.kill(-run.pid, 'SIGKILL'); } catch { /* gone */ }
    for (const pid of members) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  for (const child of strays) try { child.kill('SIGKILL'); } catch { /* gone */ }
  if (workRoot) rmSync(workRoot, { recursive: true, force: true });
});

// ---------------------------------------------------------------- X

// Map events of managed windows, from xwatch.
function startWatcher(env) {
  const p = spawn(XWATCH, ['watch'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  strays.add(p);
  const listeners = new Set();
  const w = {
    proc: p,
    ready: new Promise((resolve, reject) => {
      p.on('exit', (code) => reject(new Error(`xwatch exited ${code}`)));
      createInterface({ input: p.stdout }).on('line', (line) => {
        if (line === 'ready') return resolve();
        const m = line.match(/^map (\d+) (\d+) (-?\d+)$/);
        if (!m) return;
        const ev = { at: BigInt(m[1]), window: Number(m[2]), pid: Number(m[3]) };
        for (const l of [...listeners]) l(ev);
      });
    }),
    // First window of the tree under reaperPid mapped after `since`.
    mapped(reaperPid, since, timeout) {
      return new Promise((resolve, reject) => {
        const l = (ev) => {
          if (ev.at < since) return;
          if (!tree(reaperPid).some((t) => t.pid === ev.pid)) return;
          listeners.delete(l);
          clearTimeout(timer);
          resolve(ev);
        };
        const timer = setTimeout(() => { listeners.delete(l); reject(new Error('no window mapped')); }, timeout);
        listeners.add(l);
      });
    },
    stop() { p.kill('SIGKILL'); },
  };
  return w;
}

function ping(env, window, count, intervalMs) {
  return new Promise((resolve) => {
    const p = spawn(XWATCH, ['ping', String(window), String(count), String(intervalMs), '2000'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', () => resolve(out.trim().split('\n').filter(Boolean).map((l) => (l === 'timeout' ? Infinity : Number(l)))));
  });
}

// ---------------------------------------------------------------- path

// With --rtt: the CDN's name is no longer in the hosts file, a DNS server on
// 127.0.0.1:53 (where netns-run's resolv.conf points) answers it with the
// relay's addresses after one round trip, and the relay carries every
// connection to the stand-in on 127.0.0.1:443 over the modelled path.
const CDN_HOST = 'cdn.jsdelivr.net';
const RELAY_V4 = '127.0.0.2';
const RELAY_V6 = '::1';
const netEvents = []; // from the relay: {at (ns, monotonic), event, ...}

function pathLabel() {
  if (!opts.rtt) return 'loopback (the stand-in answers at once; the CDN\'s name from the hosts file, no DNS)';
  const bw = opts.bandwidth ? `${opts.bandwidth} Mbit/s each way` : 'unlimited bandwidth';
  return `${opts.rtt} ms round trip, ${bw}, DNS answered after one round trip (bench/relay.mjs)`;
}

async function startPath() {
  const hosts = join(workRoot, 'hosts');
  writeFileSync(hosts, '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n');
  execFileSync('mount', ['--bind', hosts, '/etc/hosts']);
  const resolv = readFileSync('/etc/resolv.conf', 'utf8');
  if (!/^nameserver 127\.0\.0\.1$/m.test(resolv)) throw new Error(`resolv.conf does not point at 127.0.0.1: ${resolv}`);
  const relay = spawn(process.execPath, [new URL('relay.mjs', import.meta.url).pathname,
    '--rtt', String(opts.rtt), '--bandwidth', String(opts.bandwidth), '--to', '127.0.0.1:443',
    '--listen', `${RELAY_V4}:443`, '--listen', `[${RELAY_V6}]:443`,
    '--dns', '127.0.0.1:53', '--name', CDN_HOST, '--a', RELAY_V4, '--aaaa', RELAY_V6],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  strays.add(relay);
  await new Promise((resolve, reject) => {
    relay.on('exit', (code) => reject(new Error(`the relay exited ${code}`)));
    createInterface({ input: relay.stdout }).on('line', (line) => {
      if (line === 'ready') return resolve();
      try {
        const e = JSON.parse(line);
        netEvents.push({ ...e, at: BigInt(e.at) });
      } catch { log(`relay: ${line}`); }
    });
  });
  return {
    async stop() {
      relay.stdin.end();
      await Promise.race([new Promise((r) => relay.on('exit', r)), sleep(3000)]);
      relay.kill('SIGKILL');
      try { execFileSync('umount', ['/etc/hosts']); } catch { /* the namespace goes anyway */ }
    },
  };
}

// How long the union of `spans` ([from, to] in ns) covers of [from, to].
function covered(spans, from, to) {
  const cut = spans.map(([a, b]) => [a > from ? a : from, b < to ? b : to]).filter(([a, b]) => b > a).sort((x, y) => (x[0] < y[0] ? -1 : 1));
  let total = 0n;
  let end = from;
  for (const [a, b] of cut) {
    const start = a > end ? a : end;
    if (b > start) total += b - start;
    if (b > end) end = b;
  }
  return total;
}

// What a start asked of the path between `since` and `until` (ns), times in s
// after its exec, and the stand-in's requests from index `reqFrom` until ready.
// `ran` is when the widget ran, `asked` when the page asked for the module
// (ns, or null).
function netOf(since, until, execAt, reqFrom, ran, asked) {
  const mine = netEvents.filter((e) => e.at >= since && e.at <= until);
  const dns = mine.filter((e) => e.event === 'dns');
  const conns = mine.filter((e) => e.event === 'connect');
  const cdnDns = dns.filter((e) => e.name.toLowerCase() === CDN_HOST);
  // Which connection carried which request: the stand-in saw the relay's port.
  const connOfPort = new Map(netEvents.filter((e) => e.event === 'upstream').map((e) => [e.port, e.id]));
  const first = conns.length ? conns[0].id : 0;
  const requests = cdn.requests.slice(reqFrom, report.requests)
    .map((q) => `${q.method} ${q.path.split('/').pop()} on #${(connOfPort.get(q.clientPort) ?? 0) - first + 1}`);
  // Round trips: the engine waits from a DNS query until its answer, from a
  // connect until the TCP handshake is done, and on a connection from what it
  // sends until the next bytes come back. Waits that overlap count once;
  // their union, in round trips, is what the start waited on the path.
  const rtt = BigInt(Math.round(opts.rtt * 1e6));
  const tls = mine.filter((e) => e.event === 'tls');
  const waits = [...dns, ...conns].map((e) => [e.at, e.at + rtt]);
  // TLS 1.3 has the client end its handshake with a short flight (its
  // Finished, under 100 bytes) that the server answers with session tickets:
  // no wait of the client's unless a request goes with it.
  const handshaken = new Map(); // connection -> when its TLS handshake's answer arrived
  const sending = new Map();
  const answered = new Map(); // connection -> waits it has ended so far
  for (const e of mine.filter((x) => x.event === 'data')) {
    if (e.dir === 'up') {
      if (answered.get(e.id) === 1 && !sending.has(e.id) && e.bytes < 100) continue;
      if (!sending.has(e.id)) sending.set(e.id, e.at);
    } else if (sending.has(e.id)) {
      const due = BigInt(e.due);
      waits.push([sending.get(e.id), due]);
      sending.delete(e.id);
      answered.set(e.id, (answered.get(e.id) ?? 0) + 1);
      if (!handshaken.has(e.id)) handshaken.set(e.id, due);
    }
  }
  const inRtt = (ns) => (rtt ? Number(ns) / Number(rtt) : NaN);
  const firstReady = conns.length && handshaken.has(conns[0].id) ? handshaken.get(conns[0].id) : null;
  return {
    dnsBeforeRan: ran ? dns.filter((e) => e.at < ran).length : NaN,
    connectionsBeforeRan: ran ? conns.filter((e) => e.at < ran).length : NaN,
    tlsBeforeRan: ran ? tls.filter((e) => e.at < ran).length : NaN,
    waitedRtt: ran ? inRtt(covered(waits, execAt, ran)) : NaN,
    waitedAfterAskRtt: ran && asked ? inRtt(covered(waits, asked, ran)) : NaN,
    tlsFull: tls.filter((e) => e.resumed === false).length,
    tlsResumed: tls.filter((e) => e.resumed === true).length,
    // The first connection's DNS, TCP and TLS were done before the page asked.
    readyBeforeAsk: asked && firstReady ? firstReady <= asked : null,
    firstReadyS: firstReady ? seconds(firstReady - execAt) : null,
    // Each connection: opened and, if so, closed (s after exec), bytes each way.
    connectionLog: conns.map((c) => {
      const closed = netEvents.find((e) => e.event === 'close' && e.id === c.id);
      const tlsOf = tls.find((e) => e.id === c.id);
      return { id: c.id - conns[0].id + 1, openS: seconds(c.at - execAt), closeS: closed ? seconds(closed.at - execAt) : null,
        up: closed?.up ?? null, down: closed?.down ?? null, resumed: tlsOf?.resumed ?? null };
    }),
    dns: dns.map((e) => `${e.type} ${e.name} ${e.rcode}${e.edns ? ' EDNS' : ''}`),
    dnsAtS: dns.map((e) => seconds(e.at - execAt)),
    firstDnsS: cdnDns.length ? seconds(cdnDns[0].at - execAt) : null,
    connections: conns.length,
    requests,
    firstConnectS: conns.length ? seconds(conns[0].at - execAt) : null,
  };
}

// ---------------------------------------------------------------- runs

let desktop;
let cdn;
let path; // the relay and DNS server, with --rtt
let watcher;
let workRoot;
const report = { at: null, requests: 0, entry: null };
let pageBytes = null;
let geometry = null; // {client, frame} of the program's docked window

// Fresh HOME and XDG dirs for one run; with --warm, one set per kind that
// every run of that kind reuses, as a user's second start does.
function runEnv(root, kind) {
  if (opts.warm && kind) {
    root = join(workRoot, `home-${kind}`);
  }
  const env = { ...desktop.env };
  // The engine renders as in a user's session unless --no-compositing asks
  // for the tests' setting (WEBKIT_DISABLE_COMPOSITING_MODE=1, from the
  // desktop's environment).
  if (!opts.noCompositing) delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  for (const [key, dir] of [['HOME', 'home'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache'],
    ['XDG_DATA_HOME', 'data'], ['XDG_STATE_HOME', 'state'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    env[key] = join(root, dir);
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  }
  return env;
}

function placePage(root) {
  const dir = join(root, 'page');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'Nolva.html');
  writeFileSync(file, pageBytes);
  return file;
}

// Chromium trusts the stand-in's CA through its user NSS database.
function trustTestCa(env) {
  const db = join(env.HOME, '.pki', 'nssdb');
  if (existsSync(join(db, 'cert9.db'))) return; // a warm home has it already
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password'], { env, stdio: 'ignore' });
  execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'Nolva bench CA', '-t', 'C,,', '-i', STANDIN_CA], { env, stdio: 'ignore' });
}

const KINDS = {
  A: {
    name: 'Nolva AUTO QZE',
    prepare(root) {
      const dir = join(root, 'app');
      mkdirSync(dir);
      const bin = join(dir, 'nolva');
      copyFileSync(NOLVA_BIN, bin);
      chmodSync(bin, 0o755);
      return { cmd: bin, args: ['AUTO', 'QZE'], cwd: dir, page: join(dir, 'Nolva.html') };
    },
  },
  B: {
    name: 'floor (GTK + WebKitGTK)',
    prepare(root) {
      const page = placePage(root);
      const { frame, client } = geometry;
      return { cmd: FLOOR, args: [page, frame.x, frame.y, client.width, client.height].map(String), cwd: root };
    },
  },
  // The floor with its web view hidden until the page load commits: shows
  // what the engine's first-draw wait costs B (start-up figures only).
  D: {
    name: 'floor, web view shown on commit',
    startOnly: true,
    prepare(root) {
      const plan = KINDS.B.prepare(root);
      plan.args.push('--show-on-commit');
      return plan;
    },
  },
  C: {
    name: 'Chromium --app',
    prepare(root, env) {
      const page = placePage(root);
      trustTestCa(env);
      const { frame } = geometry;
      return {
        cmd: CHROMIUM,
        args: [`--app=file://${page}`, `--user-data-dir=${join(env.HOME, 'chromium-profile')}`, '--no-first-run',
          '--disable-background-networking', '--disable-component-update', '--no-sandbox', '--disable-gpu',
          `--window-position=${frame.x},${frame.y}`, `--window-size=${frame.width},${frame.height}`],
        cwd: root,
      };
    },
  },
};

// Waits until the monotonic clock passes `at` (ns).
async function until(at) {
  const left = Number(at - now()) / 1e6;
  if (left > 0) await sleep(left);
}

// A moment the page took by its own clock (ms since the epoch) on the
// monotonic clock (ns), through the wall-clock reading the reaper took at exec.
function pageMoment(run, execAt, ms) {
  return execAt + BigInt(Math.round(ms * 1000)) * 1000n - run.realAt;
}

// When the widget ran and when the page asked for the module (ns), what the
// page saw of that request, and which requests reached the CDN before the
// widget ran.
function startOf(run, execAt, reqFrom) {
  const e = report.entry ?? {};
  const ran = typeof e.ranAt === 'number' ? pageMoment(run, execAt, e.ranAt) : null;
  const t = e.moduleTiming;
  const asked = t && typeof e.timeOrigin === 'number' ? pageMoment(run, execAt, e.timeOrigin + t.fetchStart) : null;
  const origin = typeof e.timeOrigin === 'number' ? pageMoment(run, execAt, e.timeOrigin) : null;
  const before = ran ? cdn.requests.slice(reqFrom).filter((q) => q.at < ran) : [];
  return {
    ran,
    asked,
    ranS: ran ? seconds(ran - execAt) : NaN,
    moduleAskedS: asked ? seconds(asked - execAt) : NaN,
    // The page's navigation started (its time origin).
    pageStartS: origin ? seconds(origin - execAt) : NaN,
    // Resource Timing: the time from asking to a connection ready (0 on a
    // connection made before, or from the cache).
    moduleConnectMs: t ? t.connectEnd - t.fetchStart : NaN,
    requestsBeforeRan: ran ? before.length : NaN,
    requestedBeforeRan: before.map((q) => `${q.method} ${q.path.split('/').pop()}${q.status ? ` ${q.status}` : ''}`),
  };
}

function waitReport(since, timeout) {
  return waitFor(() => report.at !== null && report.at >= since && report.at, timeout, { interval: 5, what: 'the widget init report' });
}

// Attaches strace to every thread of `pid` for `ms`; returns syscall counts
// per thread name, and the main thread's calls with their time (s after
// `execAt`) and call stack, so that a wake-up can be traced to its source.
async function straceThreads(pid, ms, file, execAt) {
  const names = new Map([...switches(pid)].map(([tid, s]) => [tid, tid === pid ? `${s.comm} (main)` : s.comm]));
  // strace prints wall-clock times; this maps them onto the monotonic clock.
  const offset = now() - BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
  const st = spawn('strace', ['-f', '-qq', '-ttt', '-k', '-o', file, '-p', String(pid)], { stdio: 'ignore' });
  await sleep(ms);
  st.kill('SIGINT');
  await new Promise((r) => st.on('exit', r));
  const counts = {};
  const main = [];
  let last = null; // the main thread's latest call, which the stack lines below belong to
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const frame = line.match(/^ > (.*)$/);
    if (frame) {
      // "lib.so(symbol+0x12) [0xaddr]": keep the library's name and the symbol.
      const f = frame[1].match(/([^/()]+)\(([^)+]*)/);
      if (last && f) last.stack.push(f[2] ? `${f[2]} (${f[1]})` : f[1]);
      continue;
    }
    last = null;
    const m = line.match(/^(\d+)\s+(\d+\.\d+)\s+(?:<\.\.\. )?(\w+)/);
    if (!m) continue;
    const tid = Number(m[1]);
    if (tid === pid) {
      const t = seconds(BigInt(Math.round(Number(m[2]) * 1e6)) * 1000n + offset - execAt);
      last = { t, call: line.slice(m[0].length - m[3].length).slice(0, 160), stack: [] };
      main.push(last);
    }
    if (line.includes('resumed>')) continue;
    const who = names.get(tid) ?? `tid ${m[1]}`;
    counts[who] ??= {};
    counts[who][m[3]] = (counts[who][m[3]] ?? 0) + 1;
  }
  return { counts, main };
}

// One cold start of `kind` with measurements; straceIdle swaps the idle
// counters for an strace of the main process.
async function measure(kind, round, { straceIdle = false } = {}) {
  const root = mkdtempSync(join(workRoot, `run-${kind}-`));
  try {
    const env = runEnv(root, kind);
    const plan = KINDS[kind].prepare(root, env);
    const foreignBefore = await engineQuiet();
    const loadAtStart = loadavg()[0];
    const reqFrom = cdn.requests.length;
    const since = now();
    const run = launch(plan.cmd, plan.args, { env, cwd: plan.cwd });
    const execAt = await run.execAt;
    const [win, readyAt] = await Promise.all([
      watcher.mapped(run.pid, since, MAP_TIMEOUT_MS),
      waitReport(since, READY_TIMEOUT_MS),
    ]);
    const main = mainPid(run.pid);
    const start = startOf(run, execAt, reqFrom);
    const { ran, asked } = start;
    delete start.ran;
    delete start.asked;
    if (KINDS[kind].startOnly) {
      const r = { kind, round, mapS: seconds(win.at - execAt), readyS: seconds(readyAt - execAt), ...start, foreignBefore, foreignAtSample: [], loadAtStart };
      if (opts.rtt) r.net = netOf(since, readyAt, execAt, reqFrom, ran, asked);
      // The engine writes its disk cache a moment after a response: a used
      // home must have it, as the other kinds' homes do.
      if (opts.warm) await until(readyAt + BigInt(IDLE_AFTER_READY_MS) * 1000000n);
      await stopRun(run);
      return r;
    }
    await until(readyAt + BigInt(IDLE_AFTER_READY_MS) * 1000000n);
    const cpuReady = treeCpu(run.pid);
    const mem = treeMemory(run.pid);
    const procs = tree(run.pid).slice(1).map((p) => p.comm);
    const mainStat = readStat(main);
    const r = {
      kind, round,
      mapS: seconds(win.at - execAt),
      readyS: seconds(readyAt - execAt),
      ...start,
      pssMb: mem.pss,
      ussMb: mem.uss,
      pssBy: mem.pssBy,
      cpuBy: mem.cpuBy,
      cpuReadyS: cpuReady,
      // CPU of the main process's children that already ended (for the
      // program: the engine check's helper starts).
      reapedCpuS: (mainStat.cutime + mainStat.cstime) / TICK,
      procs,
      foreignBefore,
      foreignAtSample: foreignEngines(),
      loadAtStart,
    };
    if (opts.rtt) r.net = netOf(since, readyAt, execAt, reqFrom, ran, asked);
    if (straceIdle) {
      r.strace = await straceThreads(main, IDLE_SPAN_MS, join(root, 'strace.txt'), execAt);
    } else {
      const before = switches(main);
      const mainCpu0 = ownCpu(main);
      await sleep(IDLE_SPAN_MS);
      r.cpuIdleS = treeCpu(run.pid) - cpuReady;
      r.mainCpuIdleS = ownCpu(main) - mainCpu0;
      r.wakes = wakes(main, before, switches(main));
    }
    if (kind === 'A') {
      const page = readFileSync(plan.page);
      if (!pageBytes) pageBytes = page;
      else if (!page.equals(pageBytes)) throw new Error('the program wrote a different page this time');
      if (!geometry) geometry = await frameGeometry(desktop, win.window);
    }
    if (!run.running) throw new Error(`${kind} ended early: ${run.err}`);
    await stopRun(run);
    return r;
  } finally {
    await stopAll();
    rmSync(root, { recursive: true, force: true });
  }
}

// The engine never comes up: WebKitWebProcess is a script that sleeps, in a
// private mount namespace for this run only.
async function measureFailedWait(kind, round) {
  const root = mkdtempSync(join(workRoot, `fail-${kind}-`));
  try {
    const env = runEnv(root);
    await engineQuiet();
    const hang = join(root, 'hang');
    writeFileSync(hang, '#!/bin/sh\nexec sleep 1000\n', { mode: 0o755 });
    const plan = KINDS[kind].prepare(root, env);
    const mount = 'mount --bind "$1" "$2" || exit 125; shift 2; exec "$@"';
    const since = now();
    const run = launch('unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c', mount, 'sh', hang, WEB_PROCESS, plan.cmd, ...plan.args],
      { env, cwd: plan.cwd });
    const execAt = await run.execAt;
    const win = await watcher.mapped(run.pid, since, MAP_TIMEOUT_MS);
    const main = mainPid(run.pid);
    const from = win.at + 500000000n;
    const to = win.at + 9500000000n;
    await until(from);
    const tree0 = treeCpu(run.pid);
    const own0 = ownCpu(main);
    const sw0 = switches(main);
    const pings = ping(env, win.window, 17, 500);
    await until(to);
    const tree1 = treeCpu(run.pid);
    const own1 = ownCpu(main);
    const w = wakes(main, sw0, switches(main));
    const span = seconds(to - from);
    const lat = (await pings).sort((a, b) => a - b);
    const r = {
      kind, round,
      mapS: seconds(win.at - execAt),
      treePct: ((tree1 - tree0) / span) * 100,
      ownPct: ((own1 - own0) / span) * 100,
      mainWakesPerS: w.main / span,
      pingMedianMs: lat[Math.floor(lat.length / 2)],
      pingMaxMs: lat[lat.length - 1],
      pings: lat.length,
      stillRunning: run.running,
    };
    await stopRun(run);
    return r;
  } finally {
    await stopAll();
    rmSync(root, { recursive: true, force: true });
  }
}

// Where start-up time goes: one cold start under strace (seccomp filtered,
// so only the traced calls stop the process), with helper starts, connections
// to the stand-in and the page write on the same clock as map and ready.
async function timeline(kind, round) {
  const root = mkdtempSync(join(workRoot, `timeline-${kind}-`));
  try {
    const env = runEnv(root);
    const plan = KINDS[kind].prepare(root, env);
    const file = join(root, 'strace.txt');
    const since = now();
    // strace prints wall-clock times; this maps them onto the monotonic clock.
    const offset = since - BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
    const run = launch('strace', ['-f', '--seccomp-bpf', '-ttt', '-qq', '-e', 'trace=execve,connect,rename,renameat,renameat2',
      '-e', 'signal=none', '-o', file, plan.cmd, ...plan.args], { env, cwd: plan.cwd });
    const execAt = await run.execAt;
    const [win, readyAt] = await Promise.all([watcher.mapped(run.pid, since, MAP_TIMEOUT_MS), waitReport(since, READY_TIMEOUT_MS)]);
    if (kind === 'A' && !pageBytes) pageBytes = readFileSync(plan.page);
    if (kind === 'A' && !geometry) geometry = await frameGeometry(desktop, win.window);
    await sleep(500);
    await stopRun(run);
    const at = (wall) => seconds(BigInt(Math.round(wall * 1e6)) * 1000n + offset - execAt);
    const events = [];
    let progStart = null;
    for (const line of readFileSync(file, 'utf8').split('\n')) {
      const m = line.match(/^(\d+)\s+(\d+\.\d+) (\w+)\((.*)\) = (-?\d+)/);
      if (!m) continue;
      const [, , wall, call, callArgs, ret] = m;
      const t = at(Number(wall));
      if (call === 'execve' && ret === '0') {
        const name = callArgs.match(/^"([^"]+)"/)?.[1].split('/').pop();
        if (progStart === null) progStart = t;
        events.push([t, `start ${name}`]);
      } else if (call === 'connect' && /sin6?_port=htons\(443\)/.test(callArgs)) {
        events.push([t, 'connect :443']);
      } else if (call === 'connect' && /sin6?_port=htons\(53\)/.test(callArgs)) {
        events.push([t, 'connect :53 (DNS)']);
      } else if (call.startsWith('rename') && /Nolva\.html"/.test(callArgs) && ret === '0') {
        events.push([t, 'page written']);
      }
    }
    events.push([seconds(win.at - execAt), 'window mapped'], [seconds(readyAt - execAt), 'report arrived']);
    const { ran, asked } = startOf(run, execAt, cdn.requests.length);
    if (asked) events.push([seconds(asked - execAt), 'page asked for the module']);
    if (ran) events.push([seconds(ran - execAt), 'widget ran']);
    events.sort((a, b) => a[0] - b[0]);
    // The first execve is strace starting the program: times count from there.
    const zero = progStart ?? 0;
    return { kind, round, events: events.map(([t, what]) => [t - zero, what]) };
  } finally {
    await stopAll();
    rmSync(root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- summary

function stats(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const mid = Math.floor(v.length / 2);
  const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return { median, min: v[0], max: v[v.length - 1], n: v.length };
}

const fmt = (x, digits = 3) => (x == null || !Number.isFinite(x) ? '—' : x.toFixed(digits));

function table(rows, kinds, metrics) {
  const lines = [];
  const head = ['figure', ...kinds.map((k) => `${k} median (min–max)`), ...kinds.filter((k) => k !== 'B').map((k) => `${k}/B`)];
  lines.push(`| ${head.join(' | ')} |`, `|${head.map(() => ' --- ').join('|')}|`);
  for (const [label, pick, digits] of metrics) {
    const s = Object.fromEntries(kinds.map((k) => [k, stats(rows.filter((r) => r.kind === k).map(pick))]));
    const cells = kinds.map((k) => (s[k] ? `${fmt(s[k].median, digits)} (${fmt(s[k].min, digits)}–${fmt(s[k].max, digits)})` : '—'));
    const ratios = kinds.filter((k) => k !== 'B').map((k) => (s[k] && s.B && s.B.median ? fmt(s[k].median / s.B.median, 2) : '—'));
    lines.push(`| ${label} | ${cells.join(' | ')} | ${ratios.join(' | ')} |`);
  }
  return lines.join('\n');
}

function strippedSize(bin) {
  const copy = join(workRoot, `stripped-${Math.random().toString(36).slice(2)}`);
  copyFileSync(bin, copy);
  execFileSync('strip', ['--strip-all', copy]);
  const size = statSync(copy).size;
  rmSync(copy);
  return size;
}

function medianBy(rows, kind, pick) {
  return stats(rows.filter((r) => r.kind === kind).map(pick))?.median;
}

// ---------------------------------------------------------------- main

// The first GTK program on a fresh X display spends longer in gtk_init (the
// graphics driver is probed, then cached: about 135 ms here), and A always
// starts first: one start of the program, not counted, until its window is
// mapped, so that no kind's first round pays for it.
async function warmDisplay() {
  const root = mkdtempSync(join(workRoot, 'display-'));
  try {
    const env = runEnv(root);
    const plan = KINDS.A.prepare(root, env);
    const since = now();
    const run = launch(plan.cmd, plan.args, { env, cwd: plan.cwd });
    await run.execAt;
    await watcher.mapped(run.pid, since, MAP_TIMEOUT_MS);
    await stopRun(run);
  } finally {
    await stopAll();
    rmSync(root, { recursive: true, force: true });
  }
}

async function waitForQuiet() {
  const deadline = Date.now() + opts.loadWaitMin * 60000;
  let load = loadavg()[0];
  if (!opts.waitLoad) return { waited: false, load };
  while (load >= opts.maxLoad && Date.now() < deadline) {
    log(`1-minute load ${load.toFixed(2)} ≥ ${opts.maxLoad}; waiting`);
    await sleep(15000);
    load = loadavg()[0];
  }
  return { waited: true, load, quiet: load < opts.maxLoad };
}

async function main() {
  const startedAt = new Date();
  const kinds = [...opts.kinds].filter((k) => KINDS[k]);
  workRoot = mkdtempSync(join(tmpdir(), 'nolva-bench-'));
  const result = {
    date: startedAt.toISOString(),
    options: opts,
    program: {
      path: process.env.NOLVA_SOURCE ?? NOLVA_BIN,
      sha256: createHash('sha256').update(readFileSync(NOLVA_BIN)).digest('hex'),
      built: statSync(process.env.NOLVA_SOURCE ?? NOLVA_BIN).mtime.toISOString(),
    },
    runs: [],
    failed: [],
    strace: {},
  };
  try {
    result.loadBefore = await waitForQuiet();
    result.measuredFrom = new Date().toISOString();
    log(`load ${result.loadBefore.load.toFixed(2)}; starting`);
    desktop = await startDesktop({ display: opts.display });
    cdn = await startStandin({
      https: { cert: readFileSync(STANDIN_CERT), key: readFileSync(STANDIN_KEY) },
      port: 443,
      host: '127.0.0.1',
      moduleCaching: opts.caching,
      onReport: (entry) => {
        if (entry.kind !== 'init') return;
        report.at = now();
        report.requests = cdn.requests.length;
        report.entry = entry;
      },
    });
    if (opts.rtt) path = await startPath();
    result.path = { label: pathLabel(), rttMs: opts.rtt, mbit: opts.rtt ? opts.bandwidth : null };
    watcher = startWatcher(desktop.env);
    await watcher.ready;
    await warmDisplay();

    if (opts.warm) {
      // One start of each kind, not counted, fills its caches.
      for (const kind of kinds) {
        await measure(kind, 0);
        await sleep(1000);
      }
    }
    for (let round = 1; round <= opts.runs; round++) {
      for (const kind of kinds) {
        const r = await measure(kind, round);
        result.runs.push(r);
        log(`${kind}#${round}: map ${fmt(r.mapS)} s, ready ${fmt(r.readyS)} s, Pss ${fmt(r.pssMb, 1)} MB, `
          + `cpu ${fmt(r.cpuReadyS, 2)} s, idle cpu ${fmt(r.cpuIdleS, 2)} s, main wakes ${r.wakes?.main ?? '—'}`
          + (r.net ? `, DNS ${r.net.dns.length} (the CDN's first ${fmt(r.net.firstDnsS)} s), connections ${r.net.connections} (first ${fmt(r.net.firstConnectS)} s)` : ''));
        await sleep(1000);
      }
    }
    for (let round = 1; round <= opts.failRuns; round++) {
      for (const kind of ['A', 'B']) {
        const r = await measureFailedWait(kind, round);
        result.failed.push(r);
        log(`${kind} failed wait #${round}: tree ${fmt(r.treePct, 2)} %, own ${fmt(r.ownPct, 2)} %, `
          + `main wakes ${fmt(r.mainWakesPerS, 0)}/s, ping median ${fmt(r.pingMedianMs, 1)} ms max ${fmt(r.pingMaxMs, 1)} ms`);
        await sleep(1000);
      }
    }
    if (opts.strace) {
      for (const kind of ['A', 'B']) {
        const r = await measure(kind, 0, { straceIdle: true });
        result.strace[kind] = { readyS: r.readyS, ...r.strace };
        await sleep(1000);
      }
    }
    result.timeline = [];
    for (let round = 1; round <= opts.timeline; round++) {
      for (const kind of ['A', 'B']) {
        result.timeline.push(await timeline(kind, round));
        await sleep(1000);
      }
    }
    result.size = { A: strippedSize(NOLVA_BIN), B: strippedSize(FLOOR) };
    result.loadAfter = loadavg()[0];
  } finally {
    await stopAll();
    watcher?.stop();
    await path?.stop();
    await cdn?.close();
    await desktop?.stop();
    rmSync(workRoot, { recursive: true, force: true });
  }

  const rows = result.runs;
  const out = [];
  out.push(`Nolva bench, measured from ${result.measuredFrom}; ${opts.runs} runs each, interleaved ${kinds.join(' ')}; `
    + `1-minute load ${fmt(result.loadBefore.load, 2)} at start, ${fmt(result.loadAfter, 2)} at end`);
  out.push(`Program: ${result.program.path} (sha256 ${result.program.sha256.slice(0, 16)}…, built ${result.program.built})`);
  out.push(`Path to the CDN stand-in: ${result.path.label}${opts.warm ? '; used homes (--warm)' : '; cold starts'}; `
    + `the widget's files served with Cache-Control: ${MODULE_CACHING[opts.caching]}`);
  out.push(`The engines' environment: ${opts.noCompositing ? 'WEBKIT_DISABLE_COMPOSITING_MODE=1, as the tests have it (--no-compositing)' : 'as a user\'s session has it, no WEBKIT_* variable'}`);
  out.push('Chat ready is when the widget\'s start function ran, by the page\'s own clock; the stand-in\'s report (a POST of its own) arrives later.');
  out.push('');
  out.push(table(rows, kinds, [
    ['exec → window mapped (s)', (r) => r.mapS, 3],
    ['exec → widget ran: chat ready (s)', (r) => r.ranS, 3],
    ['exec → the stand-in\'s report arrived (s)', (r) => r.readyS, 3],
    ['exec → the page\'s navigation started (s)', (r) => r.pageStartS, 3],
    ['exec → page asked for the module (s)', (r) => r.moduleAskedS, 3],
    ['requests that reached the CDN before the widget ran', (r) => r.requestsBeforeRan, 0],
    ...(opts.rtt ? [
      ['DNS queries before the widget ran', (r) => r.net?.dnsBeforeRan, 0],
      ['new connections before the widget ran', (r) => r.net?.connectionsBeforeRan, 0],
      ['TLS handshakes before the widget ran', (r) => r.net?.tlsBeforeRan, 0],
      ['round trips waited, exec → widget ran', (r) => r.net?.waitedRtt, 1],
      ['… of them after the page asked for the module', (r) => r.net?.waitedAfterAskRtt, 1],
      ['exec → first DNS query for the CDN (s)', (r) => r.net?.firstDnsS ?? NaN, 3],
      ['exec → first connection to the CDN (s)', (r) => r.net?.firstConnectS ?? NaN, 3],
      ['exec → first connection\'s TLS handshake done (s)', (r) => r.net?.firstReadyS ?? NaN, 3],
      ['connections to the CDN until the report arrived', (r) => r.net?.connections, 0],
    ] : []),
    ['Pss of the tree, ready + 3 s (MB)', (r) => r.pssMb, 1],
    ['private memory (Uss) of the tree, ready + 3 s (MB)', (r) => r.ussMb, 1],
    ['CPU of the tree, exec → ready + 3 s (s)', (r) => r.cpuReadyS, 2],
    ['… of it in children the main process reaped (s)', (r) => r.reapedCpuS, 2],
    ['CPU of the tree, next 10 s idle (s)', (r) => r.cpuIdleS, 3],
    ['CPU of the main process, 10 s idle (s)', (r) => r.mainCpuIdleS, 3],
    ['main thread wake-ups, 10 s idle', (r) => r.wakes?.main, 0],
    ['all threads of the main process, wake-ups, 10 s idle', (r) => r.wakes?.all, 0],
  ]));
  out.push('');
  const readyMedian = (k) => medianBy(rows, k, (r) => r.ranS);
  if (kinds.includes('D')) {
    out.push(`Widget ran (chat ready) against D (the floor with its web view shown on commit): A/D ${fmt(readyMedian('A') / readyMedian('D'), 2)}, `
      + `B/D ${fmt(readyMedian('B') / readyMedian('D'), 2)}${kinds.includes('C') ? `, C/D ${fmt(readyMedian('C') / readyMedian('D'), 2)}` : ''}`);
  }
  // The engine's first-draw wait shows as starts about half a second slower
  // than the kind's fastest.
  const slow = kinds.map((k) => {
    const own = rows.filter((r) => r.kind === k).map((r) => r.ranS);
    const fastest = Math.min(...own);
    return `${k} ${own.filter((t) => t - fastest >= 0.3).length} of ${own.length}`;
  });
  out.push(`Starts ≥ 0.3 s slower than the kind's fastest: ${slow.join(', ')}`);
  const before = kinds.map((k) => `${k}: ${rows.find((r) => r.kind === k)?.requestedBeforeRan?.join(', ') || 'none'}`);
  out.push(`Requests that reached the CDN before the widget ran (first start of each kind): ${before.join('; ')}`);
  if (opts.rtt) {
    // Which names each engine looked up, and how (EDNS: a resolver of its own, not glibc's).
    const asked = kinds.map((k) => {
      const counts = {};
      const own = rows.filter((r) => r.kind === k);
      for (const r of own) for (const q of r.net?.dns ?? []) counts[q] = (counts[q] ?? 0) + 1;
      const none = own.filter((r) => !r.net?.dns.length).length;
      const list = Object.entries(counts).map(([q, n]) => `${q} ×${n}`).join(', ') || 'none';
      return `${k} (${own.length} starts): ${list}${none ? `; ${none} starts asked nothing` : ''}`;
    });
    out.push(`DNS queries until ready: ${asked.join('; ')}`);
    const handshakes = kinds.map((k) => {
      const own = rows.filter((r) => r.kind === k);
      const sum = (f) => own.reduce((n, r) => n + (r.net?.[f] ?? 0), 0);
      return `${k} ${sum('tlsFull')} full, ${sum('tlsResumed')} resumed`;
    });
    out.push(`TLS handshakes until ready, all starts: ${handshakes.join('; ')}`);
    const ready = kinds.map((k) => {
      const own = rows.filter((r) => r.kind === k && r.net?.readyBeforeAsk != null);
      return `${k} ${own.filter((r) => r.net.readyBeforeAsk).length} of ${own.length}`;
    });
    out.push(`Starts whose first connection (DNS, TCP, TLS) was done before the page asked for the module: ${ready.join(', ')}`);
    const carried = kinds.map((k) => `${k}: ${rows.find((r) => r.kind === k)?.net?.requests.join(', ') || 'none'}`);
    out.push(`Requests to the CDN until ready, by connection (first start of each kind): ${carried.join('; ')}`);
  }
  out.push('');
  if (result.failed.length) {
    out.push('Failed 10 s wait (WebKitWebProcess hangs), measured from 0.5 s to 9.5 s after the window mapped:');
    out.push('');
    out.push(table(result.failed, ['A', 'B'], [
      ['CPU of the tree (% of one core)', (r) => r.treePct, 2],
      ['CPU of the main process (% of one core)', (r) => r.ownPct, 2],
      ['main thread wake-ups per second', (r) => r.mainWakesPerS, 0],
      ['_NET_WM_PING round trip, median (ms)', (r) => r.pingMedianMs, 2],
      ['_NET_WM_PING round trip, max (ms)', (r) => r.pingMaxMs, 2],
    ]));
    out.push('');
  }
  out.push(`Stripped binary: A ${result.size.A} bytes, B ${result.size.B} bytes (A/B ${fmt(result.size.A / result.size.B, 1)})`);
  out.push('');
  out.push('Pss by process, medians (MB):');
  const full = kinds.filter((k) => !KINDS[k].startOnly);
  for (const kind of full) {
    const names = new Set(rows.filter((r) => r.kind === kind).flatMap((r) => Object.keys(r.pssBy)));
    const parts = [...names].map((n) => `${n} ${fmt(medianBy(rows, kind, (r) => r.pssBy[n] ?? 0), 1)}`);
    out.push(`  ${kind}: ${parts.join(', ')}`);
  }
  out.push('');
  out.push('CPU by process until ready + 3 s, medians (s; the main process without reaped children):');
  for (const kind of full) {
    const names = new Set(rows.filter((r) => r.kind === kind).flatMap((r) => Object.keys(r.cpuBy)));
    const parts = [...names].map((n) => `${n} ${fmt(medianBy(rows, kind, (r) => r.cpuBy[n] ?? 0), 2)}`);
    out.push(`  ${kind}: ${parts.join(', ')}`);
  }
  const foreign = rows.filter((r) => r.foreignBefore.length || r.foreignAtSample.length);
  out.push('');
  out.push(`Runs with other web engines running on the machine (they lower Pss): ${foreign.length} of ${rows.length}`
    + (foreign.length ? ` (${foreign.map((r) => `${r.kind}#${r.round}`).join(' ')})` : ''));
  const loads = rows.map((r) => r.loadAtStart);
  out.push(`1-minute load at the start of each run: ${fmt(Math.min(...loads), 2)}–${fmt(Math.max(...loads), 2)}`);
  out.push('');
  out.push('Idle wake-ups by thread of the main process, medians over 10 s:');
  for (const kind of full) {
    const names = new Set(rows.filter((r) => r.kind === kind).flatMap((r) => Object.keys(r.wakes.byName)));
    const parts = [...names].map((n) => [n, medianBy(rows, kind, (r) => r.wakes.byName[n] ?? 0)])
      .filter(([, v]) => v > 0).map(([n, v]) => `${n} ${v}`);
    out.push(`  ${kind}: ${parts.join(', ') || 'none'}`);
  }
  if (opts.strace) {
    out.push('');
    out.push('System calls per thread of the main process over 10 s idle (strace -f, one extra run each):');
    for (const kind of ['A', 'B']) {
      const per = result.strace[kind]?.counts ?? {};
      const parts = Object.entries(per).map(([who, calls]) => `${who}: ${Object.entries(calls).map(([c, n]) => `${c}×${n}`).join(' ')}`);
      out.push(`  ${kind}: ${parts.join('; ') || 'none'}`);
    }
    out.push('');
    out.push('The main thread\'s calls meanwhile (s after exec; the call stack, innermost first):');
    for (const kind of ['A', 'B']) {
      const calls = result.strace[kind]?.main ?? [];
      out.push(`  ${kind}: chat ready at ${fmt(result.strace[kind]?.readyS)} s`);
      if (!calls.length) out.push(`  ${kind}: none`);
      for (const c of calls.slice(0, 40)) {
        out.push(`  ${kind} ${fmt(c.t)} ${c.call}`);
        if (c.stack.length) out.push(`      ${c.stack.slice(0, 14).join(' ← ')}`);
      }
      if (calls.length > 40) out.push(`  ${kind}: … ${calls.length - 40} more`);
    }
  }
  if (result.timeline.length) {
    out.push('');
    out.push('Start-up timelines under strace (s after the program\'s exec; strace slows every start a little):');
    for (const t of result.timeline) {
      out.push(`  ${t.kind}#${t.round}: ${t.events.map(([s, what]) => `${fmt(s)} ${what}`).join(', ')}`);
    }
  }
  console.log(out.join('\n'));
  if (opts.out) {
    writeFileSync(opts.out, JSON.stringify(result, null, 2));
    log(`raw figures in ${opts.out}`);
  }
}

main().catch(async (e) => {
  console.error(e.stack ?? String(e));
  await stopAll().catch(() => {});
  process.exit(1);
});
