// A throwaway X desktop (Xvfb + openbox) for driving the real program from
// outside, plus the X tools to read back what it did. Everything started here
// is tracked and killed by stop(), and by a last-resort hook on exit.
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { claimDisplay, displayNumber, releaseAllDisplays, releaseDisplay } from './xlock.mjs';

const live = new Set();
const tempRoots = new Set();

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    try { child.kill(signal); } catch { /* already gone */ }
  }
}

function reapAll() {
  for (const p of live) killGroup(p.child, 'SIGKILL');
  for (const dir of tempRoots) rmSync(dir, { recursive: true, force: true });
  releaseAllDisplays();
}
process.on('exit', reapAll);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => process.exit(128 + (sig === 'SIGINT' ? 2 : 15)));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns something truthy; returns that value. The
// bound only ends the wait for a broken program: a busy machine must not
// meet it.
export async function waitFor(fn, timeout = 30000, { interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

// A started process in its own process group, so stop() also takes its helpers
// (the web engine's child processes) down with it. It stays tracked until
// stop(), so the exit hook also reaps helpers that outlived the leader.
export class Proc {
  #out = [];
  #err = [];
  #binary;

  constructor(cmd, args, { env = process.env, cwd, input, binary = false } = {}) {
    this.#binary = binary;
    this.cmd = cmd;
    this.result = null;
    this.child = spawn(cmd, args, {
      env, cwd, detached: true,
      stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    live.add(this);
    this.child.stdout.on('data', (d) => this.#out.push(d));
    this.child.stderr.on('data', (d) => this.#err.push(d));
    if (input !== undefined) this.child.stdin.on('error', () => {}).end(input);
    this.exited = new Promise((resolve) => {
      const done = (code, signal, error) => {
        if (this.result) return;
        this.result = { code, signal, error, stdout: this.stdout, stderr: this.stderr };
        resolve(this.result);
      };
      this.child.on('error', (e) => done(null, null, e));
      // 'close' also waits for the pipes to drain; a helper that inherited
      // them must not hold the result back for long, though.
      this.child.on('close', (code, signal) => done(code, signal, null));
      this.child.on('exit', (code, signal) => {
        setTimeout(() => {
          this.child.stdout.destroy();
          this.child.stderr.destroy();
          done(code, signal, null);
        }, 2000).unref();
      });
    });
  }

  get stdout() {
    const out = Buffer.concat(this.#out);
    return this.#binary ? out : out.toString('utf8');
  }

  get stderr() { return Buffer.concat(this.#err).toString('utf8'); }

  get running() { return this.result === null; }

  // Resolves with {code, signal, stdout, stderr}; rejects if still running after timeout.
  async waitExit(timeout = 30000) {
    let timer;
    const expired = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(
        `${this.cmd} still running after ${timeout} ms; stderr: ${this.stderr.slice(-2000)}`)), timeout);
    });
    try {
      return await Promise.race([this.exited, expired]);
    } finally {
      clearTimeout(timer);
    }
  }

  async stop(grace = 3000) {
    if (this.running) killGroup(this.child, 'SIGTERM');
    const t = setTimeout(() => killGroup(this.child, 'SIGKILL'), grace);
    await this.exited;
    clearTimeout(t);
    // Helpers of the group may outlive the leader.
    killGroup(this.child, 'SIGKILL');
    live.delete(this);
    return this.result;
  }
}

// Short tool call: resolves to its stdout, throws on failure or time-out.
// It runs in `cwd` (a session's own folder), never in the folder the tests
// were started from.
async function tool(env, cmd, args, { timeout = 30000, input, binary = false, cwd } = {}) {
  const p = new Proc(cmd, args, { env, input, binary, cwd });
  try {
    const r = await p.waitExit(timeout);
    if (r.error) throw r.error;
    if (r.code !== 0) throw new Error(`${cmd} ${args.join(' ')} exited ${r.code ?? r.signal}: ${r.stderr.trim()}`);
    return r.stdout;
  } finally {
    await p.stop();
  }
}

// Private HOME and XDG dirs so nothing of the user's setup leaks in or gets written.
function privateEnv(root, display) {
  const dirs = {};
  for (const name of ['home', 'config', 'cache', 'data', 'state', 'runtime']) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  chmodSync(dirs.runtime, 0o700);
  const env = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_SESSION_TYPE']) delete env[k];
  Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_DATA_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    GTK_IM_MODULE: 'none',
    NO_AT_BRIDGE: '1',
    GSETTINGS_BACKEND: 'memory',
  });
  if (display) Object.assign(env, { DISPLAY: display, GDK_BACKEND: 'x11' });
  return env;
}

class Session {
  constructor(root, display) {
    this.root = root;
    tempRoots.add(root);
    this.display = display;
    this.env = privateEnv(root, display);
    this.procs = [];
    this.infra = [];
  }

  // Starts a process in this session's environment; stop() kills it.
  // offline: in an empty network namespace, so nothing it loads can leave the
  // machine. binds: [[file, over], ...] bind-mounted in a private mount
  // namespace, to swap a system file for this process only; privateMounts:
  // that namespace even with no binds, for a test to swap files in later
  // (nsenter --mount). unshare and sh exec, so the pid stays the program's own.
  run(cmd, args = [], opts = {}) {
    const binds = opts.binds ?? [];
    const mounts = binds.length > 0 || opts.privateMounts;
    if (opts.offline || mounts) {
      const ns = [...(opts.offline ? ['--net'] : []), ...(mounts ? ['--mount', '--propagation', 'private'] : [])];
      const mount = 'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done; shift; exec "$@"';
      args = [...ns, '--', 'sh', '-c', mount, 'sh', ...binds.flat(), '--', cmd, ...args];
      cmd = 'unshare';
    }
    // Started in the session's folder unless told otherwise: whatever a
    // process writes where it stands (a core file, say) goes away with it.
    const p = new Proc(cmd, args, { env: { ...this.env, ...opts.env }, cwd: opts.cwd ?? this.root, input: opts.input });
    this.procs.push(p);
    return p;
  }

  tool(cmd, args, opts) { return tool(this.env, cmd, args, { cwd: this.root, ...opts }); }

  async stop() {
    for (const p of [...this.procs].reverse()) await p.stop();
    for (const p of [...this.infra].reverse()) await p.stop();
    this.procs = [];
    this.infra = [];
    if (this.displayNumber !== undefined) releaseDisplay(this.displayNumber);
    rmSync(this.root, { recursive: true, force: true });
    tempRoots.delete(this.root);
  }
}

// Same environment as a desktop, but with no display at all.
export function startNoDisplay() {
  return new Session(mkdtempSync(join(tmpdir(), 'nolva-nodisplay-')), null);
}

// Numbers tried after the one a test asks for, from a random place on (moved
// with it by the suite's base).
const SPARE_DISPLAYS = { first: 300, count: 600 };

function* displayCandidates(asked) {
  const wanted = displayNumber(asked);
  yield wanted;
  const start = Math.floor(Math.random() * SPARE_DISPLAYS.count);
  for (let i = 0; i < SPARE_DISPLAYS.count; i++) {
    const n = displayNumber(SPARE_DISPLAYS.first + ((start + i) % SPARE_DISPLAYS.count));
    if (n !== wanted) yield n;
  }
}

// Starts Xvfb on a display claimed for it: the asked-for number if free, else
// a spare one. Resolves once the server says it takes clients (-displayfd).
async function startXvfb(session, display, width, height, timeout) {
  const failures = [];
  for (const n of displayCandidates(display)) {
    if (failures.length >= 20) break;
    if (!claimDisplay(n)) continue;
    const xvfb = new Proc('Xvfb', [`:${n}`, '-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
      { env: session.env, cwd: session.root });
    const ready = await waitFor(() => {
      if (/^\d+\n/.test(xvfb.stdout)) return 'ready';
      return !xvfb.running && 'exited';
    }, timeout, { interval: 50, what: `Xvfb on :${n} to take clients` }).catch(async (e) => {
      await xvfb.stop();
      releaseDisplay(n);
      throw e;
    });
    if (ready === 'ready') return { xvfb, n };
    // Another server already listens there (one that took no lock).
    failures.push(`:${n}: ${xvfb.stderr.trim().split('\n').slice(-2).join(' ')}`);
    await xvfb.stop();
    releaseDisplay(n);
  }
  throw new Error(`no X display could be started: ${failures.join('; ') || 'every one tried is taken'}`);
}

// Xvfb + openbox on display :N, or on a spare number when another run holds
// :N (both moved by NOLVA_TEST_DISPLAY_BASE, see xlock.mjs); the session's
// `display` says which. Resolves once the window manager is
// up. focusNew: false makes openbox leave the focus where it is when a window
// appears, as some desktops are set up to.
export async function startDesktop({ display, width = 1280, height = 800, focusNew = true, timeout = 60000 } = {}) {
  if (!Number.isInteger(display)) throw new Error('startDesktop needs a display number');
  const s = new Session(mkdtempSync(join(tmpdir(), 'nolva-desktop-')), null);
  try {
    const { xvfb, n } = await startXvfb(s, display, width, height, timeout);
    s.infra.push(xvfb);
    s.displayNumber = n;
    s.display = `:${n}`;
    Object.assign(s.env, { DISPLAY: s.display, GDK_BACKEND: 'x11' });
    const config = [];
    if (!focusNew) {
      const rc = join(s.root, 'openbox-rc.xml');
      const standard = readFileSync('/etc/xdg/openbox/rc.xml', 'utf8');
      if (!standard.includes('<focusNew>yes</focusNew>')) throw new Error('openbox rc.xml has no focusNew setting');
      writeFileSync(rc, standard.replace('<focusNew>yes</focusNew>', '<focusNew>no</focusNew>'));
      config.push('--config-file', rc);
    }
    const wm = new Proc('openbox', ['--sm-disable', ...config], { env: s.env, cwd: s.root });
    s.infra.push(wm);
    // openbox names itself before it has set up the screen; the work area
    // comes after, and a panel or a window placed before it may be missed.
    await waitFor(async () => {
      if (!wm.running) throw new Error(`openbox exited: ${wm.stderr.trim()}`);
      const out = await s.tool('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK', '_NET_WORKAREA']);
      return /window id # 0x[0-9a-f]+/i.test(out) && /^_NET_WORKAREA\(CARDINAL\) = \d/m.test(out);
    }, timeout, { what: `openbox to manage ${s.display} and publish its work area` });
    return s;
  } catch (e) {
    await s.stop();
    throw e;
  }
}

// A panel reserving `size` px along `side`; resolves once the work area shrank.
export async function startDock(desktop, side, size, { timeout = 60000 } = {}) {
  const bin = process.env.DOCK_BIN;
  if (!bin) throw new Error('DOCK_BIN is not set (path of the test dock program)');
  const p = desktop.run(bin, [side, String(size)]);
  await waitFor(() => {
    if (!p.running) throw new Error(`dock exited ${p.result.code}: ${p.stderr.trim()}`);
    return p.stdout.includes('ready\n');
  }, timeout, { what: `dock on ${side}` });
  return p;
}

const numbers = (s) => (s.match(/-?\d+/g) ?? []).map(Number);

function propValue(out, name) {
  // "NAME(TYPE) = v" for most types, "NAME(WINDOW): window id # v" for windows
  const m = out.match(new RegExp(`^${name}(?:\\([^)]*\\))?(?: = |: )(.*)$`, 'm'));
  return m ? m[1] : null;
}

// The current desktop's work area: {x, y, width, height}.
export async function workArea(desktop) {
  const out = await desktop.tool('xprop', ['-root', '_NET_CURRENT_DESKTOP', '_NET_WORKAREA']);
  const current = numbers(propValue(out, '_NET_CURRENT_DESKTOP') ?? '0')[0] ?? 0;
  const all = numbers(propValue(out, '_NET_WORKAREA') ?? '');
  const [x, y, width, height] = all.slice(current * 4, current * 4 + 4);
  if (height === undefined) throw new Error(`no _NET_WORKAREA: ${out}`);
  return { x, y, width, height };
}

function parseString(v) {
  if (v == null) return null;
  const m = v.match(/^"((?:[^"\\]|\\.)*)"/);
  return m ? m[1].replace(/\\(.)/g, '$1') : null;
}

// Properties of one client window as the window manager sees it.
export async function windowInfo(desktop, id) {
  const out = await desktop.tool('xprop', ['-id', String(id), '_NET_WM_PID', '_NET_WM_NAME', 'WM_NAME', 'WM_CLASS']);
  const cls = [...(propValue(out, 'WM_CLASS') ?? '').matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
  return {
    id,
    pid: numbers(propValue(out, '_NET_WM_PID') ?? '')[0] ?? null,
    name: parseString(propValue(out, '_NET_WM_NAME')) ?? parseString(propValue(out, 'WM_NAME')),
    wmClass: { instance: cls[0] ?? null, class: cls[1] ?? null },
  };
}

// Managed top-level windows (_NET_CLIENT_LIST), skipping any that vanish meanwhile.
export async function clientWindows(desktop) {
  const out = await desktop.tool('xprop', ['-root', '_NET_CLIENT_LIST']);
  const ids = (propValue(out, '_NET_CLIENT_LIST') ?? '').match(/0x[0-9a-f]+/gi) ?? [];
  const infos = await Promise.all(ids.map((id) => windowInfo(desktop, Number.parseInt(id, 16)).catch(() => null)));
  return infos.filter(Boolean);
}

// Waits for a managed window matching every given field of {pid, name, className}.
export async function findWindow(desktop, { pid, name, className } = {}, timeout = 60000) {
  return waitFor(async () => {
    const wins = await clientWindows(desktop);
    return wins.find((w) => (pid === undefined || w.pid === pid)
      && (name === undefined || w.name === name)
      && (className === undefined || w.wmClass.class === className));
  }, timeout, { what: `window ${JSON.stringify({ pid, name, className })}` });
}

async function xwininfo(desktop, id) {
  const out = await desktop.tool('xwininfo', ['-id', String(id), '-children', '-stats']);
  const field = (label) => {
    const m = out.match(new RegExp(`${label}:\\s+(-?\\d+)`));
    if (!m) throw new Error(`xwininfo: no "${label}" in ${out}`);
    return Number(m[1]);
  };
  const bw = field('Border width');
  const parent = out.match(/Parent window id: (0x[0-9a-f]+) (\(the root window\))?/i);
  return {
    // Outer rectangle, X border included.
    rect: {
      x: field('Absolute upper-left X') - bw,
      y: field('Absolute upper-left Y') - bw,
      width: field('Width') + 2 * bw,
      height: field('Height') + 2 * bw,
    },
    inner: { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') },
    parent: parent ? { id: Number.parseInt(parent[1], 16), isRoot: Boolean(parent[2]) } : null,
  };
}

export async function frameExtents(desktop, id) {
  const out = await desktop.tool('xprop', ['-id', String(id), '_NET_FRAME_EXTENTS']);
  const v = propValue(out, '_NET_FRAME_EXTENTS');
  if (v == null) return null;
  const [left, right, top, bottom] = numbers(v);
  return { left, right, top, bottom };
}

// Client and frame rectangles in root coordinates. The frame is the client's
// top-level ancestor (the window manager's decoration window); fromExtents is
// the same frame computed from _NET_FRAME_EXTENTS, as a cross-check.
export async function frameGeometry(desktop, id) {
  let cur = id;
  let info = await xwininfo(desktop, cur);
  const client = info.inner;
  for (let depth = 0; info.parent && !info.parent.isRoot && depth < 10; depth++) {
    cur = info.parent.id;
    info = await xwininfo(desktop, cur);
  }
  const extents = await frameExtents(desktop, id);
  const fromExtents = extents && {
    x: client.x - extents.left,
    y: client.y - extents.top,
    width: client.width + extents.left + extents.right,
    height: client.height + extents.top + extents.bottom,
  };
  return { client, frame: info.rect, frameId: cur, extents, fromExtents };
}

// Asks the window manager to close the window with its default Alt+F4 binding.
// The window manager's close request (_NET_CLOSE_WINDOW), as its close
// button sends; a keyboard shortcut right after a focus change can be lost.
export async function closeWithWindowManager(desktop, id) {
  await desktop.tool('wmctrl', ['-i', '-c', `0x${Number(id).toString(16)}`]);
}

export class Image {
  constructor(width, height, data) {
    Object.assign(this, { width, height, data });
  }

  pixel(x, y) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) throw new RangeError(`pixel ${x},${y} outside ${this.width}x${this.height}`);
    const i = (y * this.width + x) * 3;
    return [this.data[i], this.data[i + 1], this.data[i + 2]];
  }

  hex(x, y) {
    return '#' + this.pixel(x, y).map((c) => c.toString(16).padStart(2, '0')).join('').toUpperCase();
  }

  // Pixels in rect {x, y, width, height} near colour; returns {match, total}.
  count(rect, colour, tolerance = 0) {
    const want = parseHex(colour);
    let match = 0;
    let total = 0;
    for (let y = rect.y; y < rect.y + rect.height; y++) {
      for (let x = rect.x; x < rect.x + rect.width; x++) {
        total++;
        if (this.pixel(x, y).every((c, k) => Math.abs(c - want[k]) <= tolerance)) match++;
      }
    }
    return { match, total };
  }
}

export function parseHex(colour) {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (!m) throw new Error(`bad colour ${colour}`);
  return m.slice(1).map((h) => Number.parseInt(h, 16));
}

export function parsePPM(buf) {
  // Header: P6 <ws> width <ws> height <ws> maxval <one ws> data; '#' starts a comment.
  let pos = 0;
  const tokens = [];
  while (tokens.length < 4) {
    while (pos < buf.length) {
      const c = buf[pos];
      if (c === 0x23) { while (pos < buf.length && buf[pos] !== 0x0a) pos++; } else if (c === 0x20 || (c >= 0x09 && c <= 0x0d)) pos++; else break;
    }
    const start = pos;
    while (pos < buf.length && !(buf[pos] === 0x20 || (buf[pos] >= 0x09 && buf[pos] <= 0x0d))) pos++;
    tokens.push(buf.toString('latin1', start, pos));
  }
  pos++;
  const [magic, w, h, max] = tokens;
  if (magic !== 'P6' || max !== '255') throw new Error(`unsupported image header ${tokens.join(' ')}`);
  const width = Number(w);
  const height = Number(h);
  const data = buf.subarray(pos, pos + width * height * 3);
  if (data.length !== width * height * 3) throw new Error('truncated image');
  return new Image(width, height, data);
}

// Grabs the whole screen once; also writes it as PNG to `file` when given.
export async function screenshot(desktop, file) {
  const ppm = await desktop.tool('import', ['-display', desktop.display, '-window', 'root', '-depth', '8', 'ppm:-'],
    { binary: true, timeout: 60000 });
  if (file) await desktop.tool('convert', ['ppm:-', `png:${file}`], { input: ppm, timeout: 60000 });
  return parsePPM(ppm);
}
