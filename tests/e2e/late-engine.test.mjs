// A web engine that does nothing for longer than the program waits for it:
// the red error stays on the top panel, no web view ever covers the window,
// F5 changes nothing. One that keeps working while it starts (an overloaded
// machine) is waited for past that, up to a bound. Whether the engine's helper
// is slow at the program's own check of it, or only when the web view,
// created by then, starts it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop } from '../support/desktop.mjs';
import { tagProgram } from '../support/owner.mjs';
import {
  COLOURS, WEB_PROCESS, describeLook, install, launch, lookUntil, press, showsError, showsText, slowHelperScript,
  startCdn, windowOf,
} from './nolva.mjs';

// Well past the wait, also after other helpers worked for a few seconds.
const SLOW = 25;
const BUSY = 15;
const cases = [
  { name: 'a helper slow at every start', display: 123, afterFirst: false },
  { name: 'a helper slow once the web view starts it', display: 124, afterFirst: true },
];
const busyCases = [
  { name: 'a helper busy at every start', display: 126, afterFirst: false },
  { name: 'a helper busy once the web view starts it', display: 127, afterFirst: true },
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
      const shown = Date.now();
      const failed = await lookUntil(desktop, win, (s) => showsError(s.panel.top), 120000);
      assert.ok(showsError(failed.panel.top), `red error on the top panel: ${describeLook(failed)}`);
      // Until well after the helper came up (a web view would be drawn by then).
      await watch(desktop, win, Math.max(0, SLOW + 10 - (Date.now() - shown) / 1000), 'after the wait');
      await press(desktop, win, 'F5');
      await watch(desktop, win, 5, 'after F5');
      assert.ok(app.running, app.stderr.slice(-2000));
    });
  }
});

describe('an engine working past the wait', { concurrency: true }, () => {
  let cdn;
  before(async () => { cdn = await startCdn({ onReport: tagProgram }); });
  after(() => cdn?.close());

  for (const { name, display, afterFirst } of busyCases) {
    test(`${name}: the chat comes up after it`, { timeout: 300000 }, async (t) => {
      const desktop = await startDesktop({ display });
      t.after(() => desktop.stop());
      const { bin } = install(desktop);
      const slow = slowHelperScript(desktop, BUSY, { afterFirst, busy: true });
      const launched = Date.now();
      const app = launch(desktop, bin, 'QZE', { binds: [[slow, WEB_PROCESS]] });
      const win = await windowOf(desktop, app);
      await cdn.waitForReport((r) => r.kind === 'init' && r.program === app.pid, 240000).catch(async (e) => {
        const s = await lookUntil(desktop, win, () => true);
        assert.fail(`waited for the widget's start: ${e.message}; the window: ${describeLook(s)}`);
      });
      const waited = (Date.now() - launched) / 1000;
      assert.ok(waited > BUSY, `up only after the helper's ${BUSY} s of work (${waited} s): the wait outlasted its 10 s`);
      const seen = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));
      assert.ok(showsText(seen.panel.bottom), `the disclaimer under the chat: ${describeLook(seen)}`);
      assert.ok(app.running, app.stderr.slice(-2000));
    });
  }
});
