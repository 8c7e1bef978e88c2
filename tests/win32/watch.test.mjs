// nolva.exe under Wine with the stand-in web view, on how it watches the
// chat widget: a module still arriving after the bound is not cut short, and
// the watcher it hands the engine reports whatever globals the page replaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { closeWithWindowManager, screenshot, sleep, waitFor } from '../support/desktop.mjs';
import {
  NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, assertExitedCleanly, panelRect, startNolva, wineDesktop,
} from './nolva.mjs';

const MODULE = 'https://cdn.jsdelivr.net/npm/@agent-embed/js@latest/dist/web.js';

let desktop;
let wine;
const { started } = wineDesktop({ display: 167 }, (d, w) => {
  desktop = d;
  wine = w;
});

const showsRed = async (win) => {
  const bottom = await panelRect(desktop, win, 'bottom');
  return (await screenshot(desktop)).count(bottom, RED).match > 50;
};

test('a module still arriving after the bound is waited for: never red, the page loaded once', { timeout: 240000 }, async () => {
  const dir = wine.install('Lent', [NOLVA_EXE, STANDIN_LOADER]);
  const log = new StandinLog(wine);
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
    env: log.env([
      `response ${MODULE}`, 'mark arriving', 'wait 30000',
      `content ${MODULE}`, 'message nolva:widget-started', 'mark started',
    ]),
  });
  started.push(proc);
  await log.mark('arriving', 60000);
  while (!log.of('mark').some((e) => e.text === 'started')) {
    assert.ok(!(await showsRed(win)), 'no red notice while the module arrives');
    await sleep(1000);
  }
  assert.equal(log.loads(log.page), 1, 'the page was not loaded again');
  assert.ok(!(await showsRed(win)), 'no red notice once the widget runs');

  await closeWithWindowManager(desktop, win.id);
  assertExitedCleanly(await proc.waitExit(20000), 'closed');
});

test('the watcher reports to the program whatever the page replaces', { timeout: 240000 }, async (t) => {
  const dir = wine.install('Ostil', [NOLVA_EXE, STANDIN_LOADER]);
  const log = new StandinLog(wine);
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], { env: log.env() });
  started.push(proc);
  const { source } = await log.until((e) => e.event === 'script', 'the watcher handed to the engine', 60000);
  await closeWithWindowManager(desktop, win.id);
  assertExitedCleanly(await proc.waitExit(20000), 'closed');

  // The watcher, as the engine runs it: before the page, in the page's
  // world, with the host's channel at window.chrome.webview.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  const posted = [];
  await page.exposeFunction('nolvaTestHost', (message) => posted.push(message));
  await page.addInitScript(() => {
    const host = window.nolvaTestHost;
    window.chrome = { webview: { postMessage: (message) => host(message) } };
  });
  await page.addInitScript(source);
  const hostile = `<!doctype html><body><script>
    window.chrome = { webview: { postMessage() {} } };
    Document.prototype.querySelector = () => null;
    Element.prototype.matches = () => false;
    Node.prototype.hasChildNodes = () => false;
    Object.defineProperty(Element.prototype, 'shadowRoot', { get: () => null });
    window.clearInterval = () => {};
    Object.freeze(document);
    customElements.define('agent-standard', class extends HTMLElement {});
    document.body.append(document.createElement('agent-standard'));
  </script>`;
  await page.route('https://nolva.invalid/page.html', (route) => route.fulfill({ contentType: 'text/html', body: hostile }));
  await page.goto('https://nolva.invalid/page.html');
  await waitFor(() => posted.length > 0, 30000, { what: 'the watcher\'s report to the host' }).catch(() => {});
  assert.deepEqual(posted, ['nolva:widget-started'], 'what the watcher told the host once the widget was defined');
});

test('a module whose body stops after its response: the red notice once nothing came for too long, then a try by itself', { timeout: 300000 }, async () => {
  const dir = wine.install('Oprit', [NOLVA_EXE, STANDIN_LOADER]);
  const log = new StandinLog(wine);
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
    env: log.env([`response ${MODULE}`, 'mark stalled']),
  });
  started.push(proc);
  await log.mark('stalled', 120000);
  // WebView2 tells nothing of a body between its response and its end.
  await waitFor(() => showsRed(win), 180000, { interval: 1000, what: 'the red notice for a module that stopped arriving' });
  await waitFor(() => log.loads(log.page) === 2, 60000, { what: 'the page tried again by itself' });

  await closeWithWindowManager(desktop, win.id);
  assertExitedCleanly(await proc.waitExit(20000), 'closed');
});

test('a widget that fails with a request of its own held open: the red notice, and a try by itself all the same', { timeout: 300000 }, async () => {
  const dir = wine.install('Flux', [NOLVA_EXE, STANDIN_LOADER]);
  const log = new StandinLog(wine);
  // An event stream of the widget's: its response in, its body never ends.
  const stream = 'https://cdn.jsdelivr.net/npm/@agent-embed/js@latest/dist/events';
  const { proc, win } = await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], {
    env: log.env([`response ${stream}`, 'message nolva:widget-failed', 'mark failed']),
  });
  started.push(proc);
  await log.mark('failed', 120000);
  await waitFor(() => showsRed(win), 60000, { interval: 1000, what: 'the red notice for the failed widget' });
  // The first try falls due 5 s after the failure; the open stream does not
  // hold it back.
  await waitFor(() => log.loads(log.page) === 2, 40000, { what: 'the page tried again while the stream stays open' });

  await closeWithWindowManager(desktop, win.id);
  assertExitedCleanly(await proc.waitExit(20000), 'closed');
});
