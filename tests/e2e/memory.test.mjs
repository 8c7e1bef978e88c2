// A widget that keeps taking memory: its web process is ended at the bound,
// far from the machine's end, and the chat comes back by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { closeWithWindowManager, startDesktop, waitFor } from '../support/desktop.mjs';
import { describeLook, install, launch, lookUntil, showsText, startCdn, webProcessesBelow, windowOf } from './nolva.mjs';

// Far past the program's bound: a web process this large was never going to
// be stopped, and is ended here before it takes the machine.
const RUNAWAY_MB = 3072;

// Resident size in MB; 0 once it ended.
function residentMb(pid) {
  try {
    const match = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

test('a widget that keeps taking memory: its web process is ended at the bound, the chat comes back', { timeout: 420000 }, async (t) => {
  const cdn = await startCdn({ moduleCaching: 'no-store' });
  t.after(() => cdn.close());
  const desktop = await startDesktop({ display: 248 });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);
  const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;

  cdn.setModuleMode('leak');
  const app = launch(desktop, bin, 'QZE');
  const win = await windowOf(desktop, app);
  await waitFor(() => inits() === 1, 120000, { what: 'the leaking widget to start' });
  const [leaking] = webProcessesBelow(app.pid);
  assert.ok(leaking, 'the web process the widget runs in');
  // From now on the CDN serves a widget that behaves.
  cdn.setModuleMode('ok');

  let runaway = false;
  await waitFor(() => {
    if (residentMb(leaking) > RUNAWAY_MB) {
      runaway = true;
      process.kill(leaking, 'SIGKILL');
    }
    return !webProcessesBelow(app.pid).includes(leaking);
  }, 240000, { interval: 250, what: 'the leaking web process to be ended' });
  assert.equal(runaway, false, `the web process grew past ${RUNAWAY_MB} MB without being stopped`);

  await waitFor(() => inits() === 2, 120000, { what: 'the chat to come back by itself' });
  const back = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));
  assert.ok(showsText(back.panel.bottom), `the disclaimer: ${describeLook(back)}`);
  assert.ok(app.running, 'the program runs on');

  // The bound was taken as given: no complaint of GLib's about the settings
  // (the web process says why it was ended; that is all).
  await closeWithWindowManager(desktop, win.id);
  const r = await app.waitExit(60000);
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null });
  assert.doesNotMatch(r.stderr, /CRITICAL|WARNING|\*\* \(/, 'what the program printed');
});
