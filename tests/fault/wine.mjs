// The fault run of the Windows program: nolva.exe under Wine with the
// stand-in WebView2Loader.dll in its Chromium mode (the page runs in
// Debian's Chromium through tests/win32/bridge/bridge.mjs, its widget from
// the stand-in CDN of the Linux run), driven through faults mixed at random
// and overlapping (the CDN failing in its ways, the widget misbehaving, the
// engine's processes failing in each of the runtime's ways: the page's
// render process exiting or hanging, a frame's render process exiting, the
// browser exiting, a browser that never comes back, a slow controller,
// failed navigations, the page's own windows, downloads and questions) and
// a user's actions (real key presses, clicks, minimising, zoom), with the
// invariants of run.mjs that can be seen from outside Wine.
//
//   node tests/fault/wine.mjs [--seed N] [--duration SECONDS] [--until STEP]
//
// As run.mjs: the seed fixes the plan (the steps, and the engine's
// conditions for the whole run: which new browser never comes up, how late
// each controller is); --until replays up to a step. The stand-in's own
// faults are steps of its scenario, each held until its step of the plan
// comes (WV2STANDIN_SCENARIO's `hold`). Needs the Windows build
// (NOLVA_EXE, NOLVA_STANDIN_LOADER, NOLVA_RECORDER as the Wine tests take
// them, else build-windows/).
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeWithWindowManager, clientWindows, frameGeometry, screenshot, sleep, startDesktop, waitFor }
  from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import { startWine } from '../support/wine.mjs';
import { startBridge } from '../win32/bridge/bridge.mjs';
import {
  NOLVA_EXE, RED, RECORDER, STANDIN_LOADER, StandinLog, TITLE, WAITING, installRecorder, panelRect, startNolva,
} from '../win32/nolva.mjs';
import { FaultRunBase, OPEN_LAG_MS, exitWith, main, rng } from './common.mjs';

// The program's own schedule (src/Nolva.h, src/BrowserPolicy.h); keep in
// step with run.mjs.
const WIDGET_START_LIMIT = 20;
const RETRY_STEPS = [5, 10, 30, 60];
const MAX_RESTARTS_PER_MINUTE = 3;
// Wine and Chromium beside it are slower than WebKitGTK on this machine.
const LOAD_SLACK = 60;
const RECOVERY_BOUND = WIDGET_START_LIMIT + Math.max(...RETRY_STEPS) + WIDGET_START_LIMIT + LOAD_SLACK;
const F5_BOUND = WIDGET_START_LIMIT + LOAD_SLACK;
const CHECK_EVERY = 14;
const DISPLAY = 221;
const SCREEN = { width: 1280, height: 800 };
const AWAY = 'https://cdn.jsdelivr.net/away/';
const FOLDER = 'Nolva';
const PAGE = 'Nolva.html';

const here = fileURLToPath(new URL('.', import.meta.url));

const NOT_CHECKED = 'the window\'s answer to pings (Wine answers them itself), the web process\'s and the program\'s '
  + 'memory (the page runs in Chromium beside Wine, not in a process of the program\'s), the network for the windows '
  + 'the page opens (the bridge\'s Chromium loads a new window before the program answers, which WebView2 does not; '
  + 'what reaches the desktop is checked)';

// ---------------------------------------------------------------- the plan

const CDN_MODES = ['unavailable', 'reset', 'stall', 'trickle', 'silent', 'html', 'throws', 'throwsStream'];

function planStep(r, i) {
  const dwell = r.int(500, 4000);
  if (i > 0 && i % CHECK_EVERY === 0) return { i, kind: 'check', dwell: 0 };
  const kind = r.weighted([
    [5, 'cdn'], [3, 'cdnOk'], [5, 'widget'], [3, 'engine'], [4, 'standin'],
    [4, 'key'], [3, 'type'], [3, 'click'], [3, 'link'], [1, 'minimise'], [2, 'zoom'],
  ]);
  const step = { i, kind, dwell };
  switch (kind) {
    case 'cdn': step.mode = r.pick(CDN_MODES); break;
    case 'widget':
      // No leaks: Chromium's memory is no process of the program's here.
      step.op = r.weighted([[3, 'fail'], [2, 'failStream'], [3, 'hang'], [2, 'navigate'],
        [1, 'leave'], [2, 'open'], [2, 'ask'], [2, 'freeze']]);
      step.ms = r.int(2000, 6000);
      break;
    // Chromium's own failures, as the runtime reports them.
    case 'engine': step.what = r.weighted([[3, 'renderCrash'], [2, 'browserCrash'], [2, 'pageHang']]); break;
    // The stand-in's scripted ones. Not its browser's exit nor its hung
    // renderer: in the Chromium mode the page would go on running in
    // Chromium, its widget answering where the program rightly sees none;
    // Chromium's own end and hang stand for them.
    case 'standin': step.what = r.weighted([[2, 'crash'], [2, 'framecrash'],
      [1, 'failedcompletion'], [2, 'popup'], [1, 'gesturepopup'], [1, 'newwindows'], [1, 'permission'], [1, 'download']]);
      break;
    case 'key': step.key = r.weighted([[3, 'F5'], [2, 'Return'], [1, 'Tab'], [1, 'space']]); break;
    case 'type': step.text = r.pick(['Salut', 'Ce este Parisul?', 'intrebare', 'ăîșțâ test']); step.enter = r.next() < 0.5; break;
    case 'click': step.fx = r.next(); step.fy = r.next(); break;
    case 'link': step.link = r.pick(['href', 'burst', 'open', 'typed']); break;
    case 'zoom': step.key = r.pick(['ctrl+plus', 'ctrl+minus', 'ctrl+0']); break;
    default: break;
  }
  return step;
}

// The engine's conditions for the whole run, from the seed too (a
// generator of their own, so that the steps are those of the seed alone).
function conditions(seed) {
  const r = rng(seed ^ 0x5eed);
  return {
    // The Nth browser asked for never comes up (the first is the start's).
    environmentNever: r.pick([0, 0, 2, 3, 4]),
    // Every controller is this late (the program waits longer).
    controllerDelay: r.pick([0, 0, 2000, 5000]),
  };
}

// The stand-in's scenario line for a step of the plan.
function standinLine(s) {
  const away = `${AWAY}${s.what}/${s.i}`;
  return {
    popup: `popup ${away}`,
    gesturepopup: `gesturepopup ${away}`,
    newwindows: `newwindows 3 ${away}`,
    permission: 'permission geolocation https://cdn.jsdelivr.net/',
    download: `download ${away}`,
  }[s.what] ?? s.what;
}

// ---------------------------------------------------------------- the run

// A promise given up on after `ms` (the bridge's DevTools calls wait for
// ever on a browser that is gone).
const within = (promise, ms) => Promise.race([promise, sleep(ms)]);

// Every file under `dir`, relative to `base`.
function filesUnder(dir, base) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => relative(base, join(e.parentPath ?? e.path, e.name)));
}

class WineRun extends FaultRunBase {
  constructor(seed, steps) {
    super(seed, steps, 'node tests/fault/wine.mjs');
    this.title = 'fault run summary, Windows program under Wine';
    this.notChecked = NOT_CHECKED;
    this.bounds = { recovery: RECOVERY_BOUND, f5: F5_BOUND };
    this.cond = conditions(seed);
    this.conditions = `browser that never comes up: ${this.cond.environmentNever ? `number ${this.cond.environmentNever}` : 'none'}, `
      + `controllers ${this.cond.controllerDelay} ms late`;
    this.ended = [];     // when the program heard of a render process's or the browser's end
    this.seenOpens = []; // {at, uri}: the recorder's lines, when first seen
  }

  async start() {
    this.started = Date.now();
    this.desktop = await startDesktop({ display: DISPLAY, ...SCREEN });
    this.wine = await startWine(this.desktop);
    this.openedLines = await installRecorder(this.wine);
    this.cdn = await startCdn({ control: true });
    this.cdn.setModuleCaching('no-store');
    this.bridge = await startBridge();
    const dir = this.wine.install(FOLDER, [NOLVA_EXE, STANDIN_LOADER]);
    this.dir = dir;
    this.standin = new StandinLog(this.wine);
    const scenario = this.steps.filter((s) => s.kind === 'standin').flatMap((s) => [this.standin.hold(`s${s.i}`), standinLine(s)]);
    const env = { ...this.standin.env(scenario), NOLVA_STANDIN_BRIDGE: this.bridge.address };
    if (this.cond.environmentNever) env.WV2STANDIN_ENVIRONMENT_NEVER = String(this.cond.environmentNever);
    if (this.cond.controllerDelay) env.WV2STANDIN_CONTROLLER_DELAY = String(this.cond.controllerDelay);
    this.before = new Set(this.userFiles());
    this.from = this.cdn.reports.length;
    const { proc, win } = await startNolva(this.desktop, this.wine, dir, ['AUTO', 'QZE'], { env });
    this.app = proc;
    this.win = win;
    this.log(`program ${proc.pid}, window 0x${win.id.toString(16)} on ${this.desktop.display}; ${this.conditions}`);
    await this.waitReport('init', 0, 180000, 'the widget\'s first start');
  }

  // Files in the prefix's user folders and beside the program.
  userFiles() {
    const users = join(this.wine.driveC, 'users');
    return [...filesUnder(users, this.wine.driveC), ...filesUnder(this.dir.unix, this.wine.driveC)];
  }

  // What reached the desktop, each with the time it was first seen.
  opened() {
    const lines = this.openedLines();
    for (const uri of lines.slice(this.seenOpens.length)) this.seenOpens.push({ at: Date.now(), uri });
    return this.seenOpens;
  }

  // The web view on screen: the client area and the view's bounds in it.
  async view() {
    const { client } = await frameGeometry(this.desktop, this.win.id);
    const b = this.standin.of('bounds').at(-1) ?? { left: 0, top: 0, right: client.width, bottom: client.height };
    return { x: client.x + b.left, y: client.y + b.top, width: b.right - b.left, height: b.bottom - b.top };
  }

  // The panel at the bottom (the disclaimer, notices) and the engine's
  // error at the top.
  async look() {
    if (await this.minimised()) return { text: 0, error: 0, hidden: true };
    const bottom = await panelRect(this.desktop, this.win, 'bottom');
    const top = await panelRect(this.desktop, this.win, 'top');
    const img = await screenshot(this.desktop);
    const clip = (r) => {
      const x = Math.max(0, r.x);
      const y = Math.max(0, r.y);
      return { x, y, width: Math.max(0, Math.min(img.width, r.x + r.width) - x), height: Math.max(0, Math.min(img.height, r.y + r.height) - y) };
    };
    const b = clip(bottom);
    if (b.width * b.height === 0) return { text: 0, error: 0, hidden: true };
    const t = clip(top);
    const topRed = t.width * t.height ? img.count(t, RED, 8).match : 0;
    return { text: img.count(b, WAITING, 2).match, error: img.count(b, RED, 8).match + topRed };
  }

  async clickAt(x, y, what) {
    x = Math.round(x);
    y = Math.round(y);
    const view = await this.view();
    if (x < Math.max(0, view.x) || y < Math.max(0, view.y) || x >= Math.min(SCREEN.width, view.x + view.width)
      || y >= Math.min(SCREEN.height, view.y + view.height)) {
      this.log(`  (${what} at ${x},${y} is outside the web view on screen: not clicked)`);
      return false;
    }
    await this.focus();
    await this.xdotool('mousemove', '--sync', x, y);
    this.authorisations.push({ at: Date.now(), what });
    await this.xdotool('click', 1);
    return true;
  }

  // -------------------------------------------------- watched all along

  watch() {
    this.watching = true;
    this.watchers = Promise.all([this.watchPanel(), this.watchOpens(), this.watchEngine()]);
  }

  // The recorder's file is read often, so that each line's time is near
  // the moment it was written.
  async watchOpens() {
    while (this.watching) {
      this.opened();
      await sleep(500);
    }
  }

  // True while the program has a view whose browser did not exit.
  viewShown() {
    const last = this.standin.entries.findLast((e) => e.event === 'controllerCreated' || e.event === 'close'
      || (e.event === 'processFailed' && e.kind === 0));
    return last?.event === 'controllerCreated';
  }

  // The runtime's reports of a render process's or the browser's end (the
  // crashes the program counts, and the ends it made of hung pages), with
  // the time each was first seen.
  async watchEngine() {
    let seen = 0;
    while (this.watching) {
      const failed = this.standin.of('processFailed');
      for (const e of failed.slice(seen)) if (e.kind === 0 || e.kind === 1) this.ended.push(Date.now());
      seen = failed.length;
      await sleep(1000);
    }
  }

  // The page's own navigations of its document: the bridge asks the
  // program before Chromium sends them.
  checkAway() {
    const sent = this.cdn.requests.filter((r) => r.path.startsWith('/away/navigate/') || r.path.startsWith('/away/leave/'));
    this.check('navigations the page may not make are never sent', sent.length === 0,
      `the page's address ${sent[0]?.path} reached the network`, { once: 'away' });
  }

  // -------------------------------------------------- faults and actions

  async run(s) {
    this.step = s.i;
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
      case 'engine':
        // Between a browser's exit and the next view the bridge's Chromium
        // still shows the old page, which the runtime's new browser would
        // not: its faults would reach a page the program no longer has.
        if (!this.viewShown()) { this.log('  (no view of the engine now)'); break; }
        this.count(this.faults, `engine ${s.what}`);
        if (s.what === 'renderCrash') {
          await within(this.bridge.crash(), 10000);
        } else if (s.what === 'browserCrash') {
          await within(this.bridge.crashBrowser(), 10000).catch((e) => this.log(`  (no browser to end: ${e.message})`));
        } else {
          this.bridge.hang();
        }
        break;
      case 'standin':
        this.count(this.faults, `stand-in ${s.what}`);
        // The stand-in's own click for a window a user's click asks for.
        if (s.what === 'newwindows') this.authorisations.push({ at: Date.now(), what: 'the stand-in\'s click' });
        this.standin.release(`s${s.i}`);
        break;
      case 'key':
        this.count(this.actions, `key ${s.key}`);
        await this.key(s.key);
        break;
      case 'type': {
        this.count(this.actions, 'typing');
        const input = this.reports('init').at(-1)?.layout?.input;
        const view = await this.view();
        if (input) await this.clickAt(view.x + input.x + 20, view.y + input.y + input.height / 2, 'click into the input');
        else await this.focus();
        await this.xdotool('type', '--delay', '40', s.text);
        if (s.enter) await this.key('Return');
        break;
      }
      case 'click': {
        this.count(this.actions, 'click');
        const view = await this.view();
        await this.clickAt(view.x + 10 + s.fx * (view.width - 20), view.y + 10 + s.fy * (view.height - 20), 'click in the page');
        break;
      }
      case 'link': {
        const href = `https://example.org/${s.link}/${s.i}`;
        const item = { href: { id: 'l', href, target: '_blank' }, burst: { id: 'l', burst: href, times: 3 },
          open: { id: 'l', open: href }, typed: { id: 'l', typed: href } }[s.link];
        const seen = this.reports('links').length;
        if (!this.command({ op: 'links', items: [item] })) { this.log('  (no widget to show a link)'); break; }
        const shown = await this.waitReport('links', seen, 15000, 'the link shown').catch(() => null);
        this.cdn.dropCommands();
        if (!shown) { this.log('  (the widget did not show the link)'); break; }
        this.count(this.actions, `link ${s.link}`);
        const r = shown.rects.l;
        const view = await this.view();
        if (!await this.clickAt(view.x + r.x + r.width / 2, view.y + r.y + r.height / 2, `click on ${href}`)) break;
        if (s.link === 'typed') {
          await this.xdotool('type', '--delay', '50', 'abc');
          await this.xdotool('key', 'ctrl+v');
          await this.xdotool('keydown', 'a', 'sleep', '1.5', 'keyup', 'a');
        }
        break;
      }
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

  // Everything sound again: the CDN, the widget, questions answered no.
  // A hung page stays hung (as run.mjs leaves a frozen one): the program
  // must find it.
  async heal() {
    this.cdn.setModuleMode('ok');
    this.cdn.dropCommands();
    for (const w of await clientWindows(this.desktop).catch(() => [])) {
      if (w.id !== this.win.id && w.pid === this.win.pid && w.name !== TITLE) {
        await closeWithWindowManager(this.desktop, w.id).catch(() => {});
      }
    }
    if (await this.minimised()) await this.focus();
  }

  // The panel may ask for F5 after too many ends in a minute, or when a new
  // browser never came up.
  redAllowed(since) {
    const recent = this.ended.filter((t) => t >= since - 60000 - RECOVERY_BOUND * 1000).length >= MAX_RESTARTS_PER_MINUTE;
    const never = this.standin.of('environmentNever').length > (this.neverSeen ?? 0);
    this.neverSeen = this.standin.of('environmentNever').length;
    return recent || never;
  }

  // F5 brought no chat: to go on (not a check), the window minimised and
  // restored, which gives it the keyboard again, and F5 once more.
  async unstick() {
    this.log('  the tool minimises and restores the window and presses F5 again, to go on');
    await this.xdotool('windowminimize', '--sync', this.win.id).catch(() => {});
    await this.focus().catch(() => {});
    await this.key('F5');
    await this.healthy(F5_BOUND, 'after the window was restored and F5 pressed again');
  }

  // -------------------------------------------------- the end

  // No process of the program's (itself, the stand-in's render process)
  // left in the prefix.
  leftInPrefix() {
    const out = [];
    for (const n of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
      try {
        const env = readFileSync(`/proc/${n}/environ`, 'utf8');
        if (!env.includes(`WINEPREFIX=${this.wine.prefix}\0`)) continue;
        const cmd = readFileSync(`/proc/${n}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
        if (/nolva\.exe|rundll32|StandinRenderer/i.test(cmd)) out.push(`${n} ${cmd}`);
      } catch { /* gone, or not ours to read */ }
    }
    return out;
  }

  async finish() {
    this.step = this.steps.length - 1;
    this.log('end: everything sound, then a final check and a close');
    await this.recoveryCheck();
    await this.stopWatching();
    await sleep(OPEN_LAG_MS / 4);
    this.opened();
    this.checkOpens();
    if (!this.app.running) return;
    await closeWithWindowManager(this.desktop, this.win.id);
    const r = await this.app.waitExit(60000).catch(() => null);
    this.check('a close gives exit code 0', r && r.code === 0 && r.signal === null,
      r ? `the program ended with ${r.code ?? r.signal}: ${r.stderr.slice(-800)}` : 'the program did not end within 60 s of a close');
    if (!r) return;
    await waitFor(() => this.leftInPrefix().length === 0, 15000, { what: 'the program\'s processes to end' }).catch(() => {});
    const still = this.leftInPrefix();
    this.check('no helper process outlives the program', still.length === 0, `still running: ${still.join(', ')}`);
    const local = relative(this.wine.driveC, this.wine.localAppData);
    const allowed = (f) => f === `${FOLDER}/${PAGE}`
      || (f.startsWith(`${local}/`) && /nolva/i.test(f.slice(local.length + 1).split('/')[0]));
    const extra = this.userFiles().filter((f) => !this.before.has(f) && !allowed(f));
    this.check('no file left outside the page and the data folders', extra.length === 0, `left: ${extra.slice(0, 12).join(', ')}`);
  }

  async stop() {
    this.watching = false;
    await this.bridge?.close().catch(() => {});
    await this.cdn?.close();
    await this.wine?.stop().catch(() => {});
    await this.desktop?.stop();
  }
}

// The built files must be there before the desktop starts.
for (const f of [NOLVA_EXE, STANDIN_LOADER, RECORDER]) {
  if (!existsSync(f)) {
    process.stderr.write(`missing ${f}: build the Windows program and its tests (build-windows), or set NOLVA_EXE, `
      + 'NOLVA_STANDIN_LOADER and NOLVA_RECORDER\n');
    process.exit(2);
  }
}

exitWith(main({
  script: join(here, 'wine.mjs'),
  name: 'wine.mjs',
  planStep,
  makeRun: (seed, steps) => new WineRun(seed, steps),
  header: () => `recovery bound ${RECOVERY_BOUND} s, after F5 ${F5_BOUND} s`,
}));
