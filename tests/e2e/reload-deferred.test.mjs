// F5 while a try of the program's is pending (a widget that failed with a
// request of its own held open, which no longer holds the try back): F5's
// load is the one that counts. Nothing of the failed page (its held request
// ending, the try set for it) fires a second load, and the new chat is
// neither covered in red nor declared dead and reloaded.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { HELD_PATH, MODULE_PATH } from '../support/standin/server.mjs';
import { answer } from '../support/standin/cases.mjs';
import { ask, describeLook, install, launch, lookUntil, press, showsError, showsText, startCdn, windowOf } from './nolva.mjs';

let cdn;
// Each load must reach the CDN, which serves what the test asks for then.
before(async () => { cdn = await startCdn({ moduleCaching: 'no-store' }); });
after(() => cdn?.close());

const moduleLoads = () => cdn.requests.filter((r) => r.method === 'GET' && r.path === MODULE_PATH).length;
const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;
const held = () => cdn.requests.find((r) => r.path === HELD_PATH);

test('F5 while a try is pending: one new load, and the chat it brings is left alone', { timeout: 420000 }, async (t) => {
  const desktop = await startDesktop({ display: 241 });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);
  const bottom = (s) => s.panel.bottom;

  cdn.setModuleMode('held');
  const app = launch(desktop, bin, 'QZE');
  const win = await windowOf(desktop, app);
  const failed = await lookUntil(desktop, win, (s) => showsError(bottom(s)), 120000);
  assert.ok(showsError(bottom(failed)), `the failed widget is told in red: ${describeLook(failed)}`);
  await waitFor(() => held(), 60000, { what: 'the failed widget\'s held request' });
  cdn.setModuleMode('ok');
  // Loads so far: the first, and a try if one fell due already.
  const loadsBefore = moduleLoads();
  await press(desktop, win, 'F5');
  await waitFor(() => inits() === 1, 60000, { what: 'F5 to bring a working chat' });
  const back = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(back)), `the disclaimer over the new chat: ${describeLook(back)}`);
  const init = cdn.reports.filter((r) => r.kind === 'init').at(-1);
  const reply = await ask(desktop, cdn, back.view, init, 'Intrebare dupa F5');
  assert.equal(reply.shown, answer.shown);

  // Until well past the 20 s bound for the widget's start: no red over the
  // chat, and no load besides F5's.
  const until = Date.now() + 30000;
  while (Date.now() < until) {
    const look = await lookUntil(desktop, win, () => true);
    assert.ok(showsText(bottom(look)), `the disclaimer stays over the running chat: ${describeLook(look)}`);
    assert.equal(moduleLoads(), loadsBefore + 1, 'no load besides F5\'s');
  }
  assert.equal(inits(), 1, 'the chat was not loaded again');
});
