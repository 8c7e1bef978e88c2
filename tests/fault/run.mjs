// The fault run: the real program on a throwaway desktop, driven through
// faults mixed at random and overlapping (the CDN failing in its ways, the
// widget misbehaving, the engine's helpers killed or stopped) and through a
// user's actions (real key presses, clicks, resizes, minimising, zoom),
// while invariants are checked all along and at the end.
//
//   node tests/fault/run.mjs [--seed N] [--duration SECONDS] [--until STEP]
//
// The seed (--seed, else NOLVA_FAULT_SEED, else random) is printed first; it
// fixes the whole plan of steps, so `--seed N --until STEP` replays a run's
// steps up to STEP (the machine's timing is not replayed). --duration says
// how many seconds of steps to plan (180 by default); the run takes longer,
// since each check of recovery waits for its events. Outside the tests'
// private network namespace the run starts itself again inside it (root
// needed, as for the end-to-end tests). Exit code 1 on any violation.
// The Windows program's run (wine.mjs) shares the plan, the record, the
// checks of recovery and clicks, and the summary with this one (common.mjs).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, copyFileSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeWithWindowManager, clientWindows, findWindow, frameGeometry, screenshot, sleep, startDesktop, waitFor }
  from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import { DATA_FOLDER, NOLVA, PAGE, TITLE, regions } from '../e2e/nolva.mjs';
import { FaultRunBase, OPEN_LAG_MS, exitWith, main, mb } from './common.mjs';

// The program's own schedule (src/Nolva.h, src/BrowserPolicy.h); keep in step.
const WIDGET_START_LIMIT = 20;          // s a load may receive nothing before it is judged
const RETRY_STEPS = [5, 10, 30, 60];    // s between tries of a failed widget; the last repeats
const MAX_RESTARTS_PER_MINUTE = 3;      // web process restarts before the panel asks for F5
// What a load of a sound page needs on a busy machine, beyond the bounds
// above; only a broken program meets it.
const LOAD_SLACK = 40;
// Once the CDN and the widget are sound again: a load being judged, the
// longest wait before the next try, and that try's load.
const RECOVERY_BOUND = WIDGET_START_LIMIT + Math.max(...RETRY_STEPS) + WIDGET_START_LIMIT + LOAD_SLACK;
// After F5: one fresh load.
const F5_BOUND = WIDGET_START_LIMIT + LOAD_SLACK;
// The web process's memory bound; should match the program's own.
const WEB_MEMORY_BOUND = 1.5 * 1024 ** 3;
// The window manager's ping must be answered within this.
const PING_BOUND_MS = 1000;
// The program's own Pss at a quiet checkpoint, against the first one.
const OWN_GROWTH = { factor: 1.5, bytes: 64 * 1024 ** 2 };
// Planned steps between checks of recovery.
const CHECK_EVERY = 14;
const DISPLAY = 219;
const SCREEN = { width: 1280, height: 800 };
// Where the page sends itself or opens windows: the stand-in answers there,
// so an address the program lets out to the network shows up in its log.
const AWAY = 'https://cdn.jsdelivr.net/away/';

const here = fileURLToPath(new URL('.', import.meta.url));
const PANEL_BAND = 60;
const COLOURS = { text: '#76FEBD', error: '#FF0000', page: '#202123' };
const WEB_COMM = 'WebKitWebProces';
const NET_COMM = 'WebKitNetworkPr';

// ---------------------------------------------------------------- the plan

const CDN_MODES = ['unavailable', 'reset', 'stall', 'trickle', 'silent', 'html', 'throws', 'throwsStream'];

// One step of the plan, from the generator only: the same seed gives the
// same steps whatever happens while they run.
function planStep(r, i) {
  const dwell = r.int(500, 4000);
  if (i > 0 && i % CHECK_EVERY === 0) return { i, kind: 'check', dwell: 0 };
  const kind = r.weighted([
    [5, 'cdn'], [3, 'cdnOk'], [6, 'widget'], [3, 'process'],
    [4, 'key'], [3, 'type'], [3, 'click'], [3, 'link'], [2, 'resize'], [1, 'minimise'], [2, 'zoom'],
  ]);
  const step = { i, kind, dwell };
  switch (kind) {
    case 'cdn': step.mode = r.pick(CDN_MODES); break;
    case 'widget':
      step.op = r.weighted([[3, 'fail'], [2, 'failStream'], [3, 'hang'], [2, 'leak'], [1, 'bigLeak'], [2, 'navigate'],
        [1, 'leave'], [2, 'open'], [2, 'ask'], [2, 'freeze']]);
      step.ms = r.int(2000, 6000);
      break;
    case 'process': step.what = r.weighted([[3, 'killWeb'], [2, 'killNetwork'], [3, 'stopWeb']]); step.ms = r.int(2000, 8000); break;
    case 'key': step.key = r.weighted([[3, 'F5'], [2, 'Return'], [1, 'Tab'], [1, 'space']]); break;
    case 'type': step.text = r.pick(['Salut', 'Ce este Parisul?', 'intrebare', 'ăîșțâ test']); step.enter = r.next() < 0.5; break;
    case 'click': step.fx = r.next(); step.fy = r.next(); break;
    case 'link': step.link = r.pick(['href', 'burst', 'open', 'typed']); break;
    case 'resize': step.w = r.int(300, 900); step.h = r.int(300, 800); break;
    case 'zoom': step.key = r.pick(['ctrl+plus', 'ctrl+minus', 'ctrl+0']); break;
    default: break;
  }
  return step;
}

// ---------------------------------------------------------------- processes

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const comm = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { pid, comm, state: f[0], ppid: Number(f[1]), pgrp: Number(f[2]) };
  } catch {
    return null;
  }
}

function allProcesses() {
  return readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map((n) => stat(Number(n))).filter(Boolean);
}

function descendants(pid) {
  const all = allProcesses();
  const out = [];
  const walk = (p) => {
    for (const c of all) if (c.ppid === p) { out.push(c); walk(c.pid); }
  };
  walk(pid);
  return out;
}

function rssBytes(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

function pssBytes(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) * 1024 : null;
  } catch {
    return null;
  }
}

// Every file under `dir`, relative to `base`.
function filesUnder(dir, base) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => relative(base, join(e.parentPath ?? e.path, e.name)));
}

// ---------------------------------------------------------------- the run

class Run extends FaultRunBase {
  constructor(seed, steps) {
    super(seed, steps, 'node tests/fault/run.mjs');
    this.bounds = { recovery: RECOVERY_BOUND, f5: F5_BOUND };
    this.webKills = [];
    this.stopped = new Set();
    this.helpers = new Map();  // pid -> comm of every engine helper seen
    this.ownPss = [];
  }

  // -------------------------------------------------- setting up

  async start() {
    this.started = Date.now();
    this.desktop = await startDesktop({ display: DISPLAY, ...SCREEN });
    this.cdn = await startCdn({ control: true });
    // Every F5 must reach the CDN, as a user's would after a week.
    this.cdn.setModuleCaching('no-store');
    this.installRecorder();
    this.ping = this.pingHelper();
    this.dir = join(this.desktop.root, 'app');
    mkdirSync(this.dir, { recursive: true });
    this.bin = join(this.dir, 'nolva');
    copyFileSync(NOLVA, this.bin);
    execFileSync('chmod', ['755', this.bin]);
    this.before = new Set(this.userFiles());
    this.from = this.cdn.reports.length;
    this.app = this.desktop.run(this.bin, ['AUTO', 'QZE']);
    this.win = await findWindow(this.desktop, { pid: this.app.pid }, 120000);
    if (this.win.name !== TITLE) throw new Error(`window titled ${this.win.name}`);
    this.log(`program ${this.app.pid}, window 0x${this.win.id.toString(16)} on ${this.desktop.display}`);
    await this.waitReport('init', 0, 120000, 'the widget\'s first start');
  }

  // The default browser and mail program: writes down each address it is
  // handed, with the time.
  installRecorder() {
    const d = this.desktop;
    this.openedLog = join(d.root, 'opened.txt');
    const script = join(d.root, 'recorder');
    writeFileSync(script, `#!/bin/sh\nprintf '%s %s\\n' "$(date +%s%3N)" "$1" >> '${this.openedLog}'\n`, { mode: 0o755 });
    const apps = join(d.env.XDG_DATA_HOME, 'applications');
    mkdirSync(apps, { recursive: true });
    const types = ['http', 'https', 'mailto', 'file', 'data', 'javascript'].map((s) => `x-scheme-handler/${s}`)
      .concat(['text/plain', 'text/html']);
    writeFileSync(join(apps, 'nolva-recorder.desktop'), ['[Desktop Entry]', 'Type=Application', 'Name=Recorder',
      `Exec=${script} %u`, 'NoDisplay=true', `MimeType=${types.join(';')};`, ''].join('\n'));
    writeFileSync(join(d.env.XDG_CONFIG_HOME, 'mimeapps.list'),
      ['[Default Applications]', ...types.map((t) => `${t}=nolva-recorder.desktop`), ''].join('\n'));
  }

  opened() {
    if (!existsSync(this.openedLog)) return [];
    return readFileSync(this.openedLog, 'utf8').split('\n').filter(Boolean).map((l) => {
      const sp = l.indexOf(' ');
      return { at: Number(l.slice(0, sp)), uri: l.slice(sp + 1) };
    });
  }

  pingHelper() {
    if (process.env.NOLVA_PING_BIN) return process.env.NOLVA_PING_BIN;
    const bin = join(this.desktop.root, 'ping');
    execFileSync('cc', ['-O2', '-o', bin, join(here, 'ping.c'), '-lX11']);
    return bin;
  }

  // Files in the user's folders and beside the program.
  userFiles() {
    const env = this.desktop.env;
    const dirs = [env.HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_DATA_HOME, env.XDG_STATE_HOME,
      env.XDG_RUNTIME_DIR, this.dir];
    return dirs.flatMap((d) => filesUnder(d, this.desktop.root));
  }

  // -------------------------------------------------- the widget and the window

  async geometry() {
    const { client } = await frameGeometry(this.desktop, this.win.id);
    const panel = { x: client.x, y: client.y + client.height - PANEL_BAND, width: client.width, height: PANEL_BAND };
    return { client, panel, view: regions(client).view };
  }

  // The panel's colours: text in the normal and in the error colour.
  async look() {
    const { panel } = await this.geometry();
    const img = await screenshot(this.desktop);
    const x = Math.max(0, panel.x);
    const y = Math.max(0, panel.y);
    const band = { x, y, width: Math.max(0, Math.min(img.width, panel.x + panel.width) - x),
      height: Math.max(0, Math.min(img.height, panel.y + panel.height) - y) };
    if (band.width * band.height === 0) return { text: 0, error: 0, hidden: true };
    return { text: img.count(band, COLOURS.text, 2).match, error: img.count(band, COLOURS.error, 8).match };
  }

  // Clicks at x, y on screen; false, with no click, for a point outside the
  // web view as it is now (a link the page placed below it, say).
  async clickAt(x, y, what) {
    x = Math.round(x);
    y = Math.round(y);
    const { view } = await this.geometry();
    if (x < Math.max(0, view.x) || y < Math.max(0, view.y) || x >= Math.min(SCREEN.width, view.x + view.width)
      || y >= Math.min(SCREEN.height, view.y + view.height)) {
      this.log(`  (${what} at ${x},${y} is outside the web view on screen: not clicked)`);
      return false;
    }
    await this.focus();
    await this.xdotool('mousemove', x, y);
    await waitFor(async () => (await this.xdotool('getmouselocation')).startsWith(`x:${x} y:${y} `), 30000,
      { what: `the pointer at ${x},${y}` });
    this.authorisations.push({ at: Date.now(), what });
    await this.xdotool('click', 1);
    return true;
  }

  // -------------------------------------------------- the invariants watched all along

  // Runs until stop(): the engine's helpers and their memory, the window's
  // answer to pings, and red notices over a running widget.
  watch() {
    this.watching = true;
    const loops = [this.watchProcesses(), this.watchPings(), this.watchPanel()];
    this.watchers = Promise.all(loops);
  }

  async watchProcesses() {
    while (this.watching) {
      this.scanHelpers();
      await sleep(1000);
    }
  }

  scanHelpers() {
    for (const p of descendants(this.app.pid)) {
      if (!this.helpers.has(p.pid)) this.helpers.set(p.pid, p.comm);
      if (p.comm === WEB_COMM) {
        const rss = rssBytes(p.pid);
        this.check('web process under the memory bound', rss <= WEB_MEMORY_BOUND,
          `web process ${p.pid} holds ${mb(rss)}, over the bound of ${mb(WEB_MEMORY_BOUND)}`, { once: `mem-${p.pid}` });
      }
    }
  }

  async watchPings() {
    while (this.watching) {
      const out = await this.desktop.tool(this.ping, [String(this.win.id), '10000'], { timeout: 30000 }).catch((e) => `error ${e.message}`);
      const [word, ms] = out.trim().split(' ');
      if (word === 'answered' || word === 'unanswered') {
        this.check('window answers pings within a second', word === 'answered' && Number(ms) <= PING_BOUND_MS,
          word === 'answered' ? `the window answered the window manager's ping after ${ms} ms` : 'the window did not answer a ping within 10 s');
      }
      await sleep(2000);
    }
  }

  checkAway() {
    // The page's own navigations and windows go to the desktop or nowhere,
    // never to the network.
    const sent = this.cdn.requests.filter((r) => r.path.startsWith('/away/'));
    this.check('navigations the page may not make are never sent', sent.length === 0,
      `the page's address ${sent[0]?.path} reached the network`, { once: 'away' });
  }

  // -------------------------------------------------- faults and actions

  async run(step) {
    this.step = step.i;
    const s = step;
    switch (s.kind) {
      case 'check': return this.recoveryCheck();
      case 'cdn':
        this.count(this.faults, `cdn ${s.mode}`);
        this.cdn.setModuleMode(s.mode);
        break;
      case 'cdnOk':
        this.count(this.faults, 'cdn healthy again');
        this.cdn.setModuleMode('ok');
        break;
      case 'widget': {
        const cmd = {
          fail: { op: 'fail' },
          failStream: { op: 'fail', stream: true },
          hang: { op: 'hang', ms: s.ms },
          leak: { op: 'leak', mb: 256 },
          bigLeak: { op: 'leak', mb: 1792 },
          navigate: { op: 'navigate', href: `${AWAY}navigate/${s.i}` },
          leave: { op: 'leave', href: `${AWAY}leave/${s.i}`, count: 3, interval: 300 },
          open: { op: 'scriptClicks', items: [{ open: `${AWAY}popup/${s.i}` }, { href: `${AWAY}link/${s.i}` }], rounds: 2 },
          freeze: { op: 'freeze', after: s.ms },
          ask: { op: 'ask', what: ['notifications', 'geolocation'] },
        }[s.op];
        if (this.command(cmd)) this.count(this.faults, `widget ${s.op}`);
        else this.log('  (no widget to misbehave)');
        break;
      }
      case 'process': {
        const comm = s.what === 'killNetwork' ? NET_COMM : WEB_COMM;
        const pids = descendants(this.app.pid).filter((p) => p.comm === comm).map((p) => p.pid);
        if (pids.length === 0) { this.log('  (no such helper now)'); break; }
        this.count(this.faults, s.what);
        for (const pid of pids) {
          try {
            if (s.what === 'stopWeb') {
              process.kill(pid, 'SIGSTOP');
              this.stopped.add(pid);
              setTimeout(() => this.cont(pid), s.ms);
            } else {
              process.kill(pid, 'SIGKILL');
              if (comm === WEB_COMM) this.webKills.push(Date.now());
            }
          } catch { /* gone meanwhile */ }
        }
        break;
      }
      case 'key':
        this.count(this.actions, `key ${s.key}`);
        await this.key(s.key);
        break;
      case 'type': {
        this.count(this.actions, 'typing');
        const init = this.reports('init').at(-1);
        const { view } = await this.geometry();
        const input = init?.layout?.input;
        if (input) await this.clickAt(view.x + input.x + 20, view.y + input.y + input.height / 2, 'click into the input');
        else await this.focus();
        await this.xdotool('type', '--delay', '30', s.text);
        if (s.enter) await this.key('Return');
        break;
      }
      case 'click': {
        this.count(this.actions, 'click');
        const { view } = await this.geometry();
        await this.clickAt(view.x + 10 + s.fx * (view.width - 20), view.y + 10 + s.fy * (view.height - 20), 'click in the page');
        break;
      }
      case 'link': {
        const href = `https://example.org/${s.link}/${s.i}`;
        const item = { href: { id: 'l', href, target: '_blank' }, burst: { id: 'l', burst: href, times: 3 },
          open: { id: 'l', open: href }, typed: { id: 'l', typed: href } }[s.link];
        const seen = this.reports('links').length;
        if (!this.command({ op: 'links', items: [item] })) { this.log('  (no widget to show a link)'); break; }
        const shown = await this.waitReport('links', seen, 10000, 'the link shown').catch(() => null);
        this.cdn.dropCommands();
        if (!shown) { this.log('  (the widget did not show the link)'); break; }
        this.count(this.actions, `link ${s.link}`);
        const r = shown.rects.l;
        const { view } = await this.geometry();
        if (!await this.clickAt(view.x + r.x + r.width / 2, view.y + r.y + r.height / 2, `click on ${href}`)) break;
        // A box opening its address at every key: typing lends no click.
        // Nor do a held key's repeats, nor a paste.
        if (s.link === 'typed') {
          await this.xdotool('type', '--delay', '50', 'abc');
          await this.xdotool('key', 'ctrl+v');
          await this.xdotool('keydown', 'a', 'sleep', '1.5', 'keyup', 'a');
        }
        break;
      }
      case 'resize':
        this.count(this.actions, 'resize');
        await this.xdotool('windowsize', this.win.id, s.w, s.h);
        break;
      case 'minimise':
        this.count(this.actions, 'minimise and restore');
        await this.xdotool('windowminimize', '--sync', this.win.id).catch((e) => this.log(`  minimise: ${e.message}`));
        await sleep(s.dwell);
        await this.focus();
        break;
      case 'zoom':
        this.count(this.actions, `zoom ${s.key}`);
        await this.key(s.key);
        break;
      default: throw new Error(`unknown step ${s.kind}`);
    }
    return undefined;
  }

  cont(pid) {
    if (!this.stopped.delete(pid)) return;
    try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
  }

  // Everything sound again, then the chat must run with no red notice.
  async heal() {
    this.cdn.setModuleMode('ok');
    this.cdn.dropCommands();
    for (const pid of [...this.stopped]) this.cont(pid);
    // Whatever the page asked the user is answered no.
    for (const w of await clientWindows(this.desktop).catch(() => [])) {
      if (w.pid === this.app.pid && w.id !== this.win.id) await closeWithWindowManager(this.desktop, w.id).catch(() => {});
    }
    if (await this.minimised()) await this.focus();
  }

  // A web process crashing too often is told in red, and F5 is the way on.
  redAllowed(since) {
    return this.webKills.filter((t) => t >= since - 60000 - RECOVERY_BOUND * 1000).length >= MAX_RESTARTS_PER_MINUTE;
  }

  // To go on from a known state after F5 brought no chat: the web process
  // ended, as a crash would (not a check).
  async unstick() {
    this.log('  the tool ends the web process to go on');
    for (const p of descendants(this.app.pid).filter((q) => q.comm === WEB_COMM)) {
      try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await this.healthy(F5_BOUND, 'after the web process ended');
  }

  quiet() { this.checkOwnMemory(); }

  // At a quiet checkpoint, the program's own process against its first.
  checkOwnMemory() {
    const pss = pssBytes(this.app.pid);
    if (pss === null) return;
    this.ownPss.push(pss);
    const first = this.ownPss[0];
    const allowed = first * OWN_GROWTH.factor + OWN_GROWTH.bytes;
    this.log(`  quiet: program Pss ${mb(pss)} (first ${mb(first)})`);
    this.check('the program does not grow run over run', pss <= allowed,
      `the program's Pss is ${mb(pss)} at a quiet checkpoint, over ${mb(allowed)} (first ${mb(first)})`);
  }

  // -------------------------------------------------- the end

  async finish() {
    this.step = this.steps.length - 1;
    this.log('end: everything sound, then a final check and a close');
    await this.recoveryCheck();
    await this.stopWatching();
    await sleep(OPEN_LAG_MS / 4);
    this.checkOpens();
    this.scanHelpers();
    if (!this.app.running) return;
    await closeWithWindowManager(this.desktop, this.win.id);
    const r = await this.app.waitExit(60000).catch(() => null);
    this.check('a close gives exit code 0', r && r.code === 0 && r.signal === null,
      r ? `the program ended with ${r.code ?? r.signal}: ${r.stderr.slice(-800)}` : 'the program did not end within 60 s of a close');
    if (!r) return;
    // Helpers end with the program; a moment for them to see it gone.
    const left = () => [...this.helpers].filter(([pid, comm]) => stat(pid)?.comm === comm && stat(pid)?.state !== 'Z')
      .concat(allProcesses().filter((p) => p.pgrp === this.app.pid && !this.helpers.has(p.pid)).map((p) => [p.pid, p.comm]));
    await waitFor(() => left().length === 0, 10000, { what: 'the helpers to end' }).catch(() => {});
    const still = left();
    this.check('no helper process outlives the program', still.length === 0,
      `still running after the program ended: ${still.map(([pid, comm]) => `${comm} ${pid} (parent ${stat(pid)?.ppid})`).join(', ')}`);
    const allowed = (f) => f === relative(this.desktop.root, join(this.dir, PAGE))
      || f.startsWith(`${relative(this.desktop.root, join(this.desktop.env.XDG_DATA_HOME, DATA_FOLDER))}/`)
      || f.startsWith(`${relative(this.desktop.root, join(this.desktop.env.XDG_CACHE_HOME, DATA_FOLDER))}/`)
      || f.startsWith(`${relative(this.desktop.root, join(this.desktop.env.XDG_DATA_HOME, 'applications'))}/`)
      || f === relative(this.desktop.root, join(this.desktop.env.XDG_CONFIG_HOME, 'mimeapps.list'));
    const extra = this.userFiles().filter((f) => !this.before.has(f) && !allowed(f));
    this.check('no file left outside the page and the data folders', extra.length === 0, `left: ${extra.join(', ')}`);
  }

  async stop() {
    for (const pid of [...this.stopped]) this.cont(pid);
    this.watching = false;
    await this.cdn?.close();
    await this.desktop?.stop();
  }
}

exitWith(main({
  script: join(here, 'run.mjs'),
  name: 'run.mjs',
  planStep,
  makeRun: (seed, steps) => new Run(seed, steps),
  header: () => `recovery bound ${RECOVERY_BOUND} s, after F5 ${F5_BOUND} s, web process memory bound ${mb(WEB_MEMORY_BOUND)}`,
}));
