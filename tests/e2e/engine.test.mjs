// A web engine that never comes up, or cannot start at all: the program waits
// for it with its window still alive, then says so in red on the top panel,
// writes no page and closes normally. Each case has its own desktop and runs
// beside the others, as every one of them sits out the whole wait.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { clientWindows, frameGeometry, startDesktop, waitFor } from '../support/desktop.mjs';
import { tagProgram } from '../support/owner.mjs';
import { webProcesses } from './browser/assistant.mjs';
import {
  NETWORK_PROCESS, WEB_PROCESS, closeAndExit, closeWindow, describeLook, helperScript, install, launch, lookUntil, showsError,
  showsText, slowHelperScript, startCdn, windowOf,
} from './nolva.mjs';

// Starts the program on a fresh desktop with one engine helper swapped out.
async function startBroken(t, display, helper, swap) {
  const desktop = await startDesktop({ display });
  t.after(() => desktop.stop());
  const { bin, page } = install(desktop);
  const app = launch(desktop, bin, 'QZE', { binds: [[swap(desktop), helper]] });
  const win = await windowOf(desktop, app);
  return { desktop, app, win, page };
}

// Longer than the wait for the engine.
const BUSY = 15;
const hang = (desktop) => helperScript(desktop, 'hang');
const exit = (desktop) => helperScript(desktop, 'exit');

// Alive, and not a zombie waiting for its parent to reap it.
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

const broken = [
  { name: 'web process that never answers', display: 92, helper: WEB_PROCESS, swap: hang, waitingFirst: true },
  { name: 'web process that exits at once', display: 93, helper: WEB_PROCESS, swap: exit },
  { name: 'web process that cannot be executed', display: 94, helper: WEB_PROCESS, swap: () => '/dev/null' },
  { name: 'network process that exits at once', display: 95, helper: NETWORK_PROCESS, swap: exit },
];

describe('engine failures', { concurrency: true }, () => {
  for (const { name, display, helper, swap, waitingFirst } of broken) {
    test(`${name}: red notice on the top panel, no page, clean close`, { timeout: 300000 }, async (t) => {
      const { desktop, app, win, page } = await startBroken(t, display, helper, swap);
      if (waitingFirst) {
        const waiting = await lookUntil(desktop, win, (s) => showsText(s.panel.top));
        assert.ok(showsText(waiting.panel.top), `waiting text on top first: ${describeLook(waiting)}`);
      }
      const failed = await lookUntil(desktop, win, (s) => showsError(s.panel.top), 120000);
      assert.ok(showsError(failed.panel.top), `red notice on the top panel: ${describeLook(failed)}`);
      assert.ok(app.running, `still running: ${app.stderr.slice(-2000)}`);
      assert.equal(existsSync(page), false, 'no page file');
      await closeAndExit(desktop, win, app);
      assert.equal(existsSync(page), false, 'no page file');
    });
  }

  test('while waiting for a hung engine the window moves, repaints and closes at once', { timeout: 300000 }, async (t) => {
    const { desktop, app, win, page } = await startBroken(t, 96, WEB_PROCESS, hang);
    const xdotool = (...args) => desktop.tool('xdotool', args.map(String));
    await lookUntil(desktop, win, (s) => showsText(s.panel.top));

    // Mostly off screen, then back to the left: what was outside has
    // to be painted again by the program itself.
    const moved = async (x) => {
      await xdotool('windowmove', '--sync', win.id, x, 0);
      return waitFor(async () => {
        const { frame, client } = await frameGeometry(desktop, win.id);
        return frame.x === x && frame.y === 0 && client;
      }, 60000, { what: `window frame moved to ${x},0` });
    };
    await moved(1100);
    const back = await moved(10);
    const repainted = await lookUntil(desktop, win, (s) => s.client.x === back.x && showsText(s.panel.top));
    assert.equal(repainted.client.x, back.x);
    assert.ok(showsText(repainted.panel.top), `waiting text repainted where it moved: ${describeLook(repainted)}`);

    // Closing while the wait goes on hides the window; the process ends once
    // the wait is over.
    await closeWindow(desktop, win);
    await waitFor(async () => !(await clientWindows(desktop)).some((w) => w.id === win.id), 60000, { what: 'the window to go' });
    const map = await desktop.tool('xwininfo', ['-id', String(win.id)]).catch(() => 'gone');
    assert.ok(app.running, 'hidden while the wait still goes on');
    assert.match(map, /IsUnMapped|gone/);
    const r = await app.waitExit(120000);
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr.slice(-2000));
    assert.equal(existsSync(page), false, 'no page file');
  });
});

// An engine replaced while the program runs (a package upgrade) and its web
// process crashed: the crash recovery checks the new engine first, as WebKit
// would end the whole program if it could not start a web process. One that
// cannot start leaves a red notice; one that works at its start past the
// wait is waited for, and the page comes back.
describe('engine replaced, then a crash', { concurrency: true }, () => {
  let cdn;
  before(async () => { cdn = await startCdn({ onReport: tagProgram }); });
  after(() => cdn?.close());
  const cases = [
    { name: 'a web process that can no longer start: red notice, the program lives on', display: 172, helper: (d) => helperScript(d, 'exit'), back: false },
    { name: 'a web process busy at its start past the wait: the page comes back', display: 173, helper: (d) => slowHelperScript(d, BUSY, { firstOnly: true, busy: true }), back: true },
  ];

  for (const { name, display, helper, back } of cases) {
    test(name, { timeout: 360000 }, async (t) => {
      const desktop = await startDesktop({ display });
      t.after(() => desktop.stop());
      const { bin } = install(desktop);
      const replacement = helper(desktop);
      const app = launch(desktop, bin, 'QZE', { privateMounts: true });
      const win = await windowOf(desktop, app);
      const inits = () => cdn.reports.filter((r) => r.kind === 'init' && r.program === app.pid).length;
      await cdn.waitForReport((r) => r.kind === 'init' && r.program === app.pid, 120000);
      const loaded = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));
      assert.ok(showsText(loaded.panel.bottom), `the disclaimer under the page: ${describeLook(loaded)}`);

      // In the program's own mount namespace only.
      await desktop.tool('nsenter', ['--target', String(app.pid), '--mount', 'mount', '--bind', replacement, WEB_PROCESS]);
      const pids = webProcesses(app.pid);
      assert.ok(pids.length > 0, 'a web process to crash');
      const crashed = Date.now();
      for (const pid of pids) process.kill(pid, 'SIGKILL');

      if (back) {
        await waitFor(() => inits() >= 2, 240000, { what: 'the widget to start again after the crash' });
        const waited = (Date.now() - crashed) / 1000;
        assert.ok(waited > BUSY, `back only after the helper's ${BUSY} s of work (${waited} s)`);
        const shown = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));
        assert.ok(showsText(shown.panel.bottom), `the disclaimer under the page again: ${describeLook(shown)}`);
      } else {
        // A window that went with its program cannot be looked at.
        const failed = await lookUntil(desktop, win, (s) => showsError(s.panel.bottom), 120000).catch((e) => e);
        const ended = app.result && { code: app.result.code, signal: app.result.signal, stderr: app.result.stderr.slice(-500) };
        assert.ok(app.running, `the program lives on: ${JSON.stringify(ended)}`);
        assert.ok(showsError(failed.panel.bottom), `red notice under the page: ${describeLook(failed)}`);
      }
      await closeAndExit(desktop, win, app);
    });
  }
});

// An engine check whose helper keeps working (and has started a process of
// its own that does too) never answers: once the program gives up on it,
// at the start's wait or at the check before a crash's reload, nothing of
// it runs on while the program does.
describe('a check helper that keeps working', { concurrency: true }, () => {
  let cdn;
  before(async () => { cdn = await startCdn({ onReport: tagProgram }); });
  after(() => cdn?.close());
  // Writes down the process it started, then waits for it for ever.
  const spinner = (desktop) => {
    const file = join(desktop.root, 'helper-spin');
    writeFileSync(file, `#!/bin/sh\n(while :; do :; done) &\necho $! > '${join(desktop.root, 'spinner.pid')}'\nwait\n`, { mode: 0o755 });
    return file;
  };
  const spinning = (desktop) => waitFor(() => {
    try {
      return Number(readFileSync(join(desktop.root, 'spinner.pid'), 'utf8').trim());
    } catch {
      return 0;
    }
  }, 120000, { what: 'the helper to start its own process' });
  const cases = [
    { name: 'at the start', display: 249, atStart: true },
    { name: 'at the check before a crash\'s reload', display: 250, atStart: false },
  ];
  for (const { name, display, atStart } of cases) {
    test(`${name}: it ends once the program gives up on it`, { timeout: 360000 }, async (t) => {
      const desktop = await startDesktop({ display });
      t.after(() => desktop.stop());
      const { bin } = install(desktop);
      const helper = spinner(desktop);
      const app = atStart
        ? launch(desktop, bin, 'QZE', { binds: [[helper, WEB_PROCESS]] })
        : launch(desktop, bin, 'QZE', { privateMounts: true });
      const win = await windowOf(desktop, app);
      if (!atStart) {
        await cdn.waitForReport((r) => r.kind === 'init' && r.program === app.pid, 120000);
        await desktop.tool('nsenter', ['--target', String(app.pid), '--mount', 'mount', '--bind', helper, WEB_PROCESS]);
        const pids = webProcesses(app.pid);
        assert.ok(pids.length > 0, 'a web process to crash');
        for (const pid of pids) process.kill(pid, 'SIGKILL');
      }
      const pid = await spinning(desktop);
      const band = (s) => (atStart ? s.panel.top : s.panel.bottom);
      const failed = await lookUntil(desktop, win, (s) => showsError(band(s)), 180000);
      assert.ok(showsError(band(failed)), `red once the program gave up: ${describeLook(failed)}`);
      await waitFor(() => !running(pid), 60000, { what: `the helper's process ${pid} to end` }).catch(() => {});
      assert.equal(running(pid), false, 'the helper\'s own process ended with the check');
      assert.ok(app.running, 'the program lives on');
      await closeAndExit(desktop, win, app);
    });
  }
});
