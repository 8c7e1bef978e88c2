// A chat widget that hangs the page (an endless loop a few seconds after it
// started): once the engine finds its web process not answering (it asks
// when it hands it the user's input), the panel says so in red; F5 (a real
// key press) ends the stuck web process and brings a new chat at once, and
// left alone the program does that by itself after a while.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { answer } from '../support/standin/cases.mjs';
import { ask, describeLook, install, launch, lookUntil, press, showsError, showsText, startCdn, windowOf } from './nolva.mjs';

let cdn;
// Each load must reach the CDN, which serves what the test asks for then.
before(async () => { cdn = await startCdn({ moduleCaching: 'no-store' }); });
after(() => cdn?.close());

const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;
const hangs = () => cdn.reports.filter((r) => r.kind === 'hanging').length;

test('a hung page is told in red, comes back by itself, and F5 brings a new chat at once', { timeout: 600000 }, async (t) => {
  const desktop = await startDesktop({ display: 239 });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);
  const bottom = (s) => s.panel.bottom;

  // The engine asks the web process to answer when it hands it input: the
  // user clicks into the stuck chat until the panel tells them.
  const untilTold = async () => {
    let look;
    await waitFor(async () => {
      look = await lookUntil(desktop, win, () => true);
      if (showsError(bottom(look))) return true;
      const x = Math.round(look.view.x + look.view.width / 2);
      const y = Math.round(look.view.y + look.view.height / 2);
      await desktop.tool('xdotool', ['mousemove', '--sync', String(x), String(y)]);
      await desktop.tool('xdotool', ['click', '1']);
      return false;
    }, 120000, { interval: 1000, what: 'the panel to tell of the hung page' }).catch(() => {});
    return look;
  };

  cdn.setModuleMode('hang');
  const app = launch(desktop, bin, 'QZE');
  const win = await windowOf(desktop, app);
  await waitFor(() => inits() === 1, 120000, { what: 'the widget to start' });
  const hung = await untilTold();
  assert.ok(showsError(bottom(hung)), `a hung page is told in red: ${describeLook(hung)}`);

  // Left alone: a new web process and a new chat, without a key press.
  await waitFor(() => inits() === 2, 180000, { what: 'the widget to start again by itself' });

  // It hangs again, being served the same widget. F5 at once, before the
  // engine found out, and a working widget served: F5 brings it within
  // seconds, not after the program's own bound.
  await waitFor(() => hangs() === 2, 60000, { what: 'the second widget to hang' });
  cdn.setModuleMode('ok');
  await press(desktop, win, 'F5');
  // Well within the program's own bound for a hung page.
  await waitFor(() => inits() === 3, 25000, { what: 'F5 to bring a new chat' });
  const back = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(back)), `the disclaimer over the new chat: ${describeLook(back)}`);
  const init = cdn.reports.filter((r) => r.kind === 'init').at(-1);
  const reply = await ask(desktop, cdn, back.view, init, 'Intrebare dupa blocare');
  assert.equal(reply.shown, answer.shown);
});
