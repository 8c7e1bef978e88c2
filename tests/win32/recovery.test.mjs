// nolva.exe under Wine with the stand-in web view, where the engine leaves
// it with nothing to show: a view whose widget watcher cannot be put in
// place, and a new browser that never comes up after the old one exited.
// From each the panel says what to do, and F5 tries again. A page that
// stops answering runs in Chromium (the stand-in's Chromium mode), its
// widget from the stand-in CDN; runs under tests/support/netns-run. And a
// render process that keeps taking memory: bounded, it ends, the page comes
// back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, waitFor } from '../support/desktop.mjs';
import { existsSync, readFileSync } from 'node:fs';
import { startCdn } from '../support/standin/server.mjs';
import {
  MEMORY_PROBE, NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, panelRect, startInChromium, startNolva,
  wineDesktop,
} from './nolva.mjs';

const STARTED = 'message nolva:widget-started';

let desktop;
let wine;
const { started } = wineDesktop({ display: 187 }, (d, w) => {
  desktop = d;
  wine = w;
});
let cdn;
before(async () => { cdn = await startCdn(); });
after(async () => { await cdn?.close(); });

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
  // The page in Chromium, its script running for ever.
  const run = await startInChromium(desktop, wine, wine.install('Blocat', [NOLVA_EXE, STANDIN_LOADER]));
  started.push(run);
  const { log, win } = run;
  await waitFor(() => run.widgetSeen() === 1, 120000, { what: 'the widget seen' })
    .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
  const page = log.page;
  run.bridge.hang();
  await log.until((e) => e.event === 'processFailed' && e.kind === 2, 'ProcessFailed: unresponsive', 60000);
  await pressF5(win);
  await waitFor(() => run.widgetSeen() === 2, 120000, { what: 'the widget seen after F5' })
    .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
  const seen = log.entries.filter((e) => ['navigate', 'reload', 'processFailed', 'rendererExited', 'contentLoading']
    .includes(e.event)).map((e) => JSON.stringify(e)).join('\n');
  assert.equal(log.loads(page), 2, `the page again: ${seen}`);
  assert.equal(log.of('rendererExited').length, 1, `the render process ended: ${seen}`);
  assert.equal(log.of('reload').length + log.of('navigate').filter((e) => e.uri === page).length, 2,
    `one load of the page for F5, none for a crash: ${seen}`);
  await waitFor(() => panelIs(win, 'bottom', WAITING), 60000, { what: 'the disclaimer once the widget started' });
});

// A render process that keeps taking memory, in the sandbox job the
// runtime keeps it in. Chromium's sets UI limits, and Windows then refuses
// the process any other job: the program's watcher ends it past 1 GB. In a
// sandbox job without them the program's own job bounds it. Either way it
// ends, and the page comes back as after a crash.
const MEMORY_CASES = [
  { sandbox: 'with UI limits', folder: 'MemorieUI', env: {}, job: false },
  { sandbox: 'without UI limits', folder: 'Memorie', env: { WV2STANDIN_SANDBOX_UI: '0' }, job: true },
];

for (const c of MEMORY_CASES) {
  test(`a render process that keeps taking memory, its sandbox job ${c.sandbox}: ${c.job ? 'bounded at 1 GB in a job of its own' : 'refused another job, ended past 1 GB'}, and the page comes back as after a crash`, { timeout: 240000 }, async () => {
    const GB = 1024 * 1024 * 1024;
    const JOB_OBJECT_LIMIT_PROCESS_MEMORY = 0x100;
    const STATUS_NO_MEMORY = 0xC0000017;
    const log = new StandinLog(wine);
    const dir = wine.install(c.folder, [NOLVA_EXE, STANDIN_LOADER, MEMORY_PROBE]);
    const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
      env: {
        ...log.env([STARTED, 'mark shown', 'grow', log.hold('reloaded'), STARTED, 'mark back']),
        WV2STANDIN_RENDERER_PROBE: `${dir.windows}\\memory.exe`,
        ...c.env,
      },
    });
    started.push(proc);
    await log.mark('shown', 120000);
    const page = log.page;
    const grower = (await log.until((e) => e.event === 'grow', 'the render process asked to grow')).pid;
    const exited = await log.until((e) => e.event === 'rendererExited', 'the growing render process ended', 120000);
    await waitFor(() => log.loads(page) === 2, 60000, { what: 'the page loading again' });
    log.release('reloaded');
    await log.mark('back', 120000);

    const renderers = log.of('rendererStarted');
    assert.ok(renderers.some((e) => e.pid === grower) && renderers.every((e) => e.sandboxed && e.uiLimits === !c.job),
      `each render process in a sandbox job of its own, ${c.sandbox}: ${JSON.stringify(renderers)}`);
    // What the program asked of kernel32: a limit of 1 GB on what each
    // process commits, nothing else (no end of the processes with the job),
    // for render processes only, each once however often the list changed.
    const limits = log.of('jobLimit');
    assert.ok(limits.length > 0, 'a job limit set');
    for (const limit of limits) {
      assert.deepEqual(limit, { ...limit, flags: JOB_OBJECT_LIMIT_PROCESS_MEMORY, processMemoryLimit: GB });
    }
    const assigned = log.of('jobAssigned');
    assert.ok(assigned.every((e) => e.ok === c.job && e.refused === !c.job && renderers.some((r) => r.pid === e.pid)),
      `render processes only, ${c.job ? 'taken' : 'refused'}: ${JSON.stringify(assigned)}`);
    assert.ok(assigned.some((e) => e.pid === grower), 'the growing render process put in a job');
    assert.equal(new Set(assigned.map((e) => e.pid)).size, assigned.length, `each once: ${JSON.stringify(assigned)}`);
    const memory = `${log.file}.memory`;
    const found = existsSync(memory) ? readFileSync(memory, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
    assert.equal(found.find((e) => e.event === 'job')?.inJob, true, `the render process in a job: ${JSON.stringify(found)}`);
    if (c.job) {
      // Wine neither reports the job's limit back nor enforces it: the probe
      // grew to twice the bound and ended itself. Where Windows enforces it,
      // the allocation past 1 GB fails.
      const failed = found.find((e) => e.event === 'allocationFailed');
      if (failed) assert.ok(failed.committed <= GB, `stopped at the bound: ${failed.committed}`);
    } else {
      // Ended by the program, once it held more than the bound, not by an
      // allocation that failed nor by itself.
      assert.equal(exited.code, STATUS_NO_MEMORY, `ended by the program as out of memory: ${JSON.stringify(found)}`);
      assert.ok(!found.some((e) => e.event === 'allocationFailed'), `no allocation failed: ${JSON.stringify(found)}`);
      const held = Math.max(0, ...found.filter((e) => e.event === 'committed').map((e) => e.committed));
      assert.ok(held >= 0.75 * GB, `not ended well below the bound: ${held}`);
    }
    // Its end was a crash: the page loaded once more, by the program.
    assert.equal(log.loads(page), 2, 'the page again');
    await waitFor(() => panelIs(win, 'bottom', WAITING), 60000, { what: 'the disclaimer once the widget started' });
  });
}
