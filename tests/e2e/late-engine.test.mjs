// A web engine that comes up only after the wait is over: the red error stays
// on the top panel, no web view ever covers the window, F5 changes nothing.
// Whether the engine's helper is slow at the program's own check of it, or
// only when the web view, created by then, starts it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop } from '../support/desktop.mjs';
import {
  COLOURS, WEB_PROCESS, describeLook, install, launch, lookUntil, press, showsError, slowHelperScript, windowOf,
} from './nolva.mjs';

const SLOW = 13;
const cases = [
  { name: 'a helper slow at every start', display: 123, afterFirst: false },
  { name: 'a helper slow once the web view starts it', display: 124, afterFirst: true },
];

// Share of the window's own colour between the top panel and the bottom.
function windowShare(s) {
  const below = { ...s.view, y: s.top.y + s.top.height };
  return s.img.count(below, COLOURS.window, 2).match / (below.width * below.height);
}

async function watch(desktop, win, seconds, what) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const s = await lookUntil(desktop, win, () => true);
    assert.ok(showsError(s.panel.top) && windowShare(s) > 0.98, `${what}: ${describeLook(s)} share ${windowShare(s)}`);
  }
}

describe('an engine later than the wait', { concurrency: true }, () => {
  for (const { name, display, afterFirst } of cases) {
    test(`${name}: the error stays, nothing covers it, F5 does nothing`, { timeout: 300000 }, async (t) => {
      const desktop = await startDesktop({ display });
      t.after(() => desktop.stop());
      const { bin } = install(desktop);
      const slow = slowHelperScript(desktop, SLOW, { afterFirst });
      const app = launch(desktop, bin, 'QZE', { binds: [[slow, WEB_PROCESS]] });
      const win = await windowOf(desktop, app);
      const failed = await lookUntil(desktop, win, (s) => showsError(s.panel.top), 120000);
      assert.ok(showsError(failed.panel.top), `red error on the top panel: ${describeLook(failed)}`);
      // Until well after the helper came up (a web view would be drawn by then).
      await watch(desktop, win, SLOW + 15, 'after the wait');
      await press(desktop, win, 'F5');
      await watch(desktop, win, 5, 'after F5');
      assert.ok(app.running, app.stderr.slice(-2000));
    });
  }
});
