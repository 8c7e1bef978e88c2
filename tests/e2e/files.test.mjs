// The page file beside the program: a folder it cannot write to, activations
// after the first, and several programs writing the same file at once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { findWindow, startDesktop, waitFor } from '../support/desktop.mjs';
import { MODULE_PATH } from '../support/standin/server.mjs';
import { tagProgram } from '../support/owner.mjs';
import { assertFilterCases, editions, questionFor } from '../page/expect.mjs';
import {
  PAGE, ask, closeAndExit, describeLook, fixture, install, launch, lookUntil, showsError, showsText, startCdn, windowOf,
} from './nolva.mjs';

let cdn;
before(async () => { cdn = await startCdn({ onReport: tagProgram }); });
after(() => cdn?.close());

const inits = () => cdn.reports.filter((r) => r.kind === 'init');
const moduleLoads = () => cdn.requests.filter((r) => r.method === 'GET' && r.path === MODULE_PATH).length;
const leftovers = (dir) => readdirSync(dir).filter((f) => f.startsWith(`.${PAGE}.`));

// Side by side: the first never gets as far as a page, so the widget's
// starts and the module's loads the second counts are its own.
describe('one program', { concurrency: true }, () => {
  test('a read-only program folder gets a red notice and no page', { timeout: 300000 }, async (t) => {
    const desktop = await startDesktop({ display: 97 });
    t.after(() => desktop.stop());
    const { dir, bin, page } = install(desktop);
    // Read-only for this program only, in a mount namespace of its own.
    const readOnly = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 125; shift; exec "$@"';
    const app = desktop.run('unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c', readOnly, 'sh', dir, bin, 'AUTO', 'QZE']);
    const win = await windowOf(desktop, app);

    const seen = await lookUntil(desktop, win, (s) => showsError(s.panel.bottom), 120000);
    assert.ok(showsError(seen.panel.bottom), `red notice on the bottom panel: ${describeLook(seen)}`);
    assert.ok(app.running, `still running: ${app.stderr.slice(-2000)}`);
    assert.deepEqual(readdirSync(dir), ['nolva'], 'nothing written beside the program');
    await closeAndExit(desktop, win, app);
    assert.equal(existsSync(page), false);
  });

  test('activating the window again neither rewrites nor reloads the page', { timeout: 300000 }, async (t) => {
    const desktop = await startDesktop({ display: 98 });
    t.after(() => desktop.stop());
    const { bin, page } = install(desktop);
    const before = inits().length;
    const app = launch(desktop, bin, 'QZE');
    const win = await windowOf(desktop, app);
    const init = await cdn.waitForReport((r) => r.kind === 'init' && inits().indexOf(r) >= before, 120000);
    const written = statSync(page, { bigint: true }).mtimeNs;
    const loads = moduleLoads();
    const shown = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));

    // Another window takes the focus, then ours gets it back; twice.
    desktop.run('xmessage', ['-geometry', '+0+0', 'focus']);
    const otherWin = await findWindow(desktop, { className: 'Xmessage' });
    const activeIs = async (id) => {
      const out = await desktop.tool('xprop', ['-root', '_NET_ACTIVE_WINDOW']);
      return Number.parseInt(out.match(/0x[0-9a-f]+/i)?.[0] ?? '0', 16) === id;
    };
    for (let round = 0; round < 2; round++) {
      for (const id of [otherWin.id, win.id]) {
        await desktop.tool('xdotool', ['windowactivate', '--sync', String(id)]);
        await waitFor(() => activeIs(id), 60000, { what: `window ${id} active` });
      }
    }

    // A chat round after that: the page still answers, and was not loaded again.
    const answer = await ask(desktop, cdn, shown.view, init, questionFor({ edition: 'QZE' }));
    assert.equal(answer.error, null);
    assert.equal(inits().length, before + 1, 'one page load in all');
    assert.equal(moduleLoads(), loads, 'the widget was not fetched again');
    assert.equal(statSync(page, { bigint: true }).mtimeNs, written, 'page file not written again');
    await closeAndExit(desktop, win, app);
  });
});

test('six programs started together from one folder each load their own edition\'s page whole', { timeout: 400000 }, async (t) => {
  const desktop = await startDesktop({ display: 99 });
  t.after(() => desktop.stop());
  const { dir, bin, page } = install(desktop);
  const before = inits().length;
  const editionsStarted = ['QZE', 'qzc', 'QZC', 'qze', 'QZE', 'QZC'];
  const apps = editionsStarted.map((edition) => launch(desktop, bin, edition));
  const wins = await Promise.all(apps.map((app) => windowOf(desktop, app, 180000)));
  // Each is activated at least once, whatever focus openbox gave on mapping.
  for (const win of wins) await desktop.tool('xdotool', ['windowactivate', '--sync', String(win.id)]);

  await waitFor(() => inits().length >= before + apps.length, 240000, { what: `${apps.length} page loads` });
  // Each program's widget talks to its own edition's agent.
  const agentOf = (edition) => editions.find((e) => e.edition === edition.toUpperCase()).agentName;
  const loaded = inits().slice(before);
  assert.deepEqual(loaded.map((init) => init.program).sort(), apps.map((app) => app.pid).sort(), 'one page load per program');
  for (const init of loaded) {
    const i = apps.findIndex((app) => app.pid === init.program);
    assert.equal(init.agentName, agentOf(editionsStarted[i]), `program ${i} (${editionsStarted[i]})`);
    assertFilterCases(init);
  }
  for (const app of apps) assert.ok(app.running, `still running: ${app.stderr.slice(-2000)}`);

  const file = readFileSync(page);
  assert.ok(['QZE', 'QZC'].some((e) => file.equals(fixture(e))), 'the page file is one edition\'s page whole');
  assert.deepEqual(leftovers(dir), [], 'no temporary files left');

  for (const [i, app] of apps.entries()) await closeAndExit(desktop, wins[i], app);
  assert.equal(inits().length, before + apps.length, 'one page load per program');
});
