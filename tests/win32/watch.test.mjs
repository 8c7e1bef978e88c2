// nolva.exe under Wine, on how it watches the chat widget: a module still
// arriving after the bound is not cut short, one that stops arriving or
// fails is tried again, and the watcher it hands the engine reports
// whatever globals the page replaces. The page runs in Chromium (the
// stand-in's Chromium mode), its widget served by the stand-in CDN in one
// of its modes; runs under tests/support/netns-run.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { closeWithWindowManager, screenshot, sleep, waitFor } from '../support/desktop.mjs';
import { HELD_PATH, startCdn } from '../support/standin/server.mjs';
import {
  NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, assertExitedCleanly, panelRect, startInChromium, startNolva, wineDesktop,
} from './nolva.mjs';

const MODULE = 'https://cdn.jsdelivr.net/npm/@agent-embed/js@latest/dist/web.js';

let desktop;
let wine;
let cdn;
const { started } = wineDesktop({ display: 167 }, (d, w) => {
  desktop = d;
  wine = w;
});
before(async () => { cdn = await startCdn({ control: true }); });
after(async () => { await cdn?.close(); });

const showsRed = async (win) => {
  const bottom = await panelRect(desktop, win, 'bottom');
  return (await screenshot(desktop)).count(bottom, RED).match > 50;
};

// nolva.exe in C:\`folder`, its page in Chromium, the widget's module as
// the CDN's `mode` serves it; stopped after the test.
async function inChromium(folder, mode) {
  cdn.setModuleMode(mode);
  const run = await startInChromium(desktop, wine, wine.install(folder, [NOLVA_EXE, STANDIN_LOADER]));
  started.push(run);
  await run.log.until((e) => e.event === 'response' && e.uri === MODULE, 'the module\'s response', 120000)
    .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
  return run;
}

test('a module still arriving after the bound is waited for: never red, the page loaded once', { timeout: 240000 }, async () => {
  // Its pieces come over 28 s, past the widget's bound of 20 s.
  const run = await inChromium('Lent', 'trickle');
  const until = Date.now() + 120000;
  while (run.widgetSeen() === 0) {
    assert.ok(Date.now() < until, `the widget never seen running\n${run.seen()}`);
    assert.ok(!(await showsRed(run.win)), 'no red notice while the module arrives');
    await sleep(1000);
  }
  assert.equal(run.log.loads(run.log.page), 1, 'the page was not loaded again');
  assert.ok(!(await showsRed(run.win)), 'no red notice once the widget runs');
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
  // Its response and a first piece, then nothing, the connection held.
  const run = await inChromium('Oprit', 'stall');
  // WebView2 tells nothing of a body between its response and its end.
  await waitFor(() => showsRed(run.win), 180000, { interval: 1000, what: 'the red notice for a module that stopped arriving' });
  await waitFor(() => run.log.loads(run.log.page) === 2, 60000, { what: 'the page tried again by itself' });
});

test('a widget that fails with a request of its own held open: the red notice, and a try by itself all the same', { timeout: 300000 }, async () => {
  // The module opens a request the CDN holds open, a piece now and then,
  // and throws.
  const run = await inChromium('Flux', 'held');
  await run.log.until((e) => e.event === 'message' && e.chromium && e.text === 'nolva:widget-failed',
    'the watcher reporting the failure', 120000).catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
  await waitFor(() => cdn.requests.some((r) => r.path === HELD_PATH), 30000, { what: 'the widget\'s own request' });
  await waitFor(() => showsRed(run.win), 60000, { interval: 1000, what: 'the red notice for the failed widget' });
  // The first try falls due 5 s after the failure; the open request does
  // not hold it back.
  await waitFor(() => run.log.loads(run.log.page) === 2, 40000, { what: 'the page tried again while the request stays open' });
});
