// The real program under pressure: twenty starts at once from one folder with
// both editions mixed, and one start pushed around (activations, resizes,
// moves) while it waits for a slow web engine.
//
// Run inside the private network, as root:
//   NOLVA_BIN=build/nolva tests/support/netns-run node --test tests/stress/concurrent.test.mjs
// Desktops on :101 and :102, or on spare numbers when another run holds them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clientWindows, closeWithWindowManager, findWindow, sleep, startDesktop, waitFor } from '../support/desktop.mjs';
import { startCdn } from '../support/standin/server.mjs';
import { tagProgram } from '../support/owner.mjs';

const NOLVA = process.env.NOLVA_BIN ?? fileURLToPath(new URL('../../build/nolva', import.meta.url));
const PAGE = 'Nolva.html';
const WEB_PROCESS = join(execFileSync('pkg-config', ['--variable=libdir', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim(),
  'webkit2gtk-4.1', 'WebKitWebProcess');

// Each edition's page as the program must write it, and the agent it names.
const fixtureDir = fileURLToPath(new URL('../fixtures/page/', import.meta.url));
const pages = ['QZE', 'QZC'].map((edition) => {
  const bytes = readFileSync(join(fixtureDir, `${edition}.Nolva.html`));
  const agentName = /agentName:\s*"([^"]+)"/.exec(bytes.toString('utf8'))[1];
  return { edition, bytes, agentName };
});


// A copy of the program in a folder of its own: it writes its page beside itself.
function installCopy(desktop) {
  const dir = join(desktop.root, 'app');
  mkdirSync(dir, { recursive: true });
  const bin = join(dir, 'nolva');
  copyFileSync(NOLVA, bin);
  chmodSync(bin, 0o755);
  return { dir, bin };
}

const inits = (cdn) => cdn.reports.filter((r) => r.kind === 'init');
const moduleLoads = (cdn) => cdn.requests.filter((r) => r.method === 'GET' && r.path.endsWith('/web.js'));

// Fails at once when one of `apps` has ended, instead of waiting out the time.
function assertAllRunning(apps) {
  const gone = apps.filter((a) => !a.running);
  assert.deepEqual(gone.map((a) => ({ pid: a.pid, code: a.result.code, signal: a.result.signal, stderr: a.result.stderr.slice(-1500) })), [],
    'programs that ended on their own');
}

// Closes the program's window the way a user does and expects a clean exit.
async function closeAll(desktop, apps) {
  const windows = await clientWindows(desktop);
  for (const app of apps) {
    const win = windows.find((w) => w.pid === app.pid);
    assert.ok(win, `window of pid ${app.pid}`);
    await closeWithWindowManager(desktop, win.id);
  }
  for (const app of apps) {
    const r = await app.waitExit(120000);
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr.slice(-2000));
  }
}

test('twenty starts at once from one folder, both editions', { timeout: 540000 }, async (t) => {
  const desktop = await startDesktop({ display: 101 });
  t.after(() => desktop.stop());
  const cdn = await startCdn({ onReport: tagProgram });
  t.after(() => cdn.close());
  // Every module trickles in for longer than a widget may stay dead while
  // nothing arrives: each page must be judged on what arrives, never on the
  // clock, and still be loaded once.
  cdn.setModuleMode('trickle');
  const { dir, bin } = installCopy(desktop);

  const spellings = [['AUTO', 'QZE'], ['auto', 'qzc'], ['Auto', 'QZC'], ['AUTO', 'qze'], ['auto', 'QZE']];
  const starts = Array.from({ length: 20 }, (_, i) => spellings[i % spellings.length]);
  const apps = starts.map((args) => desktop.run(bin, args, { cwd: dir }));

  await waitFor(() => {
    assertAllRunning(apps);
    return inits(cdn).length >= apps.length;
  }, 420000, { interval: 250, what: `${apps.length} widget starts` }).catch((e) => {
    const started = new Set(inits(cdn).map((r) => r.program));
    const silent = apps.filter((a) => !started.has(a.pid)).map((a) => a.pid);
    throw new Error(`${e.message}; ${inits(cdn).length} starts, ${moduleLoads(cdn).length} module loads; `
      + `not started: ${silent.join(' ')}`);
  });

  // Every page that ran was whole and its program's own: its script reached
  // the widget with the agent of the edition that program was started with.
  const seen = inits(cdn).map((r) => ({ program: r.program, agent: r.agentName }));
  const expected = apps.map((app, i) => ({
    program: app.pid, agent: pages.find((p) => p.edition === starts[i][1].toUpperCase()).agentName,
  }));
  const byProgram = (a, b) => a.program - b.program;
  assert.deepEqual(seen.sort(byProgram), expected.sort(byProgram));
  // The programs share one home: one may find the module in the cache that
  // another one filled.
  const fetched = moduleLoads(cdn).length;
  assert.ok(fetched >= 1 && fetched <= apps.length, `the widget module was fetched at most once per program (${fetched} times)`);
  assertAllRunning(apps);

  await closeAll(desktop, apps);

  const page = readFileSync(join(dir, PAGE));
  assert.ok(pages.some((p) => p.bytes.equals(page)), `the page file is one edition's page, byte for byte (${page.length} bytes)`);
  assert.deepEqual(readdirSync(dir).sort(), [PAGE, 'nolva'], 'nothing but the program and its page');
});

test('activations, resizes and moves while the web engine starts', { timeout: 400000 }, async (t) => {
  const desktop = await startDesktop({ display: 102 });
  t.after(() => desktop.stop());
  const cdn = await startCdn();
  t.after(() => cdn.close());
  const { dir, bin } = installCopy(desktop);

  // The engine's web process, slowed: the real one stays reachable under
  // another name, and the one the program starts waits before running it.
  const real = join(desktop.root, 'real-web-process');
  writeFileSync(real, '');
  const slow = join(desktop.root, 'slow-web-process');
  const slowed = join(desktop.root, 'slowed');
  writeFileSync(slow, `#!/bin/sh\necho "$$" >>'${slowed}'\nsleep 3\nexec '${real}' "$@"\n`, { mode: 0o755 });
  const binds = [[WEB_PROCESS, real], [slow, WEB_PROCESS]];

  // Something else to give the focus to.
  desktop.run('xmessage', ['-geometry', '240x80+20+20', 'other']);
  const other = await findWindow(desktop, { className: 'Xmessage' }, 120000);

  const app = desktop.run(bin, ['AUTO', 'QZE'], { cwd: dir, binds });
  const win = await findWindow(desktop, { pid: app.pid }, 120000);
  const id = String(win.id);
  const xdo = (...args) => desktop.tool('xdotool', args, { timeout: 60000 });

  // Round after round until the page is up: focus away and back, a new
  // size, a new place.
  let rounds = 0;
  while (inits(cdn).length === 0 && rounds < 200) {
    assertAllRunning([app]);
    await xdo('windowactivate', '--sync', String(other.id));
    await xdo('windowactivate', '--sync', id);
    await xdo('windowsize', id, String(600 + (rounds % 5) * 60), String(500 + (rounds % 3) * 80));
    await xdo('windowmove', id, String(100 + (rounds % 4) * 50), String(rounds % 2 === 0 ? 0 : 40));
    rounds++;
  }
  const init = await cdn.waitForReport((r) => r.kind === 'init', 180000);
  t.diagnostic(`${rounds} rounds before the page was up`);
  assert.ok(rounds >= 3, `only ${rounds} rounds happened before the page was up`);
  assert.ok(readFileSync(slowed, 'utf8').trim().split('\n').length >= 1, 'the slowed web process ran');
  assert.equal(init.agentName, pages[0].agentName);

  // More activations once the page is up start nothing either.
  for (let i = 0; i < 3; i++) {
    await xdo('windowactivate', '--sync', String(other.id));
    await xdo('windowactivate', '--sync', id);
  }
  await sleep(3000);
  assert.equal(inits(cdn).length, 1, 'one widget start');
  assert.equal(moduleLoads(cdn).length, 1, 'one module load');
  assert.ok(pages[0].bytes.equals(readFileSync(join(dir, PAGE))), 'the QZE page');
  assertAllRunning([app]);

  await closeAll(desktop, [app]);
});
