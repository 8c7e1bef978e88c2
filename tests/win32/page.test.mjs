// nolva.exe under Wine with the stand-in web view: the page beside the
// program, what it navigates to and serves from memory, the disclaimer, the
// browser's data folder and settings; the start-up contract on Windows
// command lines. The page runs in Chromium (the stand-in's Chromium mode),
// its widget from the stand-in CDN; runs under tests/support/netns-run.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { clientWindows, closeWithWindowManager, frameGeometry, screenshot, waitFor } from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import {
  NOLVA_EXE, RED, STANDIN_LOADER, StandinLog, TITLE, WAITING, assertExitedCleanly, fixture, panelRect, startInChromium,
  startNolva, wineDesktop,
} from './nolva.mjs';

let desktop;
let wine;
let cdn;
const { started } = wineDesktop({ display: 143 }, (d, w) => {
  desktop = d;
  wine = w;
});
before(async () => { cdn = await startCdn({ control: true }); });
after(async () => { await cdn?.close(); });

const served = (log, uri) => log.served(uri);

describe('the page', () => {
  // Folders the host may install into; the second one as a Romanian user's.
  const folders = [
    { folder: 'Gazda', edition: 'QZE', args: ['AUTO', 'QZE'], agent: 'Assistant OpenAI-e71d9' },
    { folder: 'users/Ștefan/Aplicații', edition: 'QZC', args: ['auto', 'qzc'], agent: 'Assistant OpenAI-f3c60' },
  ];
  for (const f of folders) {
    test(`${f.edition} in C:\\${f.folder.replaceAll('/', '\\')}`, { timeout: 400000 }, async () => {
      const dir = wine.install(f.folder, [NOLVA_EXE, STANDIN_LOADER]);
      const run = await startInChromium(desktop, wine, dir, ['mark loaded', 'key 116', 'mark reloaded'], f.args);
      started.push(run);
      const { log, win } = run;
      await log.mark('loaded', 120000).catch((e) => assert.fail(`${e.message}\n${run.seen()}`));

      // The page beside the program, byte for byte.
      const page = join(dir.unix, 'Nolva.html');
      assert.deepEqual(readFileSync(page), fixture(f.edition));

      // Navigated to its file address, after the empty page, and served the
      // same bytes from memory for it.
      const uri = log.of('filter').at(-1)?.uri;
      assert.ok(uri, 'a filter for the page');
      const path = `${dir.windows}\\Nolva.html`.replaceAll('\\', '/');
      assert.equal(decodeURIComponent(new URL(uri).pathname), `/${path}`);
      assert.equal(new URL(uri).protocol, 'file:');
      assert.deepEqual(log.of('navigate').map((e) => e.uri), ['about:blank', uri]);
      // The engine started before the window was on screen; the web view
      // was made visible only once the start-up asked for it, not before.
      assert.equal(log.of('createEnvironment')[0].windowShown, false, 'the environment before the window');
      const shown = log.entries.findIndex((e) => e.event === 'visible' && e.value);
      const hidden = log.entries.findIndex((e) => e.event === 'visible' && !e.value);
      assert.ok(shown > log.entries.findIndex((e) => e.event === 'createController'), 'shown after it was made');
      assert.ok(hidden === -1 || hidden < shown, 'never hidden again');
      assert.deepEqual(served(log, uri), [fixture(f.edition)]);
      // Its widget came from the CDN and was seen running.
      const init = await cdn.waitForReport((r) => r.kind === 'init' && r.href === uri, 90000);
      assert.equal(init.agentName, f.agent);
      await waitFor(() => run.widgetSeen() === 1, 90000, { what: 'the watcher reporting the widget' })
        .catch((e) => assert.fail(`${e.message}\n${run.seen()}`));

      // The disclaimer on the bottom panel.
      const bottom = await panelRect(desktop, win, 'bottom');
      const shot = await waitFor(async () => {
        const s = await screenshot(desktop);
        return s.count(bottom, WAITING).match > 50 && s;
      }, 60000, { what: 'the disclaimer' });
      assert.equal(shot.count(bottom, RED).match, 0);
      // Nothing else of the panel's texts above it: the web view fills the rest.
      const { client } = await frameGeometry(desktop, win.id);
      const above = { x: client.x, y: client.y, width: client.width, height: bottom.y - client.y };
      assert.equal(shot.count(above, WAITING).match, 0, 'panel text above the bottom panel');

      // Whatever the file holds later, a reload shows the window's own page.
      writeFileSync(page, '<p>someone else</p>');
      run.release('loaded');
      await log.mark('reloaded');
      await waitFor(() => served(log, uri).length === 2, 60000, { what: 'the reload' });
      await waitFor(() => run.widgetSeen() === 2, 90000, { what: 'the widget of the page loaded again' });
      assert.equal(log.loads(uri), 2);
      assert.deepEqual(served(log, uri), [fixture(f.edition), fixture(f.edition)]);

      // Browser data under %LOCALAPPDATA%; developer tools off; nothing of
      // the browser beside the program.
      const env = log.of('createEnvironment')[0];
      assert.equal(env.userDataFolder, `${wine.localAppDataWindows}\\Nolva.WebView2`);
      assert.equal(env.browserFolder, null);
      assert.equal(env.language, 'ro-RO', 'the chat is Romanian whatever the system speaks');
      assert.ok(existsSync(join(wine.localAppData, 'Nolva.WebView2')));
      assert.deepEqual(log.of('setting').filter((e) => e.name === 'AreDevToolsEnabled').map((e) => e.value), [false]);
      assert.deepEqual(readdirSync(dir.unix).sort(), ['Nolva.html', 'WebView2Loader.dll', 'nolva.exe']);
    });
  }
});

describe('the command line', () => {
  // Wine hands these to the program as a Windows command line, quoting
  // arguments with blanks and empty ones.
  const refused = [
    [],
    ['AUTO'],
    ['QZE'],
    ['AUTO', 'QZE', 'X'],
    ['AUTOX', 'QZE'],
    ['QZE', 'AUTO'],
    [' AUTO', 'QZE'],
    ['AUTO ', 'QZE'],
    ['', 'AUTO', ''],
    ['/?'],
    ['ÄUTO', 'QZE'],
  ];
  const accepted = [
    [['AUTO', 'QZE'], 'QZE'],
    [['auto', 'qze'], 'QZE'],
    [['AUTO', '', 'QZE'], 'QZE'],
    [['AUTO', ' QZE'], 'QZC'],
    [['Auto', 'QZC'], 'QZC'],
  ];

  let dir;
  before(() => { dir = wine.install('Pornire', [NOLVA_EXE, STANDIN_LOADER]); });

  // Side by side: each ends at once, and none may leave a window or a page.
  describe('refused', { concurrency: true }, () => {
    for (const args of refused) {
      test(`${JSON.stringify(args)} is refused`, { timeout: 180000 }, async () => {
        const log = new StandinLog(wine);
        const r = await wine.exec(`${dir.windows}\\nolva.exe`, args, { env: log.env(), timeout: 120000 });
        assertExitedCleanly(r, JSON.stringify(args));
        assert.deepEqual(log.entries, [], 'the web view was never started');
        assert.deepEqual((await clientWindows(desktop)).filter((w) => w.name === TITLE), []);
        assert.ok(!existsSync(join(dir.unix, 'Nolva.html')));
      });
    }
  });

  for (const [args, edition] of accepted) {
    test(`${JSON.stringify(args)} opens the ${edition} page`, { timeout: 300000 }, async () => {
      const log = new StandinLog(wine);
      const { proc, win } = await startNolva(desktop, wine, dir, args, { env: log.env(['mark loaded']) });
      await log.mark('loaded');
      assert.deepEqual(served(log, log.of('filter').at(-1).uri), [fixture(edition)]);
      await closeWithWindowManager(desktop, win.id);
      assertExitedCleanly(await proc.waitExit(60000), 'closed');
    });
  }
});
