// A chat widget that does not come alive: a module that does not parse, one
// that never arrives. The panel turns red (at once, or once the bound for the
// widget's start is over), and F5 brings the chat back when the module is
// served again (widget-alive.test.mjs: one that comes alive is left alone).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { MODULE_PATH } from '../support/standin/server.mjs';
import { answer } from '../support/standin/cases.mjs';
import { ask, describeLook, install, launch, lookUntil, press, showsError, showsText, startCdn, windowOf } from './nolva.mjs';

let cdn;
// Every F5 here must reach the CDN, which serves each time what the test
// asks for: a module kept in the engine's cache would hide those answers.
before(async () => { cdn = await startCdn({ moduleCaching: 'no-store' }); });
after(() => cdn?.close());

const moduleLoads = () => cdn.requests.filter((r) => r.method === 'GET' && r.path === MODULE_PATH).length;
const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;

test('a widget that does not start turns the panel red; F5 brings it back', { timeout: 540000 }, async (t) => {
  const desktop = await startDesktop({ display: 122 });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);
  const bottom = (s) => s.panel.bottom;

  cdn.setModuleMode('broken');
  const app = launch(desktop, bin, 'QZE');
  const win = await windowOf(desktop, app);
  const broken = await lookUntil(desktop, win, (s) => showsError(bottom(s)), 120000);
  assert.ok(showsError(bottom(broken)), `a module that does not parse: ${describeLook(broken)}`);

  // Served again, then never answered: the disclaimer while the module is
  // awaited, red once the wait is over.
  const reload = async (mode) => {
    cdn.setModuleMode(mode);
    const asked = moduleLoads();
    await press(desktop, win, 'F5');
    await waitFor(() => moduleLoads() > asked, 60000, { what: 'the page to ask for the module again' });
  };
  await reload('ok');
  await waitFor(() => inits() === 1, 60000, { what: 'the widget to start' });
  await reload('silent');
  const waiting = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(waiting)), `the disclaimer while the module is awaited: ${describeLook(waiting)}`);
  const silent = await lookUntil(desktop, win, (s) => showsError(bottom(s)), 120000);
  assert.ok(showsError(bottom(silent)), `a module that never comes: ${describeLook(silent)}`);

  // Served properly: the disclaimer, a working chat, and no red once the
  // bound is over.
  await reload('ok');
  const reloaded = Date.now();
  const back = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(back)), `the disclaimer again: ${describeLook(back)}`);
  await waitFor(() => inits() === 2, 60000, { what: 'the widget to start again' });
  const init = cdn.reports.filter((r) => r.kind === 'init').at(-1);
  const reply = await ask(desktop, cdn, back.view, init, 'Intrebare dupa F5');
  assert.equal(reply.shown, answer.shown);
  // Until well past the 20 s the page's load allows the widget to start,
  // counted from the page's request for the module, just after its load.
  const until = reloaded + 25000;
  while (Date.now() < until) {
    const look = await lookUntil(desktop, win, () => true);
    assert.ok(showsText(bottom(look)), `the disclaimer stays once the widget runs: ${describeLook(look)}`);
  }
});

test('after an outage at start the chat comes back by itself, and a page that runs is left alone', { timeout: 420000 }, async (t) => {
  const desktop = await startDesktop({ display: 188 });
  t.after(() => desktop.stop());
  t.after(() => cdn.setModuleMode('ok'));
  const { bin } = install(desktop);
  const bottom = (s) => s.panel.bottom;

  cdn.setModuleMode('unavailable');
  const app = launch(desktop, bin, 'QZE');
  const win = await windowOf(desktop, app);
  const down = await lookUntil(desktop, win, (s) => showsError(bottom(s)), 120000);
  assert.ok(showsError(bottom(down)), `red while the CDN refuses: ${describeLook(down)}`);

  // The CDN answers again; nobody presses anything. The first try comes
  // within seconds of the failure.
  const asked = moduleLoads();
  cdn.setModuleMode('ok');
  const started = inits();
  await waitFor(() => inits() > started, 120000, { what: 'the widget to start by itself' });
  const back = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(back)), `the disclaimer again: ${describeLook(back)}`);
  assert.ok(moduleLoads() > asked);

  // Running: no more tries, whatever the time.
  const loads = moduleLoads();
  await new Promise((resolve) => setTimeout(resolve, 15000));
  assert.equal(moduleLoads(), loads, 'a page that runs is not loaded again');
  assert.equal(inits(), started + 1);
});
