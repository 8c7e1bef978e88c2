// nolva.exe under Wine with the stand-in web view, while it starts: a
// browser process that exits before the page is shown, and a widget watcher
// that is in place only some time after the program asked for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, waitFor } from '../support/desktop.mjs';
import { NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, panelRect, startNolva, wineDesktop } from './nolva.mjs';

const STARTED = 'message nolva:widget-started';

let desktop;
let wine;
const { started } = wineDesktop({ display: 157 }, (d, w) => {
  desktop = d;
  wine = w;
});

async function panelIs(win, colour) {
  const bottom = await panelRect(desktop, win, 'bottom');
  const s = await screenshot(desktop);
  const other = colour === RED ? WAITING : RED;
  return s.count(bottom, colour).match > 50 && s.count(bottom, other).match === 0;
}

async function start(folder, env) {
  const dir = wine.install(folder, [NOLVA_EXE, STANDIN_LOADER]);
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], { env });
  started.push(proc);
  return win;
}

test('a browser process that exits after the empty page, before the page is shown: the chat comes up in a new one', { timeout: 240000 }, async () => {
  const log = new StandinLog(wine);
  const win = await start('Devreme', {
    ...log.env([STARTED, 'mark started']),
    WV2STANDIN_STARTUP: 'browserexit',
  });
  await log.mark('started', 90000);
  const page = log.page;
  assert.equal(log.of('createEnvironment').length, 2);
  assert.equal(log.of('controllerCreated').length, 2);
  assert.equal(log.served(page).length, 1, 'the page, shown in the new view');
  assert.deepEqual([...log.of('navigate'), ...log.of('createController')].filter((e) => e.dead), []);
  await waitFor(() => panelIs(win, WAITING), 20000, { what: 'the disclaimer, no red text' });
});

test('a watcher that is in place late: the page is asked for only after it, in the first view and in a new one', { timeout: 240000 }, async () => {
  const log = new StandinLog(wine);
  await start('Tarziu', {
    ...log.env([STARTED, 'browserexit']),
    WV2STANDIN_SCRIPT_DELAY: '2000',
  });
  await log.until((e) => e.event === 'scenarioDone', 'the browser process exited, a new view made', 90000);
  const page = log.page;
  await waitFor(() => log.loads(page) === 2, 60000, { what: 'the page loading in the new view' });
  // Each view's watcher was ready before the program asked it for the page,
  // and every document of the page runs it.
  const kept = new Set(['script', 'scriptReady', 'navigate', 'processFailed']);
  const steps = log.entries.filter((e) => kept.has(e.event) && e.uri !== 'about:blank')
    .map((e) => (e.event === 'navigate' ? `navigate ${e.uri === page ? 'page' : e.uri}` : e.event));
  assert.deepEqual(steps, [
    'script', 'scriptReady', 'navigate page', 'processFailed', 'script', 'scriptReady', 'navigate page',
  ]);
  const documents = log.of('contentLoading').filter((e) => e.uri === page);
  assert.equal(documents.length, 2);
  assert.deepEqual(documents.map((e) => e.scripts), [1, 1]);
});

// Between the environment and the controller the runtime reports nothing:
// that gap is bounded by the clock, and a controller later than the wait
// finds the error shown.
test('a controller 15 s late: the engine error once the wait is over, the late one closed, nothing asked of it', { timeout: 240000 }, async () => {
  const log = new StandinLog(wine);
  const win = await start('Controller', { ...log.env([STARTED]), WV2STANDIN_CONTROLLER_DELAY: '15000' });
  const top = async () => {
    const s = await screenshot(desktop);
    return s.count(await panelRect(desktop, win, 'top'), RED).match > 50;
  };
  await waitFor(top, 120000, { interval: 250, what: 'the red engine error' });
  await log.until((e) => e.event === 'controllerCreated', 'the late controller', 60000);
  await log.until((e) => e.event === 'close', 'the late controller closed', 30000);
  assert.deepEqual(log.of('navigate'), [], 'nothing asked of it');
});
