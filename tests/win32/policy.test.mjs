// nolva.exe under Wine with the stand-in web view: what the page may ask of
// the window (addresses for the system, its own address, other addresses,
// an address changed within the document, the browser's own keys), what the
// program does when the engine or a part of it fails, and the user's zoom.
// Each part of a run waits at a mark of the stand-in's scenario until its
// test has looked. Where the real engine can show a case the page runs in
// Chromium (the stand-in's Chromium mode), its widget from the stand-in CDN;
// runs under tests/support/netns-run.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { clientWindows, closeWithWindowManager, screenshot, sleep, waitFor } from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import { windowsPath } from '../support/wine.mjs';
import {
  ELSEWHERE_PROBE, NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, WAITING, assertExitedCleanly, installRecorder, panelRect,
  startInChromium, startNolva, wineDesktop,
} from './nolva.mjs';

const STARTED = 'message nolva:widget-started';
const VK = { F5: 116, LEFT: 37, S: 83, P: 80, F: 70, A: 65, SPACE: 32, RETURN: 13 };

let desktop;
let wine;
let opened; // what the system was asked to open
let cdn;
wineDesktop({ display: 147 }, async (d, w) => {
  desktop = d;
  wine = w;
  opened = await installRecorder(w);
});
before(async () => { cdn = await startCdn({ control: true }); });
after(async () => { await cdn?.close(); });

// One program for a describe block, playing `steps`; `part(name)` waits for
// the scenario's mark `name` and lets it go on once the test has looked.
// With `chromium` the page runs in Chromium, its widget's module as the
// CDN's `chromium.module` mode serves it.
function program(folder, steps, { chromium } = {}) {
  const run = {};
  before(async () => {
    const dir = wine.install(folder, [NOLVA_EXE, STANDIN_LOADER]);
    if (chromium) {
      cdn.setModuleMode(chromium.module ?? 'ok');
      Object.assign(run, await startInChromium(desktop, wine, dir, steps));
    } else {
      run.log = new StandinLog(wine);
      const withHolds = steps.flatMap((s) => (s.startsWith('mark ') ? [s, run.log.hold(s.slice(5))] : [s]));
      Object.assign(run, await startNolva(desktop, wine, dir, ['AUTO', 'QZE'], { env: run.log.env(withHolds) }));
    }
    await run.log.until((e) => e.event === 'scenarioStarted', 'the page loaded', 120000);
    run.page = run.log.page;
  });
  after(async () => {
    if (run.stop) return run.stop();
    if (!run.proc) return;
    await closeWithWindowManager(desktop, run.win.id);
    assertExitedCleanly(await run.proc.waitExit(60000), 'closed');
  });
  run.part = async (name, check) => {
    try {
      await run.log.mark(name);
      await check();
    } finally {
      run.log.release(name);
    }
  };
  return run;
}

async function panelIs(win, colour) {
  const bottom = await panelRect(desktop, win, 'bottom');
  const s = await screenshot(desktop);
  const other = colour === RED ? WAITING : RED;
  return s.count(bottom, colour).match > 50 && s.count(bottom, other).match === 0;
}

describe('what the page asks of the window', () => {
  const run = program('Pagina', [
    STARTED,
    'newwindows 40 https://example.invalid/forty', 'mark forty',
    STARTED, 'failedcompletion', 'mark other failed',
    `key ${VK.F5}`, `key ctrl+${VK.S}`, `key ctrl+${VK.P}`, `key ctrl+${VK.F}`, `key alt+${VK.LEFT}`, 'back', 'saveas',
    'mark keys',
  ]);

  test('one input event hands one address to the system, however many windows the page asks for', async () => {
    await run.part('forty', async () => {
      const asked = run.log.of('newWindow');
      assert.equal(asked.length, 40);
      for (const e of asked) assert.deepEqual([e.userInitiated, e.handled], [true, true]);
      await waitFor(() => opened().length > 0, 60000, { what: 'an address opened' });
      await sleep(2000);
      assert.deepEqual(opened(), ['"https://example.invalid/forty"']);
    });
  });

  test('a failed navigation that is not the page\'s leaves the panel as it is', async () => {
    await run.part('other failed', async () => {
      await sleep(1500);
      assert.ok(await panelIs(run.win, WAITING), 'the disclaimer, no red text');
    });
  });

  test('the browser\'s own keys and Save As do nothing; F5 reloads without a history entry to go back to', async () => {
    await run.part('keys', async () => {
      const { log, page } = run;
      assert.deepEqual(log.of('setting').filter((e) => e.name === 'AreBrowserAcceleratorKeysEnabled').map((e) => e.value), [false]);
      const keys = log.of('acceleratorKey').map((e) => [e.key, e.handled, e.browserAction]);
      assert.deepEqual(keys, [
        [VK.F5, true, null], [VK.S, false, null], [VK.P, false, null], [VK.F, false, null], [VK.LEFT, false, null],
      ]);
      assert.deepEqual(log.of('saveAs').map((e) => e.cancel), [true]);
      assert.deepEqual(log.of('savedAs'), []);
      assert.ok(!existsSync(`${wine.driveC}/users/${wine.env.USER}/Downloads/Nolva.html`));
      // F5 reloads the page; nothing navigates to it again, and going back
      // finds nothing of it to load.
      assert.deepEqual(log.of('reload').map((e) => e.uri), [page]);
      assert.deepEqual(log.of('navigate').map((e) => e.uri), ['about:blank', page]);
      for (const e of log.of('navigationStarting').filter((n) => n.history)) assert.equal(e.cancel, true, e.uri);
      await waitFor(() => log.loads(page) === 2, 60000, { what: 'the reload' });
      await sleep(1000);
      assert.equal(log.loads(page), 2);
    });
  });
});

describe('where the page sends itself', () => {
  const away = 'https://example.invalid/away';
  const run = program('Plecare', [], { chromium: {} });
  const starts = () => run.log.of('navigationStarting').filter((e) => e.uri !== 'about:blank');

  test('the page can neither load itself again nor go anywhere else', async () => {
    const { log, page } = run;
    await waitFor(() => run.widgetSeen() === 1, 120000, { what: 'the widget seen' })
      .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
    // The page's own script, one navigation after the other was refused.
    const scripts = ['location.reload()', 'location.href = location.href',
      ...Array.from({ length: 5 }, () => `location.href = ${JSON.stringify(away)}`)];
    for (const script of scripts) {
      const before = starts().length;
      await run.bridge.evaluate(script);
      await waitFor(() => starts().length > before, 30000, { what: `the navigation of ${script}` })
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
    }
    const self = starts().filter((e) => e.uri === page);
    // The program's own load (user-initiated, as the runtime marks its
    // API's), then the page's script.
    assert.deepEqual(self.map((e) => [e.userInitiated, e.cancel]), [[true, false], [false, true], [false, true]]);
    const elsewhere = starts().filter((e) => e.uri === away);
    assert.equal(elsewhere.length, 5);
    assert.ok(elsewhere.every((e) => e.cancel && !e.userInitiated), JSON.stringify(elsewhere));
    await sleep(2000);
    assert.equal(log.loads(page), 1, 'the document stays');
    assert.equal(log.loads(away), 0);
    assert.equal(log.served(page).length, 1);
    assert.equal(await run.bridge.evaluate('performance.getEntriesByType("navigation").length'), 1);
    assert.equal(run.widgetSeen(), 1, 'the same widget, never started again');
  });
});

describe('keys typed in the page', () => {
  const typed = 'https://example.invalid/tastat';
  // Each input a moment after the last, as a user's are: one system tick
  // apart at least, and the program's input read in between.
  const run = program('Taste', [
    STARTED, ...[VK.A, VK.SPACE, VK.RETURN].flatMap((vk) => [`typed ${vk} ${typed}`, 'wait 100']),
    'newwindow https://example.invalid/clic', 'mark typed',
  ]);

  // The engine does not say whether a key went into a text box, where
  // Space and Enter are text: a key authorises nothing, a click does.
  test('a text box opening an address at every key opens nothing; a click after it opens one', async () => {
    const before = opened().length;
    await run.part('typed', async () => {
      const asked = run.log.of('newWindow');
      assert.deepEqual(asked.map((e) => [e.uri, e.userInitiated]), [
        [typed, true], [typed, true], [typed, true], ['https://example.invalid/clic', true],
      ]);
      await waitFor(() => opened().length > before, 20000, { what: 'the click\'s address opened' });
      await sleep(2000);
      assert.deepEqual(opened().slice(before), ['"https://example.invalid/clic"']);
    });
  });
});

describe('the pointer after a key', () => {
  // A page that got a key opens a window from its next mouse event, within
  // the gesture the runtime still counts: only a button press is a click.
  const cases = [
    { name: 'a pointer move', step: 'move 3', uri: 'https://example.invalid/mutat', opens: false },
    { name: 'a wheel notch', step: 'wheel -1', uri: 'https://example.invalid/rotita', opens: false },
    { name: 'a button press', step: null, uri: 'https://example.invalid/apasat', opens: true },
  ];
  const run = program('Indicator', [
    STARTED,
    ...cases.flatMap((c) => [`typed ${VK.A}`, 'wait 100',
      ...(c.step ? [c.step, `gesturepopup ${c.uri}`] : [`newwindow ${c.uri}`]), 'wait 1500']),
    'mark pointer',
  ]);

  test('a key then a pointer move or a wheel notch opens nothing; a key then a button press opens one', async () => {
    const before = opened().length;
    await run.part('pointer', async () => {
      assert.deepEqual(run.log.of('newWindow').map((e) => [e.uri, e.userInitiated]), cases.map((c) => [c.uri, true]));
      const want = cases.filter((c) => c.opens).map((c) => `"${c.uri}"`);
      await waitFor(() => opened().length > before, 20000, { what: 'the press\'s address opened' });
      await sleep(2000);
      assert.deepEqual(opened().slice(before), want);
    });
  });
});

describe('a key typed into another program', () => {
  // Another program in front takes the key; the system counts it as the
  // session's last input all the same. The page asks at once.
  const uri = 'https://example.invalid/altundeva';
  const run = program('Altundeva', [STARTED, 'click', 'wait 1500', 'mark typing', `gesturepopup ${uri}`, 'wait 1500', 'mark asked']);

  test('lends nothing to a window the page asks for', async () => {
    const before = opened().length;
    const probe = wine.install('probe', [ELSEWHERE_PROBE]);
    await run.part('typing', async () => {
      const r = await wine.exec(`${probe.windows}\\elsewhere.exe`, [String(VK.A), windowsPath(`${run.log.file}.typing`)]);
      assert.equal(r.code, 0, `elsewhere.exe: ${r.code} ${r.stderr}`);
    });
    await run.part('asked', async () => {
      assert.deepEqual(run.log.of('newWindow').map((e) => [e.uri, e.userInitiated]), [[uri, true]]);
      await sleep(2000);
      assert.deepEqual(opened().slice(before), []);
    });
  });
});

describe('an address the page gave a fragment', () => {
  // A try after the widget failed and a crash reload carry the address
  // shown, fragment and all: each is the program's own load (F5 after a
  // fragment: wine.chromium).
  const cases = [
    ['try', (bridge) => bridge.evaluate("window.chrome.webview.postMessage('nolva:widget-failed')")],
    ['crash', (bridge) => bridge.crash()],
  ];
  const run = program('Fragment', [], { chromium: {} });
  const starts = () => run.log.of('navigationStarting').filter((e) => e.uri.startsWith(run.page));

  test('is loaded again by a try and a crash reload; the page still cannot load itself', async () => {
    const { bridge, page } = run;
    await waitFor(() => run.widgetSeen() === 1, 120000, { what: 'the widget seen' })
      .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
    for (const [index, [name, act]] of cases.entries()) {
      await bridge.evaluate(`location.hash = '${name}'`);
      await run.log.until((e) => e.event === 'sourceChanged' && e.uri === `${page}#${name}`, 'the fragment', 30000);
      await act(bridge);
      await waitFor(() => run.widgetSeen() === index + 2, 120000, { what: `the widget seen again after ${name}` })
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
      assert.deepEqual(starts().slice(-1).map((e) => [e.uri, e.userInitiated, e.cancel]),
        [[`${page}#${name}`, true, false]], `the load after ${name}`);
    }
    await bridge.evaluate("location.hash = 'self'");
    await run.log.until((e) => e.event === 'sourceChanged' && e.uri === `${page}#self`, 'the fragment', 30000);
    const before = starts().length;
    await bridge.evaluate('location.reload()');
    await waitFor(() => starts().length > before, 30000, { what: 'the page\'s own reload' });
    assert.deepEqual(starts().slice(-1).map((e) => [e.uri, e.userInitiated, e.cancel]), [[`${page}#self`, false, true]]);
    await sleep(2000);
    assert.equal(run.log.loads(page), cases.length + 1);
    await waitFor(() => panelIs(run.win, WAITING), 30000, { what: 'the disclaimer' });
  });
});

describe('a page asking again and again', () => {
  const site = 'https://cdn.example.invalid/widget/frame.html';
  const run = program('Cereri', [
    STARTED, ...Array.from({ length: 50 }, () => `permission geolocation ${site} user`), 'mark asked',
  ]);

  test('one request of a kind waits for the answer; the same again is denied at once and let go', async () => {
    await run.part('asked', async () => {
      const asked = run.log.of('permission');
      assert.equal(asked.length, 50);
      assert.deepEqual([asked[0].deferred, asked[0].state], [true, 'default'], 'the first waits for the user');
      const held = asked.slice(1).filter((e) => e.deferred || e.state !== 'deny');
      assert.deepEqual(held, [], 'the others are answered at once');
      await waitFor(async () => (await clientWindows(desktop)).some((w) => w.name === 'Nolva: cerere de permisiune'),
        20000, { what: 'the question' });
      await sleep(1000);  // a second one would be up by now
      const questions = (await clientWindows(desktop)).filter((w) => w.name === 'Nolva: cerere de permisiune');
      assert.equal(questions.length, 1, 'one question on screen');
      // Answered (Return: no), the one held is let go as well.
      await desktop.tool('xdotool', ['windowactivate', '--sync', String(questions[0].id)]);
      await desktop.tool('xdotool', ['key', 'Return']);
      await run.log.until((e) => e.event === 'permissionCompleted' && e.id === asked[0].id, 'the answer');
    });
  });
});

describe('when the engine fails', () => {
  const run = program('Motor', [
    STARTED,
    ...Array.from({ length: 4 }, () => ['unresponsive', 'wait 500']).flat(), 'mark unresponsive',
    'browserexit', STARTED, 'mark restarted',
  ]);

  test('a page that does not answer for a while is left alone', async () => {
    await run.part('unresponsive', async () => {
      await sleep(1500);
      assert.equal(run.log.loads(run.page), 1, 'never reloaded');
      assert.deepEqual(run.log.of('reload'), []);
      assert.ok(await panelIs(run.win, WAITING), 'the disclaimer, no red text');
    });
  });

  test('a browser process that exits is started again, with the page', async () => {
    await run.part('restarted', async () => {
      const { log, page } = run;
      assert.equal(log.of('createEnvironment').length, 2);
      assert.equal(log.of('controllerCreated').length, 2);
      // The page's own bytes again, in the new view; nothing asked of the
      // dead one after it died.
      assert.equal(log.served(page).length, 2);
      assert.deepEqual(log.served(page)[1], log.served(page)[0]);
      assert.deepEqual([...log.of('navigate'), ...log.of('reload'), ...log.of('createController')].filter((e) => e.dead), []);
      await waitFor(() => panelIs(run.win, WAITING), 60000, { what: 'the disclaimer' });
    });
  });
});

describe('a page that changes its address within the document', () => {
  // The widget keeps its state in the address (?sesiune=1) before it
  // renders; then the page's script changes the query and the fragment.
  // Another path it cannot take: the engine refuses it on a file page.
  const changes = ["history.pushState(null, '', '?conversation=1')", "history.replaceState(null, '', '?conversation=2')",
    "location.hash = 'end'"];
  const run = program('Adresa', [], { chromium: { module: 'address' } });
  const within = () => run.log.of('sourceChanged').filter((e) => !e.newDocument);

  test('is left as it is, and its widget\'s reports still count', async () => {
    const { log, page } = run;
    await waitFor(() => run.widgetSeen() === 1, 120000, { what: 'the widget seen' })
      .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));
    assert.deepEqual(within().map((e) => new URL(e.uri).search), ['?sesiune=1'], 'the widget\'s own address');
    for (const change of changes) await run.bridge.evaluate(change);
    assert.equal(await run.bridge.evaluate(`(() => { try { history.pushState(null, '', 'other.html'); return 'taken'; }
      catch (e) { return e.name; } })()`), 'SecurityError');
    await waitFor(() => within().length === 1 + changes.length, 30000, { what: 'the address changed within the document' });
    assert.ok(within().at(-1).uri.endsWith('?conversation=2#end'), within().at(-1).uri);
    await sleep(2000);
    assert.equal(log.loads(page), 1, 'never reloaded');
    assert.deepEqual(log.of('navigate').map((e) => e.uri), ['about:blank', page]);
    assert.deepEqual(log.of('reload'), []);
    assert.ok(await panelIs(run.win, WAITING), 'the disclaimer');
    // What the page's script posts on the channel the watcher uses.
    await run.bridge.evaluate("window.chrome.webview.postMessage('nolva:widget-failed')");
    await waitFor(() => panelIs(run.win, RED), 30000, { what: 'the red notice for the failed widget' });
  });
});

describe('a render process of the page\'s frames that exits', () => {
  const run = program('Cadre', [STARTED, 'framecrash', 'mark one', 'framecrash', 'framecrash', 'framecrash', 'mark four']);

  test('is recovered from by loading the page again, three times a minute', async () => {
    await run.part('one', () => {
      assert.equal(run.log.loads(run.page), 2, 'the page again');
      assert.equal(run.log.of('navigationCompleted').at(-1).framesFailed, false);
    });
    await run.part('four', async () => {
      assert.equal(run.log.loads(run.page), 4, 'three reloads within the minute');
      await waitFor(() => panelIs(run.win, RED), 10000, { what: 'the red notice after the fourth' });
    });
  });
});

describe('the user\'s own zoom', () => {
  // Ctrl+wheel, two notches in: the engine's own zoom, 125 %.
  const cases = [['F5', `key ${VK.F5}`], ['restart', 'browserexit']];
  const run = program('Zoom', [
    STARTED, 'wheelzoom 2', 'mark zoomed', ...cases.flatMap(([name, step]) => [step, STARTED, `mark ${name}`]),
  ]);

  test('survives the page loaded again', async () => {
    await run.part('zoomed', () => {
      assert.deepEqual(run.log.of('zoomFactorChanged').map((e) => [e.value, e.cause]), [[1.1, 'user'], [1.25, 'user']]);
    });
    for (const [name] of cases) {
      await run.part(name, () => {
        const loaded = run.log.of('navigationCompleted').filter((e) => e.uri === run.page);
        assert.equal(loaded.length, cases.findIndex(([n]) => n === name) + 2, `the page loaded again after ${name}`);
        assert.equal(loaded.at(-1).zoom, 1.25, `the zoom after ${name}`);
      });
    }
  });
});
