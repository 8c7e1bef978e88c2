// nolva.exe under Wine with the stand-in web view, where the engine leaves
// it with nothing to show: a view whose widget watcher cannot be put in
// place, and a new browser that never comes up after the old one exited.
// From each the panel says what to do, and F5 tries again. A page that
// stops answering runs in Chromium (the stand-in's Chromium mode), its
// widget from the stand-in CDN; runs under tests/support/netns-run.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, waitFor } from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import {
  NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, panelRect, startInChromium, startNolva, wineDesktop,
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
