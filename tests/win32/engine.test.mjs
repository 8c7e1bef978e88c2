// nolva.exe under Wine with no web view: docked with the waiting text, then
// the red engine error once the wait is over, and nothing written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { clientWindows, closeWithWindowManager, frameGeometry, screenshot, sleep, waitFor } from '../support/desktop.mjs';
import {
  NOLVA_EXE, REAL_LOADER, RED, TITLE, WAITING, WORKAREA_PROBE, assertExitedCleanly, panelRect, startNolva, wineDesktop,
} from './nolva.mjs';

let desktop;
let wine;
wineDesktop({ display: 141 }, (d, w) => {
  desktop = d;
  wine = w;
});

// What Wine reports of the work area and of the window, read inside the prefix.
async function reported(caption) {
  const probe = wine.install('probe', [WORKAREA_PROBE]);
  const r = await wine.exec(`${probe.windows}\\workarea.exe`, caption ? [caption] : []);
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const cases = [
  { name: 'no WebView2Loader.dll beside it', files: [NOLVA_EXE] },
  // The SDK's loader finds no WebView2 runtime under Wine.
  { name: 'the real WebView2Loader.dll but no runtime', files: [NOLVA_EXE, REAL_LOADER], screenshot: true },
];

for (const c of cases) {
  test(c.name, { timeout: 400000 }, async (t) => {
    const dir = wine.install(`Gazda-${cases.indexOf(c)}`, c.files);
    const { proc, win } = await startNolva(desktop, wine, dir);
    // A test that failed half-way must not leave its window to the next one.
    t.after(() => proc.stop());

    // The waiting text, and no error yet: looked at first, as it lasts only
    // as long as the program's wait for the engine. The window may be listed
    // before Wine has painted it, or placed it.
    let top;
    const look = async () => {
      top = await panelRect(desktop, win, 'top');
      return screenshot(desktop);
    };
    await waitFor(async () => {
      const s = await look();
      return s.count(top, WAITING).match > 50 || s.count(top, RED).match > 0;
    }, 60000, { interval: 250, what: 'the top panel painted' });
    for (let i = 0; i < 2; i++) {
      const shot = await look();
      assert.ok(shot.count(top, WAITING).match > 50, 'waiting text in the top panel');
      assert.equal(shot.count(top, RED).match, 0, 'no error before the wait is over');
      if (i === 0) await sleep(1500);
    }

    // Docked: the visible frame spans the work area Wine reports from top to
    // bottom against its right edge; Wine shows the client area where
    // Windows has it. Wine under openbox maps any window placed at the top
    // one pixel higher (a bare Win32 window placed there lands the same).
    const seen = await reported(TITLE);
    const [ax, ay, aw, ah] = seen.workArea;
    const [fx, fy, fw, fh] = seen.dwmFrame ?? seen.window;
    assert.equal(fx + fw, ax + aw, `right edge: ${JSON.stringify(seen)}`);
    assert.equal(fh, ah, `height: ${JSON.stringify(seen)}`);
    assert.ok(fy === ay || fy === ay - 1, `top: ${JSON.stringify(seen)}`);
    const { client } = await frameGeometry(desktop, win.id);
    assert.deepEqual([client.x, client.y, client.width, client.height], seen.client);
    assert.equal(client.width, 914);
    assert.ok(proc.running);

    // Then the red error, in the panel still on top.
    const shot = await waitFor(async () => {
      const s = await look();
      return s.count(top, RED).match > 50 && s;
    }, 120000, { interval: 250, what: 'the red engine error' });
    assert.equal(shot.count(top, WAITING).match, 0);
    if (c.screenshot && process.env.NOLVA_SCREENSHOT) {
      mkdirSync(dirname(process.env.NOLVA_SCREENSHOT), { recursive: true });
      await screenshot(desktop, process.env.NOLVA_SCREENSHOT);
    }

    // Nothing written beside the program; no other window (no crash report).
    assert.deepEqual(readdirSync(dir.unix).sort(), c.files.map((f) => f.split('/').pop()).sort());
    assert.deepEqual((await clientWindows(desktop)).map((w) => w.name), [TITLE]);

    await closeWithWindowManager(desktop, win.id);
    assertExitedCleanly(await proc.waitExit(60000), 'closed');
  });
}
