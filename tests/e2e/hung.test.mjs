// A chat widget that hangs the page (an endless loop a few seconds after it
// started): once the engine finds its web process not answering (it asks
// when it hands it the user's input), the panel says so in red; F5 (a real
// key press) ends the stuck web process and brings a new chat at once, and
// left alone the program does that by itself after a while. A page that
// freezes while nobody touches the window (an endless loop, its thread held
// by a request never answered, its web process stopped) is found all the
// same; a page busy for a few seconds is not hung.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startDesktop, waitFor } from '../support/desktop.mjs';
import { answer } from '../support/standin/cases.mjs';
import {
  ask, describeLook, install, launch, lookUntil, press, showsError, showsText, startCdn, webProcessesBelow, windowOf,
} from './nolva.mjs';

let cdn;
// Each load must reach the CDN, which serves what the test asks for then.
before(async () => { cdn = await startCdn({ moduleCaching: 'no-store', control: true }); });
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

// Nobody touches the window from the program's start until each frozen page
// was told in red, so only the program's own look at the page can find it.
test('a page frozen while nobody touches the window is told in red and comes back by itself; one busy for 3 s is not', { timeout: 600000 }, async (t) => {
  const desktop = await startDesktop({ display: 236 });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);
  const bottom = (s) => s.panel.bottom;
  const stopped = [];
  t.after(() => { for (const pid of stopped) try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ } });

  // The stand-in's reports of the tests before count not.
  const before = inits();
  const started = () => inits() - before;
  cdn.setModuleMode('ok');
  const app = launch(desktop, bin, 'QZE');
  // A failure says whether the program had ended, and how.
  const ended = (e) => {
    if (app.result) e.message += `\n(the program had ended: code ${app.result.code}, signal ${app.result.signal}; its last output: ${app.result.stderr.slice(-3000)})`;
    throw e;
  };
  await frozenCases(desktop, app, bottom, stopped, started).catch(ended);
});

async function frozenCases(desktop, app, bottom, stopped, started) {
  const win = await windowOf(desktop, app);
  await waitFor(() => started() === 1, 120000, { what: 'the widget to start' });
  const running = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(running)), `the disclaimer over the chat: ${describeLook(running)}`);
  // The program's bound: a suspect page found within two looks of 2 s, 3 s
  // for its answer, 5 s before the notice; generous on a busy machine.
  const told = async (what) => {
    const look = await lookUntil(desktop, win, (s) => showsError(bottom(s)), 90000);
    assert.ok(showsError(bottom(look)), `${what} is told in red, untouched: ${describeLook(look)}`);
  };

  // Busy for 3 s once, then fine: long enough to be asked, and it answers.
  const busyFrom = hangs();
  cdn.command({ op: 'hang', ms: 3000 });
  await waitFor(() => hangs() > busyFrom, 60000, { what: 'the widget to be busy' });
  const start = Date.now();
  let red = null;
  while (Date.now() - start < 20000) {
    const look = await lookUntil(desktop, win, () => true);
    if (showsError(bottom(look))) { red = look; break; }
    await sleep(500);
  }
  assert.equal(red, null, `a page busy for 3 s gets no notice: ${red && describeLook(red)}`);
  assert.equal(started(), 1, 'nor a new chat');

  // Its thread held by a request that is never answered (idle, not busy):
  // told; F5 then brings a new chat at once.
  cdn.command({ op: 'freeze', after: 1000 });
  await told('a page whose thread is held');
  await press(desktop, win, 'F5');
  await waitFor(() => started() === 2, 60000, { what: 'F5 to bring a new chat' });
  await lookUntil(desktop, win, (s) => showsText(bottom(s)));

  // Its web process stopped: told, and a new chat by itself, whose widget
  // loops for ever a few seconds after it started.
  cdn.setModuleMode('hang');
  const web = webProcessesBelow(app.pid);
  assert.ok(web.length > 0, 'a web process to stop');
  for (const pid of web) { process.kill(pid, 'SIGSTOP'); stopped.push(pid); }
  await told('a stopped web process');
  await waitFor(() => started() === 3, 120000, { what: 'the chat to start again by itself' });

  // The endless loop: told, and the fixed widget by itself.
  const loopsFrom = hangs();
  await waitFor(() => hangs() > loopsFrom, 60000, { what: 'the widget to loop' });
  cdn.setModuleMode('ok');
  await told('a page in an endless loop');
  await waitFor(() => started() === 4, 120000, { what: 'the fixed widget to start by itself' });
  const back = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
  assert.ok(showsText(bottom(back)), `the disclaimer over the new chat: ${describeLook(back)}`);
}
