// What the Wine tests share: the built files, nolva.exe installed in a
// prefix, the stand-in loader's record, and where the panel lies on screen.
import { after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeWithWindowManager, findWindow, frameGeometry, startDesktop, waitFor } from '../support/desktop.mjs';
import { startWine, windowsPath } from '../support/wine.mjs';
import { startBridge } from './bridge/bridge.mjs';

const build = (name, fallback) => process.env[name] ?? fileURLToPath(new URL(`../../build-windows/${fallback}`, import.meta.url));
export const NOLVA_EXE = build('NOLVA_EXE', 'nolva.exe');
export const STANDIN_LOADER = build('NOLVA_STANDIN_LOADER', 'tests/win32/standin/WebView2Loader.dll');
export const REAL_LOADER = build('NOLVA_REAL_LOADER', 'WebView2Loader.dll');
export const RECORDER = build('NOLVA_RECORDER', 'tests/win32/recorder/recorder.exe');
export const WORKAREA_PROBE = build('NOLVA_WORKAREA_PROBE', 'tests/win32/probe/workarea.exe');
export const CLOSE_PROBE = build('NOLVA_CLOSE_PROBE', 'tests/win32/probe/close.exe');
export const LAUNCH_PROBE = build('NOLVA_LAUNCH_PROBE', 'tests/win32/probe/launch.exe');
export const ELSEWHERE_PROBE = build('NOLVA_ELSEWHERE_PROBE', 'tests/win32/probe/elsewhere.exe');
export const MEMORY_PROBE = build('NOLVA_MEMORY_PROBE', 'tests/win32/probe/memory.exe');

// The desktop and the Wine prefix a test file shares: made before its first
// test, then `ready(desktop, wine)` sets up what the file needs. The programs
// a test puts in `started` are stopped after it, even when it failed half-way,
// so that none leaves its window to the next; all goes after the last test.
export function wineDesktop(options, ready) {
  const started = [];
  let desktop;
  let wine;
  before(async () => {
    desktop = await startDesktop(options);
    wine = await startWine(desktop);
    await ready(desktop, wine);
  });
  afterEach(async () => {
    for (const p of started.splice(0)) await p.stop();
  });
  after(async () => {
    await wine?.stop();
    await desktop?.stop();
  });
  return { started };
}

export const TITLE = 'Eu sunt Nolva!';
export const WAITING = '#76FEBD';
export const RED = '#FF0000';

export const fixture = (edition) =>
  readFileSync(fileURLToPath(new URL(`../fixtures/page/${edition}.Nolva.html`, import.meta.url)));

// The stand-in loader's record: one object a line.
export class StandinLog {
  constructor(wine) { this.file = join(wine.root, `standin-${Date.now()}-${Math.random()}.log`); }

  // What the program's environment tells the stand-in.
  env(scenario = []) {
    return { WV2STANDIN_LOG: windowsPath(this.file), WV2STANDIN_SCENARIO: scenario.join('\n') };
  }

  get entries() {
    if (!existsSync(this.file)) return [];
    return readFileSync(this.file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  of(event) { return this.entries.filter((e) => e.event === event); }

  async until(predicate, what, timeout = 90000) {
    return waitFor(() => this.entries.find(predicate), timeout, { what: `stand-in record: ${what}` });
  }

  // How often a document of `uri` began to load in the view.
  loads(uri) { return this.of('contentLoading').filter((e) => e.uri === uri).length; }

  // The page's address: the last one the program asked to serve itself.
  get page() { return this.of('filter').at(-1)?.uri; }

  // The page's bytes each time they were served.
  served(uri) { return this.of('served').filter((e) => e.uri === uri).map((e) => Buffer.from(e.bytes, 'base64')); }

  mark(text, timeout) { return this.until((e) => e.event === 'mark' && e.text === text, `mark ${text}`, timeout); }

  // A scenario step that waits for release(name): the test looks first.
  hold(name) { return `hold ${windowsPath(`${this.file}.${name}`)}`; }
  release(name) { writeFileSync(`${this.file}.${name}`, ''); }
}

// Makes the recorder the prefix's handler for every address the system could
// open, and for .html files, instead of Wine's winebrowser (which would
// reach this machine's browser; the prefix disables it as well). Returns
// what it was asked to open so far, one command line each; C:\Recorder
// holds proof.html, a file for it to be shown.
export async function installRecorder(wine) {
  const rec = wine.install('Recorder', [RECORDER]);
  writeFileSync(join(rec.unix, 'proof.html'), '<p>proof</p>');
  const command = { '@': `"${rec.windows}\\recorder.exe" "%1"` };
  const keys = {};
  for (const scheme of ['http', 'https', 'mailto', 'file', 'javascript']) {
    keys[`HKEY_LOCAL_MACHINE\\Software\\Classes\\${scheme}`] = { '@': `URL:${scheme}`, 'URL Protocol': '' };
    keys[`HKEY_LOCAL_MACHINE\\Software\\Classes\\${scheme}\\shell\\open\\command`] = command;
  }
  keys['HKEY_LOCAL_MACHINE\\Software\\Classes\\.html'] = { '@': 'htmlfile' };
  keys['HKEY_LOCAL_MACHINE\\Software\\Classes\\htmlfile\\shell\\open\\command'] = command;
  await wine.setRegistry(keys);
  const file = join(rec.unix, 'opened.txt');
  return () => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
}

// Starts nolva.exe from `dir` (see WinePrefix.install) and waits for its window.
export async function startNolva(desktop, wine, dir, args = ['AUTO', 'QZE'], { env } = {}) {
  const proc = wine.run(`${dir.windows}\\nolva.exe`, args, { env });
  const win = await findWindow(desktop, { name: TITLE }, 180000);
  return { proc, win };
}

// The window's client area on screen, and the status panel in it at the top
// or the bottom: 49 px high inside a 5 px border.
export async function panelRect(desktop, win, where) {
  const { client } = await frameGeometry(desktop, win.id);
  const y = where === 'top' ? client.y + 5 : client.y + client.height - 5 - 49;
  return { x: client.x + 5, y, width: client.width - 10, height: 49 };
}

export function assertExitedCleanly(result, what) {
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, what);
}

// nolva.exe from `dir` with the stand-in in its Chromium mode: its own
// bridge and Chromium, the scripted `steps` playing besides; a step
// `mark NAME` holds until run.release(NAME). The test runs under
// tests/support/netns-run, with the stand-in CDN serving the widget.
export async function startInChromium(desktop, wine, dir, steps = [], args = ['AUTO', 'QZE']) {
  const run = { bridge: await startBridge() };
  try {
    run.log = new StandinLog(wine);
    const withHolds = steps.flatMap((s) => (s.startsWith('mark ') ? [s, run.log.hold(s.slice(5))] : [s]));
    const env = { ...run.log.env(withHolds), NOLVA_STANDIN_BRIDGE: run.bridge.address };
    Object.assign(run, await startNolva(desktop, wine, dir, args, { env }));
  } catch (e) {
    await run.bridge.close();
    throw e;
  }
  run.release = (name) => run.log.release(name);
  // What the bridge saw, for a test that gives up.
  run.seen = () => run.bridge.seen.slice(-40).join('\n');
  // How often the watcher in the real page reported the widget running.
  run.widgetSeen = () => run.log.of('message').filter((e) => e.chromium && e.text === 'nolva:widget-started').length;
  run.stop = async () => {
    try {
      await closeWithWindowManager(desktop, run.win.id);
      assertExitedCleanly(await run.proc.waitExit(60000), 'closed');
    } finally {
      await run.bridge.close();
    }
  };
  return run;
}
