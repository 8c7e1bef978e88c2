// The real program on a throwaway desktop, seen from outside: the stand-in
// CDN with its remote control for the widget, a stand-in default browser
// that only writes down what it is asked to open, and the X tools to click,
// type and look at the window.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeWithWindowManager, findWindow, frameGeometry, screenshot, waitFor } from '../../support/desktop.mjs';
import { startCdn as startStandinCdn } from '../../support/standin/server.mjs';
import { regions } from '../nolva.mjs';

export const NOLVA = process.env.NOLVA_BIN ?? fileURLToPath(new URL('../../../build/nolva', import.meta.url));
export const TITLE = 'Eu sunt Nolva!';
export const COLOURS = { text: '#76FEBD', error: '#FF0000', page: '#202123' };

export const startCdn = () => startStandinCdn({ control: true });

// Schemes the recorder takes, so that anything handed to the system shows up,
// refused ones included; the text types catch file: addresses.
const HANDLED = ['http', 'https', 'mailto', 'file', 'data', 'javascript', 'nolva-test'];

// The desktop's default browser and mail program: a desktop entry that
// appends each address it is started with to a file.
export function installRecorder(desktop) {
  const log = join(desktop.root, 'opened.txt');
  const script = join(desktop.root, 'recorder');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const apps = join(desktop.env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  const types = [...HANDLED.map((s) => `x-scheme-handler/${s}`), 'text/plain', 'text/html'];
  writeFileSync(join(apps, 'nolva-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recorder', `Exec=${script} %u`, 'NoDisplay=true',
    `MimeType=${types.join(';')};`, '',
  ].join('\n'));
  writeFileSync(join(desktop.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    ['[Default Applications]', ...types.map((t) => `${t}=nolva-recorder.desktop`), ''].join('\n'));
  return {
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    clear: () => writeFileSync(log, ''),
  };
}

// WebKitWebProcess children of `pid`.
export function webProcesses(pid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith('WebKitWebProces')) found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// Panel and window border at the bottom of the client area.
const PANEL_BAND = 60;

const clip = (img, r) => {
  const x = Math.max(0, Math.round(r.x));
  const y = Math.max(0, Math.round(r.y));
  const right = Math.min(img.width, Math.round(r.x + r.width));
  const bottom = Math.min(img.height, Math.round(r.y + r.height));
  return { x, y, width: Math.max(0, right - x), height: Math.max(0, bottom - y) };
};

// A copy of the program in a folder of its own (it writes its page beside
// itself), started on `desktop` with the CDN stand-in `cdn`.
export class Assistant {
  static async start(desktop, cdn, edition = 'QZE') {
    const a = new Assistant(desktop, cdn);
    a.dir = join(desktop.root, 'app');
    mkdirSync(a.dir, { recursive: true });
    a.bin = join(a.dir, 'nolva');
    copyFileSync(NOLVA, a.bin);
    a.page = join(a.dir, 'Nolva.html');
    a.from = cdn.reports.length;
    a.app = desktop.run(a.bin, ['AUTO', edition]);
    a.win = await findWindow(desktop, { pid: a.app.pid }, 120000);
    assert.equal(a.win.name, TITLE);
    return a;
  }

  constructor(desktop, cdn) {
    this.desktop = desktop;
    this.cdn = cdn;
  }

  reports(kind) {
    return this.cdn.reports.slice(this.from).filter((r) => r.kind === kind);
  }

  // Waits until there are more than `count` reports of `kind`; returns the last.
  async waitReports(kind, count, timeout = 120000) {
    return waitFor(() => {
      if (!this.app.running) throw new Error(`program ended: ${this.app.stderr.slice(-2000)}`);
      const all = this.reports(kind);
      return all.length > count && all.at(-1);
    }, timeout, { what: `report ${count + 1} of kind ${kind}` });
  }

  // The widget's next report of `kind` after it carried out `command`. A
  // live page answers at once; a page that is gone never will.
  async command(command, kind, timeout = 60000) {
    const seen = this.reports(kind).length;
    this.cdn.command(command);
    return this.waitReports(kind, seen, timeout);
  }

  // The page's answer to 'alive': which document is shown (its time
  // origin). A navigation the window refuses late may cut the page's
  // requests short, the one carrying the command included, so it is asked
  // again until it answers.
  async alive(tries = 6) {
    for (let i = 1; ; i++) {
      try {
        return await this.command({ op: 'alive' }, 'alive', 15000);
      } catch (e) {
        if (i >= tries) throw e;
      }
    }
  }

  // Where the web view and the status panel under it sit on screen, from
  // the window's client area as it is now: the window may be docked again
  // after the widget measured the page (once the window manager tells its
  // frame), and the page follows.
  async geometry() {
    const { client } = await frameGeometry(this.desktop, this.win.id);
    const panel = { x: client.x, y: client.y + client.height - PANEL_BAND, width: client.width, height: PANEL_BAND };
    return { client, panel, view: regions(client).view };
  }

  // What is on screen: share of page colour in the lowest quarter of the
  // view (below what the widget shows), and the normal and the error text
  // colour pixels on the panel.
  async look() {
    const { view, panel } = await this.geometry();
    const img = await screenshot(this.desktop);
    const lower = clip(img, { ...view, y: view.y + view.height * 0.75, height: view.height / 4 });
    const band = clip(img, panel);
    return {
      page: img.count(lower, COLOURS.page, 2).match / (lower.width * lower.height),
      text: img.count(band, COLOURS.text, 2).match,
      error: img.count(band, COLOURS.error, 8).match,
    };
  }

  // Screenshots until pred(look) holds; returns the last look either way.
  async lookUntil(pred, timeout = 60000) {
    let last;
    await waitFor(async () => pred(last = await this.look()), timeout, { interval: 250, what: 'the window to look as expected' })
      .catch(() => {});
    return last;
  }

  xdotool(...args) {
    return this.desktop.tool('xdotool', args.map(String), { timeout: 60000 });
  }

  // Puts the pointer at x, y on screen. (`mousemove --sync` would wait for
  // a motion that never comes when the pointer is there already.)
  async pointAt(x, y) {
    x = Math.round(x);
    y = Math.round(y);
    await this.xdotool('mousemove', x, y);
    await waitFor(async () => (await this.xdotool('getmouselocation')).startsWith(`x:${x} y:${y} `),
      60000, { what: `the pointer at ${x},${y}` });
  }

  // Clicks the middle of `rect`, given in web view coordinates.
  async click(rect, button = 1) {
    const { view } = await this.geometry();
    await this.pointAt(view.x + rect.x + rect.width / 2, view.y + rect.y + rect.height / 2);
    await this.xdotool('click', button);
  }

  async focus() {
    await this.xdotool('windowactivate', '--sync', this.win.id);
  }

  async keys(...keys) {
    await this.focus();
    await this.xdotool('key', '--clearmodifiers', ...keys);
  }

  pageBytes() {
    return readFileSync(this.page);
  }

  // Shows `items` (see web.js) and a last web link, clicks each as the user
  // would, and returns what reached `recorder` by the time the last link
  // did: clicks are handled in order, so the others are in by then. The
  // recorder starts empty unless `keep` says to keep what it holds.
  async clickLinks(recorder, items, { keep = false } = {}) {
    const sentinel = { id: 'sentinel', href: 'https://example.org/ultimul', target: '_blank' };
    const { rects } = await this.command({ op: 'links', items: [...items, sentinel] }, 'links');
    if (!keep) recorder.clear();
    for (const item of items) await this.click(rects[item.id]);
    await this.click(rects.sentinel);
    await waitFor(() => recorder.opened().includes(sentinel.href), 60000, { what: 'the last link to be opened' });
    return recorder.opened().filter((uri) => uri !== sentinel.href);
  }

  async close() {
    await closeWithWindowManager(this.desktop, this.win.id);
    const r = await this.app.waitExit(60000);
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr.slice(-2000));
  }
}
