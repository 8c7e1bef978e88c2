// nolva.exe under Wine with the stand-in loader in its Chromium mode: the
// page really runs, in Debian's Chromium on this machine, driven through
// the bridge (tests/win32/bridge/bridge.mjs), and the widget comes from the
// stand-in CDN of the Linux tests. Runs under tests/support/netns-run.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeWithWindowManager, frameGeometry, screenshot, sleep, waitFor } from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import { startBridge } from './bridge/bridge.mjs';
import {
  NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, assertExitedCleanly, fixture, installRecorder, panelRect,
  startNolva, wineDesktop,
} from './nolva.mjs';

const F5 = 116;
// The docked window with the chat Chromium drew, as the last look saw it.
const SHOT = process.env.NOLVA_CHROMIUM_SCREENSHOT ?? '/tmp/windows-chromium.png';

let desktop;
let wine;
let opened; // what the system was asked to open
let cdn;
wineDesktop({ display: 193 }, async (d, w) => {
  desktop = d;
  wine = w;
  opened = await installRecorder(w);
});
before(async () => { cdn = await startCdn({ control: true }); });
after(async () => { await cdn?.close(); });

// nolva.exe in C:\`folder` with its own bridge and Chromium, playing the
// scripted `steps` besides; a step `mark NAME` holds until run.release(NAME).
async function start(folder, steps = [], more = {}) {
  const run = { bridge: await startBridge() };
  try {
    const dir = wine.install(folder, [NOLVA_EXE, STANDIN_LOADER]);
    run.log = new StandinLog(wine);
    const withHolds = steps.flatMap((s) => (s.startsWith('mark ') ? [s, run.log.hold(s.slice(5))] : [s]));
    const env = { ...run.log.env(withHolds), NOLVA_STANDIN_BRIDGE: run.bridge.address, ...more };
    Object.assign(run, await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], { env }));
  } catch (e) {
    await run.bridge.close();
    throw e;
  }
  run.release = (name) => run.log.release(name);
  run.stop = async () => {
    try {
      await closeWithWindowManager(desktop, run.win.id);
      assertExitedCleanly(await run.proc.waitExit(60000), 'closed');
    } finally {
      await run.bridge.close();
    }
  };
  // What the bridge saw, for a test that gives up.
  run.seen = () => run.bridge.seen.slice(-40).join('\n');
  return run;
}

const started = (log) => log.of('message').filter((e) => e.chromium && e.text === 'nolva:widget-started');

describe('the page in Chromium', () => {
  test('is served from memory, its widget starts and is seen, answers what is typed, F5 brings it anew', { timeout: 400000 }, async () => {
    const run = await start('Cromiu', ['mark loaded', `key ${F5}`]);
    try {
      await run.log.mark('loaded', 120000).catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
      const uri = run.log.page;
      assert.ok(uri?.startsWith('file:///C:/'), `the page's file address: ${uri}`);
      // The engine asked for the page and got the program's bytes.
      assert.deepEqual(run.log.served(uri), [fixture('QZE')]);
      const starting = run.log.of('navigationStarting').filter((e) => e.uri === uri);
      // The program's own load: user-initiated, as the runtime marks its API's.
      assert.deepEqual(starting.map((e) => [e.userInitiated, e.cancel]), [[true, false]]);
      // The widget ran in the page, from the CDN, and the watcher told the
      // program through the page's web message channel.
      const init = await cdn.waitForReport((r) => r.kind === 'init' && r.href === uri, 90000);
      assert.equal(init.agentName, 'Assistant OpenAI-e71d9');
      await run.log.until((e) => started(run.log).length === 1, 'the watcher reporting the widget', 90000);

      // The disclaimer; above it the page's own pixels (the widget's white
      // text box), not the view's empty background.
      const bottom = await panelRect(desktop, run.win, 'bottom');
      const { client } = await frameGeometry(desktop, run.win.id);
      const above = { x: client.x + 5, y: client.y + 5, width: client.width - 10, height: bottom.y - client.y - 10 };
      let look = {};
      await waitFor(async () => {
        const s = await screenshot(desktop, SHOT);
        look = { disclaimer: s.count(bottom, WAITING).match, red: s.count(bottom, RED).match,
          white: s.count(above, '#FFFFFF').match };
        return look.disclaimer > 50 && look.red === 0 && look.white > 200;
      }, 90000, { what: 'the disclaimer below and the chat drawn above it' })
        .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(look)}`));

      // A question typed into the chat on screen, and its answer.
      const question = 'Salut Nolva';
      const answered = cdn.waitForReport((r) => r.kind === 'answer' && r.question === question, 120000);
      answered.catch(() => {});
      const { input } = init.layout;
      const bounds = run.log.of('bounds').at(-1);
      const x = Math.round(client.x + bounds.left + input.x + 20);
      const y = Math.round(client.y + bounds.top + input.y + input.height / 2);
      await desktop.tool('xdotool', ['mousemove', '--sync', String(x), String(y)]);
      await desktop.tool('xdotool', ['click', '1']);
      await desktop.tool('xdotool', ['type', '--delay', '40', question], { timeout: 60000 });
      await desktop.tool('xdotool', ['key', 'Return']);
      const answer = await answered.catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
      assert.ok(answer.shown.length > 0, 'the answer shown');
      assert.equal(answer.error, null);

      // F5: the program's reload, a new document of the same bytes, a new
      // widget seen.
      run.release('loaded');
      await waitFor(() => run.log.served(uri).length === 2, 90000, { what: 'the page served again' });
      assert.deepEqual(run.log.served(uri), [fixture('QZE'), fixture('QZE')]);
      await run.log.until(() => started(run.log).length === 2, 'the watcher reporting the new widget', 90000);
      assert.equal(run.log.of('reload').length, 1);
    } finally {
      await run.stop();
    }
  });
});

describe('a hostile page in Chromium', () => {
  test('its window.open without a click is refused; a real click opens one address, once', {
    timeout: 400000,
  }, async () => {
    const run = await start('Ostil');
    try {
      await run.log.until((e) => started(run.log).length > 0, 'the widget seen', 120000)
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
      const uri = run.log.page;
      const init = await cdn.waitForReport((r) => r.kind === 'init' && r.href === uri, 90000);

      // The page's script opens a window by itself: the engine says no user
      // acted, and nothing reaches the system.
      const scripted = 'https://example.invalid/scripted';
      cdn.command({ op: 'scriptClicks', items: [{ open: scripted }] });
      const asked = await run.log.until((e) => e.event === 'newWindow' && e.uri === scripted, 'the scripted window', 60000);
      assert.deepEqual([asked.userInitiated, asked.handled], [false, true]);

      // A button of the page that opens a window, clicked on screen.
      const clicked = 'https://example.invalid/clicked';
      const before = cdn.reports.length;
      cdn.command({ op: 'links', items: [{ id: 'open', open: clicked, text: 'Deschide' }] });
      const links = await cdn.waitForReport((r) => r.kind === 'links' && cdn.reports.indexOf(r) >= before, 60000);
      const rect = links.rects.open;
      const bounds = run.log.of('bounds').at(-1);
      const { client } = await frameGeometry(desktop, run.win.id);
      const x = Math.round(client.x + bounds.left + rect.x + rect.width / 2);
      const y = Math.round(client.y + bounds.top + rect.y + rect.height / 2);
      await desktop.tool('xdotool', ['mousemove', '--sync', String(x), String(y)]);
      await desktop.tool('xdotool', ['click', '1']);
      const request = await run.log.until((e) => e.event === 'newWindow' && e.uri === clicked, 'the clicked window', 60000)
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
      assert.deepEqual([request.userInitiated, request.handled], [true, true]);
      await waitFor(() => opened().length > 0, 60000, { what: 'the clicked address opened' });
      // Time for anything more to arrive; nothing does.
      await sleep(3000);
      assert.deepEqual(opened().map((c) => c.includes(clicked)), [true], `opened: ${opened().join(' | ')}`);
      assert.equal(init.href, uri);
    } finally {
      await run.stop();
    }
  });
});

describe('the engine failing, in Chromium', () => {
  // COREWEBVIEW2_PROCESS_FAILED_KIND: what the runtime says.
  const cases = [
    { name: 'the page\'s render process crashes', fail: (bridge) => bridge.crash(), kind: 1 },
    { name: 'Chromium itself ends', fail: (bridge) => bridge.crashBrowser(), kind: 0 },
  ];
  for (const c of cases) {
    test(`${c.name}: the chat comes back by itself`, { timeout: 400000 }, async () => {
      const run = await start(`Cadere${c.kind}`);
      try {
        await run.log.until(() => started(run.log).length === 1, 'the widget seen', 120000)
          .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
        const uri = run.log.page;
        await c.fail(run.bridge);
        await run.log.until((e) => e.event === 'processFailed' && e.kind === c.kind, `ProcessFailed of kind ${c.kind}`, 60000);
        await run.log.until(() => started(run.log).length === 2, 'the widget seen again', 120000)
          .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
        assert.deepEqual(run.log.served(uri), [fixture('QZE'), fixture('QZE')]);
        const bottom = await panelRect(desktop, run.win, 'bottom');
        const s = await screenshot(desktop);
        assert.ok(s.count(bottom, WAITING).match > 50 && s.count(bottom, RED).match === 0, 'the disclaimer, no error');
      } finally {
        await run.stop();
      }
    });
  }
});

// What the Chromium mode showed the Windows backend getting wrong before
// their mends: each failed then, and must pass as it stands.
describe('faults the engine showed', () => {
  const F5_AGAIN = 'the widget seen again after F5';

  test('F5 after the page put a fragment in its address brings a fresh chat', { timeout: 400000 }, async () => {
    const run = await start('Fragment', ['mark ready', `key ${F5}`]);
    try {
      await run.log.until(() => started(run.log).length === 1, 'the widget seen', 120000);
      await run.bridge.evaluate("location.hash = 'sectiune'");
      await run.log.until((e) => e.event === 'sourceChanged' && e.uri.endsWith('#sectiune') && !e.newDocument,
        'the address changed within the document', 60000);
      const before = run.log.of('navigationStarting').length;
      run.release('ready');
      await run.log.until(() => run.log.of('navigationStarting').length > before, 'the reload F5 starts', 60000);
      assert.equal(run.log.of('navigationStarting')[before].cancel, false, 'the reload cancelled');
      await run.log.until(() => started(run.log).length === 2, F5_AGAIN, 90000);
    } finally {
      await run.stop();
    }
  });

  test('F5 on a page that stopped answering brings a fresh chat', {
    timeout: 400000,
  }, async () => {
    const run = await start('Blocat', ['mark ready', `key ${F5}`]);
    try {
      await run.log.until(() => started(run.log).length === 1, 'the widget seen', 120000);
      run.bridge.hang();
      await run.log.until((e) => e.event === 'processFailed' && e.kind === 2, 'ProcessFailed: unresponsive', 60000);
      run.release('ready');
      // A reload here takes seconds; this is long for it.
      await run.log.until(() => started(run.log).length === 2, F5_AGAIN, 60000)
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
    } finally {
      await run.stop();
    }
  });

  // A click in the page puts the keyboard focus in the engine's window;
  // when the browser exits that window goes with it.
  test('F5 after a click in the page and the browser\'s exit, its successor never coming up, brings a fresh chat', {
    timeout: 400000,
  }, async () => {
    const run = await start('Focus', [], { WV2STANDIN_ENVIRONMENT_NEVER: '2' });
    try {
      await run.log.until(() => started(run.log).length === 1, 'the widget seen', 120000)
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
      const { client } = await frameGeometry(desktop, run.win.id);
      const bounds = run.log.of('bounds').at(-1);
      await desktop.tool('xdotool', ['mousemove', '--sync', String(client.x + bounds.left + 200),
        String(client.y + bounds.top + 300)]);
      await desktop.tool('xdotool', ['click', '1']);
      await waitFor(() => run.bridge.seen.some((l) => l.includes('"mouseReleased"')), 30000, { what: 'the click in the page' });
      await run.bridge.crashBrowser();
      await run.log.until((e) => e.event === 'environmentNever', 'a second browser asked for', 60000);
      const bottom = await panelRect(desktop, run.win, 'bottom');
      await waitFor(async () => (await screenshot(desktop)).count(bottom, RED).match > 50, 120000,
        { what: 'the red notice for a browser that never came up' });
      await desktop.tool('xdotool', ['windowactivate', '--sync', String(run.win.id)]);
      await desktop.tool('xdotool', ['key', 'F5']);
      await run.log.until(() => started(run.log).length === 2, F5_AGAIN, 120000)
        .catch((e) => assert.fail(`${e.message}: ${run.log.of('createEnvironment').length} browsers asked for`));
    } finally {
      await run.stop();
    }
  });

  test('a key, then a pointer move, hands the system nothing', { timeout: 400000 }, async () => {
    const run = await start('Tasta');
    try {
      await run.log.until(() => started(run.log).length === 1, 'the widget seen', 120000);
      // A part of the page that is no text box; a key on it opens a window
      // a moment later.
      const target = 'https://example.invalid/key-then-move';
      await run.bridge.evaluate(`(() => {
        const d = document.createElement('div');
        d.tabIndex = 0;
        d.id = 'tasta';
        d.style.cssText = 'height:60px;background:#888';
        d.addEventListener('keydown', () => setTimeout(() => window.open(${JSON.stringify(target)}), 400));
        document.body.prepend(d);
      })()`);
      // The view gets the keyboard by a click in the page; that click is
      // long spent when the key comes.
      const { client } = await frameGeometry(desktop, run.win.id);
      const bounds = run.log.of('bounds').at(-1);
      await desktop.tool('xdotool', ['mousemove', '--sync', String(client.x + bounds.left + 200),
        String(client.y + bounds.top + 300)]);
      await desktop.tool('xdotool', ['click', '1']);
      await run.bridge.evaluate("document.getElementById('tasta').focus()");
      await sleep(2000);
      await desktop.tool('xdotool', ['key', 'x']);
      await sleep(150);
      await desktop.tool('xdotool', ['mousemove_relative', '--', '9', '4']);
      const asked = await run.log.until((e) => e.event === 'newWindow' && e.uri === target, 'the window the key asked for', 60000);
      assert.equal(asked.userInitiated, true, 'the engine counts the key as a gesture');
      await sleep(3000);
      assert.deepEqual(opened().filter((c) => c.includes(target)), []);
    } finally {
      await run.stop();
    }
  });
});
