// Shared setup for driving the real program end to end: a private copy of the
// binary (it writes its page beside itself), the CDN stand-in on 127.0.0.1:443,
// the window's regions on screen, and the web engine's helpers to swap out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeWithWindowManager, findWindow, frameGeometry, screenshot, waitFor } from '../support/desktop.mjs';

export const NOLVA = process.env.NOLVA_BIN ?? fileURLToPath(new URL('../../build/nolva', import.meta.url));
export const TITLE = 'Eu sunt Nolva!';
export const PAGE = 'Nolva.html';
export const DATA_FOLDER = 'Nolva.WebView2';

const helperDir = join(execFileSync('pkg-config', ['--variable=libdir', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim(),
  'webkit2gtk-4.1');
export const WEB_PROCESS = join(helperDir, 'WebKitWebProcess');
export const NETWORK_PROCESS = join(helperDir, 'WebKitNetworkProcess');

export const COLOURS = { window: '#46464D', text: '#76FEBD', error: '#FF0000', page: '#202123' };
const BORDER = 5;
const PANEL_HEIGHT = 49;

const fixtures = fileURLToPath(new URL('../fixtures/page/', import.meta.url));
export const fixture = (edition) => readFileSync(join(fixtures, `${edition.toUpperCase()}.Nolva.html`));

export { startCdn } from '../support/standin/server.mjs';

// A folder of its own holding a copy of the program; returns its paths.
export function install(desktop, name = 'app') {
  const dir = join(desktop.root, name);
  mkdirSync(dir, { recursive: true });
  const bin = join(dir, 'nolva');
  copyFileSync(NOLVA, bin);
  chmodSync(bin, 0o755);
  return { dir, bin, page: join(dir, PAGE) };
}

// A stand-in for an engine helper: `hang` never answers, `exit` ends at once.
export function helperScript(desktop, kind) {
  const body = { hang: 'exec sleep 1000', exit: 'exit 1' }[kind];
  const file = join(desktop.root, `helper-${kind}`);
  writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

// A stand-in for the web process that sleeps `seconds` before it runs a copy
// of the real one (with `busy`, works at full speed for them, as a process
// starting on an overloaded machine does); with `afterFirst` the first start
// (the program's own check of the engine) is not slowed, only the ones after
// it, with `firstOnly` the first start only.
export function slowHelperScript(desktop, seconds, { afterFirst = false, firstOnly = false, busy = false } = {}) {
  const real = join(desktop.root, 'real-web-process');
  copyFileSync(WEB_PROCESS, real);
  const started = join(desktop.root, 'slow-started');
  const file = join(desktop.root, 'helper-slow');
  const delay = busy ? `timeout ${seconds} sh -c 'while :; do :; done'` : `sleep ${seconds}`;
  const wait = afterFirst ? `[ -e '${started}' ] && ${delay}` : firstOnly ? `[ -e '${started}' ] || ${delay}` : delay;
  writeFileSync(file, `#!/bin/sh\n${wait}\ntouch '${started}'\nexec '${real}' "$@"\n`, { mode: 0o755 });
  return file;
}

// Keys pressed in the program's window.
export async function press(desktop, win, ...keys) {
  await desktop.tool('xdotool', ['windowactivate', '--sync', String(win.id)]);
  await desktop.tool('xdotool', ['key', '--clearmodifiers', ...keys]);
}

export function launch(desktop, bin, edition, opts = {}) {
  return desktop.run(bin, ['AUTO', edition], opts);
}

// The program's window, once the window manager lists it.
export async function windowOf(desktop, app, timeout = 120000) {
  const win = await findWindow(desktop, { pid: app.pid }, timeout);
  assert.equal(win.name, TITLE);
  return win;
}

// Where the window's pieces are: the status panel band at the top and at the
// bottom of the client area inside its border, and the web view between.
export function regions(client) {
  const x = client.x + BORDER;
  const width = client.width - 2 * BORDER;
  const top = { x, y: client.y + BORDER, width, height: PANEL_HEIGHT };
  const bottom = { x, y: client.y + client.height - BORDER - PANEL_HEIGHT, width, height: PANEL_HEIGHT };
  // The web view's area when the panel is at the bottom.
  const view = { x, y: client.y + BORDER, width, height: client.height - 2 * BORDER - PANEL_HEIGHT };
  return { top, bottom, view };
}

const clip = (img, r) => {
  const x = Math.max(0, r.x);
  const y = Math.max(0, r.y);
  return { x, y, width: Math.max(0, Math.min(img.width, r.x + r.width) - x), height: Math.max(0, Math.min(img.height, r.y + r.height) - y) };
};

// Colour census of the piece of one panel band that is on screen: share of window
// colour, and how many pixels carry the normal and the error text colour.
export function panelLook(img, rect) {
  const band = clip(img, rect);
  if (band.width * band.height === 0) return { window: 0, text: 0, error: 0 };
  const n = (colour, tolerance) => img.count(band, colour, tolerance).match;
  return {
    window: n(COLOURS.window, 2) / (band.width * band.height),
    text: n(COLOURS.text, 2),
    error: n(COLOURS.error, 8),
  };
}

export const showsText = (p) => p.window > 0.8 && p.text >= 20 && p.error === 0;
export const showsError = (p) => p.window > 0.8 && p.error >= 20 && p.text === 0;

// Screenshots until `pred(state)` holds, where state is {img, client, top,
// bottom, view, panel: {top, bottom}}; returns the last state either way, so
// the caller's assertion shows what was seen.
export async function lookUntil(desktop, win, pred, timeout = 60000) {
  let state;
  await waitFor(async () => {
    const { client } = await frameGeometry(desktop, win.id);
    const img = await screenshot(desktop);
    const p = regions(client);
    state = { img, client, ...p, panel: { top: panelLook(img, p.top), bottom: panelLook(img, p.bottom) } };
    return pred(state);
  }, timeout, { interval: 250, what: 'the window to look as expected' }).catch((e) => {
    if (!state) throw e;
  });
  return state;
}

export const describeLook = ({ client, panel }) => JSON.stringify({ client, panel });

// One chat round through the X server: click into the widget's input field
// (placed by the stand-in's init report, in web view coordinates), type the
// question and press Enter; resolves with the stand-in's answer report.
export async function ask(desktop, cdn, view, init, question) {
  const answered = cdn.waitForReport((r) => r.kind === 'answer' && r.question === question, 120000);
  answered.catch(() => {}); // still rejects for the caller; not unhandled if typing fails
  const { input } = init.layout;
  const x = Math.round(view.x + input.x + 20);
  const y = Math.round(view.y + input.y + input.height / 2);
  await desktop.tool('xdotool', ['mousemove', '--sync', String(x), String(y)]);
  await desktop.tool('xdotool', ['click', '1']);
  await desktop.tool('xdotool', ['type', '--delay', '20', question], { timeout: 60000 });
  await desktop.tool('xdotool', ['key', 'Return']);
  return answered;
}

export async function closeWindow(desktop, win) {
  await closeWithWindowManager(desktop, win.id);
}

export async function closeAndExit(desktop, win, app, timeout = 60000) {
  await closeWindow(desktop, win);
  const r = await app.waitExit(timeout);
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr.slice(-2000));
  return r;
}

// The engine's web processes below `pid`, at any depth.
export function webProcessesBelow(pid) {
  const found = [];
  for (let pending = [pid]; pending.length;) {
    const p = pending.pop();
    let children = [];
    try {
      children = readdirSync(`/proc/${p}/task`).flatMap((task) =>
        readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    } catch {
      // gone meanwhile
    }
    for (const child of children) {
      pending.push(child);
      try {
        if (readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces')) found.push(child);
      } catch {
        // gone meanwhile
      }
    }
  }
  return found;
}
