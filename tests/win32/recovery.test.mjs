// nolva.exe under Wine with the stand-in web view, where the engine leaves
// it with nothing to show: a view whose widget watcher cannot be put in
// place, and a new browser that never comes up after the old one exited.
// From each the panel says what to do, and F5 tries again. And a render
// process that keeps taking memory: bounded, it ends, the page comes back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, waitFor } from '../support/desktop.mjs';
import { existsSync, readFileSync } from 'node:fs';
import { MEMORY_PROBE, NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, panelRect, startNolva, wineDesktop } from './nolva.mjs';

const STARTED = 'message nolva:widget-started';

let desktop;
let wine;
const { started } = wineDesktop({ display: 187 }, (d, w) => {
  desktop = d;
  wine = w;
});

async function panelIs(win, where, colour) {
  const rect = await panelRect(desktop, win, where);
  const s = await screenshot(desktop);
  const other = colour === RED ? WAITING : RED;
  return s.count(rect, colour).match > 50 && s.count(rect, other).match === 0;
}

async function start(folder, env) {
  const dir = wine.install(folder, [NOLVA_EXE, STANDIN_LOADER]);
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], { env });
  started.push(proc);
  return win;
}

// F5 as the user presses it, on the program's window.
async function pressF5(win) {
  await desktop.tool('xdotool', ['windowactivate', '--sync', String(win.id)]);
  await desktop.tool('xdotool', ['key', 'F5']);
}

test('a view whose watcher cannot be put in place has failed to start: the engine error, the page never asked for', { timeout: 240000 }, async () => {
  const log = new StandinLog(wine);
  const win = await start('FaraPaznic', { ...log.env([]), WV2STANDIN_FAIL: 'script' });
  await log.until((e) => e.event === 'scriptFailed', 'the watcher\'s registration failed', 120000);
  await waitFor(() => panelIs(win, 'top', RED), 120000, { interval: 250, what: 'the red engine error' });
  assert.deepEqual(log.of('navigate').filter((e) => e.uri !== 'about:blank'), [], 'the page never asked for');
  assert.deepEqual(log.of('served'), []);
});

test('a new browser that never comes up after the old one exited: the red notice, and F5 starts another with the page', { timeout: 300000 }, async () => {
  const log = new StandinLog(wine);
  const win = await start('Nou', {
    ...log.env([STARTED, 'mark shown', 'browserexit', STARTED, 'mark back']),
    WV2STANDIN_ENVIRONMENT_NEVER: '2',
  });
  await log.mark('shown', 120000);
  const page = log.page;
  await log.until((e) => e.event === 'environmentNever', 'a second environment asked for', 60000);
  await waitFor(() => panelIs(win, 'bottom', RED), 120000, { interval: 250, what: 'the red notice for a browser that never came up' });
  await pressF5(win);
  await log.mark('back', 120000);
  assert.equal(log.of('createEnvironment').length, 3);
  await waitFor(() => log.loads(page) === 2, 60000, { what: 'the page loading in the third browser' });
  await waitFor(() => panelIs(win, 'bottom', WAITING), 60000, { what: 'the disclaimer once the widget started' });
});

test('a page that stops answering: F5 ends its render process and loads the page again, no crash counted', { timeout: 240000 }, async () => {
  const log = new StandinLog(wine);
  const win = await start('Blocat', log.env([STARTED, 'unresponsive', 'wait 1000', 'mark hung', 'key 116', STARTED, 'mark back']));
  await log.mark('back', 120000);
  const page = log.page;
  assert.equal(log.loads(page), 2, 'the page again');
  assert.equal(log.of('rendererExited').length, 1, 'the render process ended');
  assert.equal(log.of('reload').length + log.of('navigate').filter((e) => e.uri === page).length, 2,
    'one load of the page for F5, none for a crash');
  await waitFor(() => panelIs(win, 'bottom', WAITING), 60000, { what: 'the disclaimer once the widget started' });
});

test('a render process that keeps taking memory: bounded at 1 GB in a job of its own, it ends, and the page comes back as after a crash', { timeout: 240000 }, async () => {
  const GB = 1024 * 1024 * 1024;
  const JOB_OBJECT_LIMIT_PROCESS_MEMORY = 0x100;
  const log = new StandinLog(wine);
  const dir = wine.install('Memorie', [NOLVA_EXE, STANDIN_LOADER, MEMORY_PROBE]);
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
    env: {
      ...log.env([STARTED, 'mark shown', 'grow', log.hold('reloaded'), STARTED, 'mark back']),
      WV2STANDIN_RENDERER_PROBE: `${dir.windows}\\memory.exe`,
    },
  });
  started.push(proc);
  await log.mark('shown', 120000);
  const page = log.page;
  const grower = (await log.until((e) => e.event === 'grow', 'the render process asked to grow')).pid;
  await log.until((e) => e.event === 'rendererExited', 'the growing render process ended', 60000);
  await waitFor(() => log.loads(page) === 2, 60000, { what: 'the page loading again' });
  log.release('reloaded');
  await log.mark('back', 120000);

  const renderers = log.of('rendererStarted').map((e) => e.pid);
  assert.ok(renderers.includes(grower) && log.of('rendererStarted').every((e) => e.sandboxed), 'each render process in a sandbox job of its own');
  // What the program asked of kernel32: a limit of 1 GB on what each
  // process commits, nothing else (no end of the processes with the job),
  // for render processes only, the growing one among them.
  const limits = log.of('jobLimit');
  assert.ok(limits.length > 0, 'a job limit set');
  for (const limit of limits) {
    assert.deepEqual(limit, { ...limit, flags: JOB_OBJECT_LIMIT_PROCESS_MEMORY, processMemoryLimit: GB });
  }
  const assigned = log.of('jobAssigned');
  assert.ok(assigned.every((e) => e.ok && renderers.includes(e.pid)), `render processes only: ${JSON.stringify(assigned)}`);
  assert.ok(assigned.some((e) => e.pid === grower), 'the growing render process bounded');
  assert.equal(new Set(assigned.map((e) => e.pid)).size, assigned.length, `each once, however often the list changed: ${JSON.stringify(assigned)}`);
  // The render process found itself in the program's job, nested in its
  // sandbox's. Wine neither reports the limit back nor enforces it: where it
  // does, the allocation past 1 GB fails.
  const memory = `${log.file}.memory`;
  const found = existsSync(memory) ? readFileSync(memory, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  assert.equal(found.find((e) => e.event === 'job')?.inJob, true, `the render process in a job: ${JSON.stringify(found)}`);
  const failed = found.find((e) => e.event === 'allocationFailed');
  if (failed) assert.ok(failed.committed <= GB, `stopped at the bound: ${failed.committed}`);
  // Its end was a crash: the page loaded once more, by the program.
  assert.equal(log.loads(page), 2, 'the page again');
  await waitFor(() => panelIs(win, 'bottom', WAITING), 60000, { what: 'the disclaimer once the widget started' });
});
