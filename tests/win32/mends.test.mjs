// nolva.exe under Wine with the stand-in web view, on a narrow screen: the
// frame capped at the work area, the widget-start check and its red notice,
// the page's permission questions, downloads, and a close while a question
// is open. The widget's start runs in Chromium (the stand-in's Chromium
// mode), its module from the stand-in CDN; runs under tests/support/netns-run.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  clientWindows, findWindow, frameGeometry, screenshot, sleep, waitFor,
} from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import {
  CLOSE_PROBE, NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, TITLE, WAITING, WORKAREA_PROBE, assertExitedCleanly,
  installRecorder, panelRect, startInChromium, startNolva, wineDesktop,
} from './nolva.mjs';

const SCREEN = { width: 800, height: 600 };
const QUESTION = 'Nolva: cerere de permisiune';

let desktop;
let wine;
let opened; // what the system was asked to open
let probes;
const { started } = wineDesktop({ display: 161, ...SCREEN }, async (d, w) => {
  desktop = d;
  wine = w;
  opened = await installRecorder(w);
  probes = w.install('probe', [WORKAREA_PROBE, CLOSE_PROBE]);
});
let cdn;
before(async () => { cdn = await startCdn({ control: true }); });
after(async () => { await cdn?.close(); });

// F5 as the user presses it, on the program's window.
async function pressF5(win) {
  await desktop.tool('xdotool', ['windowactivate', '--sync', String(win.id)]);
  await desktop.tool('xdotool', ['key', 'F5']);
}

async function panelShows(win, colour) {
  const bottom = await panelRect(desktop, win, 'bottom');
  const s = await screenshot(desktop);
  const red = s.count(bottom, RED).match > 50;
  const green = s.count(bottom, WAITING).match > 50;
  return colour === RED ? red && !green : green && !red;
}

test('on a narrow screen the frame stays on it; the red notice when the widget fails or never starts, the disclaimer once it starts', { timeout: 480000 }, async () => {
  // The page in Chromium; its widget's module as the CDN serves it, first
  // never answered at all. Each F5 asks the CDN again.
  cdn.setModuleCaching('no-store');
  cdn.setModuleMode('silent');
  const run = await startInChromium(desktop, wine, wine.install('Gazda', [NOLVA_EXE, STANDIN_LOADER]));
  started.push(run);
  const { log, win } = run;
  await log.until((e) => e.event === 'contentLoading' && e.uri.startsWith('file:'), 'the page loading', 120000)
    .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
  const loaded = Date.now();
  const uri = log.page;
  // Read while the widget's bound runs out, which the test sits out anyway.
  const probed = wine.exec(`${probes.windows}\\workarea.exe`, [TITLE]);
  probed.catch(() => {}); // awaited below

  // A widget that never starts: the disclaimer for a while, the red notice
  // once the bound of 20 s is over.
  await sleep(Math.max(0, loaded + 15000 - Date.now()));
  assert.ok(await panelShows(win, WAITING), 'the disclaimer 15 s after the load');
  await waitFor(() => panelShows(win, RED), 120000, { interval: 250, what: 'the red notice once the 20 s are over' });

  // Docked against the right edge of what Wine reports as the work area
  // (the whole screen here), no wider than it, and on the screen.
  const r = await probed;
  assert.equal(r.code, 0, r.stderr);
  const seen = JSON.parse(r.stdout);
  const [ax, ay, aw, ah] = seen.workArea;
  const [fx, , fw, fh] = seen.dwmFrame ?? seen.window;
  assert.deepEqual([ax, ay, aw, ah], [0, 0, SCREEN.width, SCREEN.height]);
  assert.equal(fx + fw, ax + aw, `right edge: ${JSON.stringify(seen)}`);
  assert.ok(fx >= ax, `left edge on the work area: ${JSON.stringify(seen)}`);
  assert.equal(fh, ah, `height: ${JSON.stringify(seen)}`);
  // The window manager's frame around it is on the screen too; Wine shows
  // the client area where it says it is.
  const { client, frame } = await frameGeometry(desktop, win.id);
  assert.ok(frame.x >= 0 && frame.x + frame.width <= SCREEN.width, `frame on screen: ${JSON.stringify(frame)}`);
  assert.deepEqual([client.x, client.y, client.width, client.height], seen.client);

  // F5, and the widget starts: the disclaimer again.
  cdn.setModuleMode('ok');
  await pressF5(win);
  await waitFor(() => run.widgetSeen() === 1, 120000, { what: 'the widget seen after F5' })
    .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
  await waitFor(() => panelShows(win, WAITING), 60000, { what: 'the disclaimer after F5' });

  // F5, and the page's module fails: the red notice, well before the
  // bound; F5 and a start bring the disclaimer back.
  cdn.setModuleMode('throws');
  await pressF5(win);
  await log.until((e) => e.event === 'message' && e.chromium && e.text === 'nolva:widget-failed',
    'the watcher reporting the failed module', 120000);
  await waitFor(() => panelShows(win, RED), 60000, { what: 'the red notice for a failed module' });
  cdn.setModuleMode('ok');
  await pressF5(win);
  await waitFor(() => run.widgetSeen() === 2, 120000, { what: 'the widget seen after the second F5' });
  await waitFor(() => panelShows(win, WAITING), 60000, { what: 'the disclaimer after the second F5' });

  assert.equal(log.loads(uri), 4, 'the page loaded four times');
});

test('permission questions in Romanian, default no, remembered, never kept in the browser profile; no downloads; a close with a question open denies it and ends with 0', { timeout: 480000 }, async () => {
  const dir = wine.install('Gazda2', [NOLVA_EXE, STANDIN_LOADER]);
  const log = new StandinLog(wine);
  const site = 'https://cdn.example.invalid/widget/frame.html';
  // A grant an earlier version let the runtime keep in the profile.
  const profile = join(wine.localAppData, 'Nolva.WebView2', 'standin-permissions.txt');
  mkdirSync(join(wine.localAppData, 'Nolva.WebView2'), { recursive: true });
  writeFileSync(profile, 'microphone https://cdn.example.invalid allow\n');
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
    env: log.env([
      'message nolva:widget-started',
      // A download, then a link the user clicks: the click proves the
      // recorder sees what the program hands to the system.
      'download https://example.invalid/files/run-me.sh',
      'newwindow https://example.invalid/clicked',
      'mark downloaded', log.hold('downloaded'),
      `permission microphone ${site} user`, 'mark microphone', log.hold('microphone'),
      `permission microphone ${site} user`, 'mark microphone again', log.hold('microphone again'),
      `permission camera ${site}`, 'mark camera', log.hold('camera'),
      `permission camera ${site}`, 'mark camera again', log.hold('camera again'),
      `permission downloads ${site}`,
      `permission geolocation ${site} user`, 'mark location',
    ]),
  });
  started.push(proc);

  // The download is cancelled and never saved; only the click reaches the
  // system.
  await log.mark('downloaded', 120000);
  const [download] = log.of('download');
  assert.equal(download.cancel, true, 'download cancelled');
  assert.deepEqual(log.of('downloaded'), []);
  const saved = download.resultFilePath.replace(/^C:/i, wine.driveC).replaceAll('\\', '/');
  assert.ok(!existsSync(saved), saved);
  await waitFor(() => opened().length > 0, 60000, { what: 'the click recorded' });
  await sleep(1000);
  assert.deepEqual(opened(), ['"https://example.invalid/clicked"']);
  log.release('downloaded');

  const request = (id) => log.of('permission').find((e) => e.id === id);
  const completions = (id) => log.of('permissionCompleted').filter((e) => e.id === id);
  const questions = async () => (await clientWindows(desktop)).filter((w) => w.name === QUESTION);
  const question = async () => {
    const q = await findWindow(desktop, { name: QUESTION }, 60000);
    assert.equal(q.pid, win.pid, 'the question is the program\'s own window');
    return q;
  };
  const press = async (q, key) => {
    await desktop.tool('xdotool', ['windowactivate', '--sync', String(q.id)]);
    await desktop.tool('xdotool', ['key', key]);
  };

  // Asked, and held until the user answers; Return takes the default, no.
  // (Wine's task dialog ignores Escape where no button is IDCANCEL; Windows
  // takes it as a close, which the program answers with no as well.)
  // Forgotten before the page could ask: the page is asked about again.
  assert.deepEqual(log.of('setPermissionState').map((e) => [e.kind, e.origin, e.state]),
    [[1, 'https://cdn.example.invalid', 'default']]);
  await log.mark('microphone');
  let q = await question();
  assert.deepEqual(request(1), { ...request(1), kind: 1, uri: site, deferred: true, state: 'default' });
  await sleep(500);
  assert.deepEqual(completions(1), [], 'no answer before the user gives one');
  await press(q, 'Return');
  await log.until((e) => e.event === 'permissionCompleted' && e.id === 1, 'the first answer');
  assert.deepEqual(completions(1).map((e) => e.state), ['deny']);
  await waitFor(async () => (await questions()).length === 0, 60000, { what: 'the question gone' });
  log.release('microphone');

  // The same kind from the same site: answered at once, no question.
  await log.mark('microphone again');
  assert.deepEqual([request(2).deferred, request(2).state], [false, 'deny']);
  assert.deepEqual(await questions(), []);
  log.release('microphone again');

  // "Permite" allows; that answer holds too.
  await log.mark('camera');
  q = await question();
  await press(q, 'alt+p');
  await log.until((e) => e.event === 'permissionCompleted' && e.id === 3, 'the camera answer');
  assert.deepEqual(completions(3).map((e) => e.state), ['allow']);
  await waitFor(async () => (await questions()).length === 0, 60000, { what: 'the question gone' });
  log.release('camera');
  await log.mark('camera again');
  assert.deepEqual([request(4).deferred, request(4).state], [false, 'allow']);
  assert.deepEqual(await questions(), []);
  log.release('camera again');

  // Closed while a question is open: the request denied, exit 0, no other
  // window left (such as a crash report).
  await log.mark('location');
  await question();
  await closeMain();
  assertExitedCleanly(await proc.waitExit(60000), 'closed with a question open');
  assert.deepEqual(request(5).state, 'deny', 'automatic downloads: no, unasked');
  assert.deepEqual(completions(6).map((e) => e.state), ['deny']);
  assert.deepEqual(log.of('permissionAbandoned'), []);
  // Asked, remembered, automatic or denied on close: no answer was kept in
  // the profile, where it would outlive the program.
  const answers = [...log.of('permission').filter((e) => !e.deferred), ...log.of('permissionCompleted')];
  assert.equal(answers.length, 6);
  for (const e of answers) assert.equal(e.savesInProfile, false, JSON.stringify(e));
  assert.deepEqual(log.of('keptInProfile'), []);
  assert.equal(readFileSync(profile, 'utf8'), '');
  await sleep(1000);
  assert.deepEqual((await clientWindows(desktop)).map((w) => w.name), []);
  assert.deepEqual(opened(), ['"https://example.invalid/clicked"']);
});

// WM_CLOSE from outside, as a host or taskkill closes a program: while a
// question is open Wine ignores the window manager's close for the window
// the question disables.
async function closeMain() {
  const r = await wine.exec(`${probes.windows}\\close.exe`, [TITLE]);
  assert.equal(r.code, 0, `close.exe: ${r.code} ${r.stderr}`);
}
