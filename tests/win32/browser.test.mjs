// nolva.exe under Wine with the stand-in web view: what it hands to the
// system (ShellExecuteW), recovery from a failed render process, F5.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { closeWithWindowManager, screenshot, sleep, waitFor } from '../support/desktop.mjs';
import {
  NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, assertExitedCleanly, installRecorder, panelRect, startNolva,
  wineDesktop,
} from './nolva.mjs';

let desktop;
let wine;
let opened; // what the system was asked to open, one command line each
wineDesktop({ display: 144 }, async (d, w) => {
  desktop = d;
  wine = w;
  opened = await installRecorder(w);
});

test('the recorder sees what the system is asked to open', { timeout: 300000 }, async () => {
  const addresses = ['http://example.invalid/proof', 'file:///C:/Recorder/proof.html', 'javascript:proof()'];
  for (const a of addresses) {
    const r = await wine.exec('start', ['/wait', a]);
    assert.equal(r.code, 0, `start ${a}: ${r.stderr}`);
  }
  await waitFor(() => opened().length === 3, 60000, { what: 'three recorded starts' });
  assert.deepEqual(opened(), ['"http://example.invalid/proof"', '"C:\\Recorder\\proof.html"', '"javascript:proof()"']);
});

test('only the user\'s http, https and mailto addresses reach the system; a failing web process is reloaded three times a minute', { timeout: 480000 }, async () => {
  const before = opened().length;
  const dir = wine.install('Gazda', [NOLVA_EXE, STANDIN_LOADER]);
  const log = new StandinLog(wine);
  // The file and script addresses are those the recorder was shown to see.
  const links = [
    ['popup', 'http://example.invalid/by-the-page'],
    ['newwindow', 'file:///C:/Recorder/proof.html'],
    ['newwindow', 'javascript:proof()'],
    ['navigate', 'file:///C:/Recorder/proof.html'],
    ['navigate', 'https://example.invalid/followed'],
    ['newwindow', 'mailto:nolva@example.invalid'],
    ['newwindow', 'http://example.invalid/clicked'],
  ];
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
    env: log.env([
      'message nolva:widget-started',
      ...links.map(([kind, uri]) => `${kind} ${uri}`),
      'mark links', log.hold('links'),
      'crash', 'wait 1000', 'crash', 'wait 1000', 'crash', 'wait 1000', 'mark three', log.hold('three'),
      'crash', 'wait 1000', 'mark four', log.hold('four'),
      'key 116', 'wait 1000', 'message nolva:widget-started', 'mark recovered',
    ]),
  });
  await log.mark('links');

  // The window stays on the page and opens no window of its own.
  for (const e of log.of('newWindow')) assert.equal(e.handled, true, e.uri);
  // The runtime marks the program's own loads (the empty page, the page)
  // user-initiated too; every other is cancelled.
  const own = ['about:blank', log.page];
  for (const e of log.of('navigationStarting').filter((n) => n.userInitiated && !own.includes(n.uri))) {
    assert.equal(e.cancel, true, e.uri);
  }

  // The three expected are recorded; anything else had its chance, and a
  // second more.
  await waitFor(() => opened().length >= before + 3, 60000, { what: 'three addresses opened' });
  await sleep(1000);
  // Each goes to a process of its own: the order of the lines is theirs.
  assert.deepEqual(opened().slice(before).map((l) => l.replaceAll('"', '')).sort(), [
    'http://example.invalid/clicked', 'https://example.invalid/followed', 'mailto:nolva@example.invalid',
  ]);
  log.release('links');

  // Three failures within a minute: each reloads the page.
  const uri = log.of('filter').at(-1).uri;
  const loads = () => log.loads(uri);
  await log.mark('three');
  assert.equal(loads(), 4);
  const bottom = await panelRect(desktop, win, 'bottom');
  assert.equal((await screenshot(desktop)).count(bottom, RED).match, 0);
  log.release('three');

  // The fourth: no reload, the red text.
  await log.mark('four');
  assert.equal(loads(), 4);
  const red = await screenshot(desktop);
  assert.ok(red.count(bottom, RED).match > 50, 'red text on the bottom panel');
  log.release('four');

  // F5 loads the page again; the widget's start brings the disclaimer back.
  await log.mark('recovered');
  assert.equal(loads(), 5);
  assert.equal(log.of('acceleratorKey').at(-1).handled, true);
  await waitFor(async () => {
    const s = await screenshot(desktop);
    return s.count(bottom, RED).match === 0 && s.count(bottom, WAITING).match > 50;
  }, 60000, { what: 'the disclaimer again' });

  await closeWithWindowManager(desktop, win.id);
  assertExitedCleanly(await proc.waitExit(60000), 'closed');
});
