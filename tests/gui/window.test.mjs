// The window on a real desktop: docked to the right edge of the work area
// whatever side a panel takes, its identity, its look, and closing it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  clientWindows, closeWithWindowManager, findWindow, frameExtents, frameGeometry, screenshot,
  startDesktop, startDock, waitFor, workArea,
} from '../support/desktop.mjs';

const NOLVA = process.env.NOLVA_BIN ?? fileURLToPath(new URL('../../build/nolva', import.meta.url));
const SCREEN = { width: 1280, height: 800 };
const DOCK = 48;
const CLIENT_WIDTH = 914;
const WINDOW_COLOUR = '#46464D';
const TEXT_COLOUR = '#76FEBD';
const ERROR_COLOUR = '#FF0000';
const BORDER = 5;
const PANEL_HEIGHT = 49;
const WEB_PROCESS = join(execFileSync('pkg-config', ['--variable=libdir', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim(),
  'webkit2gtk-4.1', 'WebKitWebProcess');

// What each panel leaves of the screen; checked first so a dock that did not
// take effect cannot make every side look alike.
const { width: W, height: H } = SCREEN;
const sides = {
  bottom: { x: 0, y: 0, width: W, height: H - DOCK },
  left: { x: DOCK, y: 0, width: W - DOCK, height: H },
  top: { x: 0, y: DOCK, width: W, height: H - DOCK },
  right: { x: 0, y: 0, width: W - DOCK, height: H },
};

// Frame against the work area's right edge, top to bottom; client inside it.
// A work area narrower than the window gets a window just as wide as it.
function placement(wa, ext) {
  const width = Math.min(CLIENT_WIDTH + ext.left + ext.right, wa.width);
  const frame = { x: wa.x + wa.width - width, y: wa.y, width, height: wa.height };
  const client = {
    x: frame.x + ext.left,
    y: frame.y + ext.top,
    width: width - ext.left - ext.right,
    height: wa.height - ext.top - ext.bottom,
  };
  return { frame, client };
}

// Colour census of the client area: the inner border and a panel-high band at
// the top and at the bottom.
function look(img, c) {
  const tolerance = 2;
  const frac = (rects, colour) => {
    let match = 0;
    let total = 0;
    for (const r of rects) {
      const n = img.count(r, colour, tolerance);
      match += n.match;
      total += n.total;
    }
    return match / total;
  };
  const band = (y) => ({ x: c.x + BORDER, y, width: c.width - 2 * BORDER, height: PANEL_HEIGHT });
  const panel = (r) => ({
    window: frac([r], WINDOW_COLOUR),
    text: img.count(r, TEXT_COLOUR, tolerance).match,
    error: img.count(r, ERROR_COLOUR, tolerance).match,
  });
  return {
    border: frac([
      { x: c.x, y: c.y, width: c.width, height: BORDER },
      { x: c.x, y: c.y + c.height - BORDER, width: c.width, height: BORDER },
      { x: c.x, y: c.y, width: BORDER, height: c.height },
      { x: c.x + c.width - BORDER, y: c.y, width: BORDER, height: c.height },
    ], WINDOW_COLOUR),
    top: panel(band(c.y + BORDER)),
    bottom: panel(band(c.y + c.height - BORDER - PANEL_HEIGHT)),
  };
}

// A panel band on the window colour carrying some text in the panel colour
// (or, with `colour` 'error', in red).
const showsPanel = (p, colour = 'text') => p.window > 0.8 && p[colour] >= 20;

// Starts the program offline and waits until its frame sits where it belongs.
async function startDocked(desktop, opts = {}) {
  const wa = await workArea(desktop);
  const app = desktop.run(NOLVA, ['AUTO', 'QZE'], { offline: true, ...opts });
  const win = await findWindow(desktop, { pid: app.pid }, 120000);
  // The window may appear first and move once the frame is known.
  const ext = await waitFor(() => frameExtents(desktop, win.id), 60000, { what: 'frame extents' });
  const want = placement(wa, ext);
  let got;
  await waitFor(async () => {
    got = await frameGeometry(desktop, win.id);
    return JSON.stringify([got.frame, got.client]) === JSON.stringify([want.frame, want.client]);
  }, 60000, { what: 'docked geometry' }).catch(() => {});
  return { app, win, want, got };
}

// Screenshots until the panel shows up on the given side (or time runs out).
async function lookWithPanel(desktop, client, where, timeout, colour = 'text') {
  let last;
  await waitFor(async () => {
    last = look(await screenshot(desktop), client);
    return showsPanel(last[where], colour);
  }, timeout, { interval: 200, what: `panel at the ${where}` }).catch((e) => {
    if (!last) throw e; // not a single screenshot
  });
  return last;
}

// Each on a desktop of its own, a few side by side.
describe('docking', { concurrency: 3 }, () => {
  for (const side of Object.keys(sides)) {
    test(`docked right of the work area with a ${side} panel`, { timeout: 300000 }, async (t) => {
      const desktop = await startDesktop({ display: 81, ...SCREEN });
      t.after(() => desktop.stop());
      await startDock(desktop, side, DOCK);
      assert.deepEqual(await workArea(desktop), sides[side], 'work area left by the dock');

      const { app, win, want, got } = await startDocked(desktop);
      assert.deepEqual({ frame: got.frame, client: got.client }, want);
      assert.deepEqual(got.fromExtents, want.frame, 'frame from _NET_FRAME_EXTENTS');

      assert.equal(win.name, 'Eu sunt Nolva!');
      assert.equal(win.wmClass.class, 'Nolva');
      assert.deepEqual((await clientWindows(desktop)).filter((w) => w.pid === app.pid).map((w) => w.id), [win.id]);

      // Once the page is up the panel sits at the bottom; offline, the chat
      // widget cannot load, and the panel says so in red. The border keeps the
      // window colour throughout.
      const shown = await lookWithPanel(desktop, want.client, 'bottom', 90000, 'error');
      assert.ok(shown.border > 0.99, `inner border in ${WINDOW_COLOUR}: ${JSON.stringify(shown)}`);
      assert.ok(showsPanel(shown.bottom, 'error'), `bottom panel with ${ERROR_COLOUR} text: ${JSON.stringify(shown)}`);

      // The panel moving and the page loading leave the window where it was.
      const later = await frameGeometry(desktop, win.id);
      assert.deepEqual({ frame: later.frame, client: later.client }, want, 'geometry once the page is up');

      await closeWithWindowManager(desktop, win.id);
      const r = await app.waitExit(60000);
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr);
    });
  }

  // On a screen narrower than the window, all of the window stays on it.
  for (const side of [null, 'right']) {
    test(`an 800x600 screen${side ? ` with a ${side} panel` : ''} gets a window as wide as its work area`, { timeout: 300000 }, async (t) => {
      const desktop = await startDesktop({ display: 82, width: 800, height: 600 });
      t.after(() => desktop.stop());
      if (side) await startDock(desktop, side, DOCK);
      const wa = await workArea(desktop);
      assert.equal(wa.width, side ? 800 - DOCK : 800);

      const { app, win, want, got } = await startDocked(desktop);
      assert.deepEqual({ frame: got.frame, client: got.client }, want);
      assert.deepEqual(got.fromExtents, want.frame, 'frame from _NET_FRAME_EXTENTS');
      assert.ok(want.frame.x === wa.x && want.frame.width === wa.width);

      // The whole bottom panel, with its message, is on screen.
      const shown = await lookWithPanel(desktop, want.client, 'bottom', 90000, 'error');
      assert.ok(showsPanel(shown.bottom, 'error'), `bottom panel with ${ERROR_COLOUR} text: ${JSON.stringify(shown)}`);
      await closeWithWindowManager(desktop, win.id);
      const r = await app.waitExit(60000);
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr);
    });
  }
});

// With a web engine that never answers, the window stays in its first state:
// the status panel on top with the waiting text.
test('waiting look: status panel on top while the engine starts', { timeout: 300000 }, async (t) => {
  const desktop = await startDesktop({ display: 81, ...SCREEN });
  t.after(() => desktop.stop());
  await startDock(desktop, 'bottom', DOCK);
  const hang = join(desktop.root, 'hung-web-process');
  writeFileSync(hang, '#!/bin/sh\nexec sleep 1000\n', { mode: 0o755 });

  const { want, got } = await startDocked(desktop, { binds: [[hang, WEB_PROCESS]] });
  assert.deepEqual({ frame: got.frame, client: got.client }, want);
  const early = await lookWithPanel(desktop, want.client, 'top', 60000);
  assert.ok(early.border > 0.99, `inner border in ${WINDOW_COLOUR}: ${JSON.stringify(early)}`);
  assert.ok(showsPanel(early.top), `top panel with ${TEXT_COLOUR} text: ${JSON.stringify(early)}`);
});
