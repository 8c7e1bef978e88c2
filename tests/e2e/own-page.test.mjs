// Each window shows its own edition's page, whatever another Nolva started
// from the same folder writes over the file meanwhile: at the start and at
// every later load. Each report of the stand-in widget is tied to the program
// whose web engine sent it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { tagProgram } from '../support/owner.mjs';
import { MODULE_PATH } from '../support/standin/server.mjs';
import { editions } from '../page/expect.mjs';
import { webProcesses } from './browser/assistant.mjs';
import { closeAndExit, fixture, install, launch, press, startCdn, windowOf } from './nolva.mjs';

const agentOf = (edition) => editions.find((e) => e.edition === edition).agentName;

let cdn;
before(async () => { cdn = await startCdn({ onReport: tagProgram, control: true }); });
after(() => cdn?.close());

// The widget's start after the first `seen` ones in the program `app`.
function nextInit(app, seen) {
  return waitFor(() => {
    if (!app.running) throw new Error(`program ended: ${app.stderr.slice(-2000)}`);
    const inits = cdn.reports.filter((r) => r.kind === 'init' && r.program === app.pid);
    return inits.length > seen && inits.at(-1);
  }, 120000, { what: `widget start ${seen + 1} in pid ${app.pid}` });
}

test('QZE and QZC from one folder each talk to their own agent, at every load', { timeout: 480000 }, async (t) => {
  const desktop = await startDesktop({ display: 120 });
  t.after(() => desktop.stop());
  const { bin, page } = install(desktop);
  const href = pathToFileURL(page).href;
  const own = (init, load) => ({ agent: init.agentName, href: init.href, load });

  // Both at the same moment.
  const [qze, qzc] = ['QZE', 'QZC'].map((edition) => launch(desktop, bin, edition));
  const [win, qzcWin] = [await windowOf(desktop, qze), await windowOf(desktop, qzc)];
  for (const w of [win, qzcWin]) await desktop.tool('xdotool', ['windowactivate', '--sync', String(w.id)]);
  assert.deepEqual(own(await nextInit(qze, 0), 'QZE'), { agent: agentOf('QZE'), href, load: 'QZE' });
  assert.deepEqual(own(await nextInit(qzc, 0), 'QZC'), { agent: agentOf('QZC'), href, load: 'QZC' });
  await closeAndExit(desktop, qzcWin, qzc);

  // QZC once more, after QZE: the file holds the QZC page from now on.
  const later = launch(desktop, bin, 'QZC');
  const laterWin = await windowOf(desktop, later);
  assert.equal((await nextInit(later, 0)).agentName, agentOf('QZC'));
  await closeAndExit(desktop, laterWin, later);
  assert.ok(readFileSync(page).equals(fixture('QZC')), 'the file holds the QZC page');

  const loads = [
    { name: 'F5', act: () => press(desktop, win, 'F5') },
    { name: 'Ctrl+R', act: () => press(desktop, win, 'ctrl+r') },
    { name: 'a crashed web process', act: () => webProcesses(qze.pid).forEach((pid) => process.kill(pid, 'SIGKILL')) },
  ];
  for (const [i, { name, act }] of loads.entries()) {
    await act();
    assert.deepEqual(own(await nextInit(qze, i + 1), name), { agent: agentOf('QZE'), href, load: name });
  }
  // The page cannot load anything in its place, the file included: the
  // QZE document stays, conversation and all.
  // Asked again if a refused navigation cut the request short.
  const alive = async () => {
    for (let i = 1; ; i++) {
      const seen = cdn.reports.length;
      cdn.command({ op: 'alive' });
      const found = await waitFor(() => cdn.reports.slice(seen).find((r) => r.kind === 'alive' && r.program === qze.pid),
        15000, { what: 'the page to answer' }).catch((e) => { if (i >= 6) throw e; });
      if (found) return found;
    }
  };
  const { since } = await alive();
  for (const target of ['https://cdn.jsdelivr.net/npm/alta', href]) {
    cdn.command({ op: 'navigate', href: target });
    assert.equal((await alive()).since, since, `the same document after a script loaded ${target}`);
  }
  assert.equal(cdn.reports.filter((r) => r.kind === 'init' && r.program === qze.pid).length, loads.length + 1);
  // The module was fetched as a page loaded from its file fetches it: with
  // the file's (opaque) origin.
  const origins = new Set(cdn.requests.filter((r) => r.path === MODULE_PATH).map((r) => r.origin));
  assert.deepEqual([...origins], ['null']);
  await closeAndExit(desktop, win, qze);
});
