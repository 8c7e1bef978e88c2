// A signal while the engine check waits on a helper that never answers: the
// program ends as a signal ends it, and leaves no helper and no temporary
// page file behind. Each case has its own desktop and runs beside the others.
// The same for a web process stopped while the chat runs, whether the window
// is closed or a signal ends the program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, startDesktop, waitFor } from '../support/desktop.mjs';
import { WEB_PROCESS, closeWindow, install, launch, startCdn, windowOf } from './nolva.mjs';

// Alive, and not a zombie waiting for its parent to reap it.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

const cases = [
  { signal: 'SIGTERM', display: 131 },
  { signal: 'SIGINT', display: 132 },
  { signal: 'SIGKILL', display: 133 },
];

describe('signals during the engine wait', { concurrency: true }, () => {
  for (const { signal, display } of cases) {
    test(`${signal}: the program ends by it, no helper and no temporary file left`, { timeout: 300000 }, async (t) => {
      const desktop = await startDesktop({ display });
      t.after(() => desktop.stop());
      // A helper that writes down who it is, then never answers.
      const pidFile = join(desktop.root, 'helper.pid');
      const helper = join(desktop.root, 'helper-hang');
      writeFileSync(helper, `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 1000\n`, { mode: 0o755 });
      const { dir, bin } = install(desktop);
      const app = launch(desktop, bin, 'QZE', { binds: [[helper, WEB_PROCESS]] });
      await windowOf(desktop, app);
      const pid = await waitFor(() => {
        try {
          return Number(readFileSync(pidFile, 'utf8').trim());
        } catch {
          return 0;
        }
      }, 60000, { what: 'the hung helper' });
      assert.ok(alive(pid), 'the helper runs while the program waits');

      process.kill(app.pid, signal);
      const r = await app.waitExit(60000);
      assert.equal(r.signal, signal, `ended by ${signal}: ${JSON.stringify({ code: r.code, stderr: r.stderr.slice(-2000) })}`);
      await waitFor(() => !alive(pid), 60000, { what: `helper ${pid} to end` }).catch(() => {});
      assert.equal(alive(pid), false, 'the helper ended with the program');
      assert.deepEqual(readdirSync(dir).filter((n) => n.startsWith('.Nolva.html.')), [], 'no temporary page file');
    });
  }
});

// Every process below `pid`.
function descendants(pid) {
  const children = (p) => {
    try {
      return readdirSync(`/proc/${p}/task`).flatMap((task) =>
        readFileSync(`/proc/${p}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    } catch {
      return [];
    }
  };
  const found = [];
  for (let pending = children(pid); pending.length;) {
    const next = pending.pop();
    found.push(next);
    pending.push(...children(next));
  }
  return found;
}

const stopped = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'T';
  } catch {
    return false;
  }
};

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

describe('a web process stopped while the chat runs', { concurrency: true }, () => {
  let cdn;
  before(async () => { cdn = await startCdn(); });
  after(() => cdn?.close());

  const ends = [
    { how: 'the window closed', display: 245, end: (desktop, win) => closeWindow(desktop, win), exit: { code: 0, signal: null } },
    { how: 'SIGTERM', display: 246, end: (desktop, win, app) => process.kill(app.pid, 'SIGTERM'), exit: { code: null, signal: 'SIGTERM' } },
    { how: 'SIGHUP', display: 247, end: (desktop, win, app) => process.kill(app.pid, 'SIGHUP'), exit: { code: null, signal: 'SIGHUP' } },
  ];
  for (const { how, display, end, exit } of ends) {
    test(`${how}: the program ends, and nothing of it is left`, { timeout: 300000 }, async (t) => {
      const desktop = await startDesktop({ display });
      t.after(() => desktop.stop());
      const { bin } = install(desktop);
      const app = launch(desktop, bin, 'QZE');
      const win = await windowOf(desktop, app);
      await waitFor(() => cdn.reports.some((r) => r.kind === 'init' && descendants(app.pid).some((p) => comm(p).startsWith('WebKitWebProces'))),
        120000, { what: 'the chat to run in a web process' }).catch(() => {});
      const helpers = descendants(app.pid);
      const web = helpers.filter((p) => comm(p).startsWith('WebKitWebProces'));
      assert.ok(web.length > 0, `a web process runs: ${helpers.map(comm).join(', ')}`);
      for (const pid of web) process.kill(pid, 'SIGSTOP');
      await waitFor(() => web.every(stopped), 60000, { what: 'the web process to stop' });

      await end(desktop, win, app);
      const r = await app.waitExit(60000);
      assert.deepEqual({ code: r.code, signal: r.signal }, exit, r.stderr.slice(-2000));
      await waitFor(() => !helpers.some(alive), 60000, { what: 'every helper to end' }).catch(() => {});
      assert.deepEqual(helpers.filter(alive).map((p) => `${p} ${comm(p)}`), [], 'nothing of the program is left');
    });
  }
});

// Started under nohup or as a background job, the program keeps the signals
// its starter set to be ignored; the others still end it.
test('SIGHUP and SIGINT ignored at start stay ignored; SIGTERM still ends it', { timeout: 300000 }, async (t) => {
  const desktop = await startDesktop({ display: 134 });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);
  const app = desktop.run('sh', ['-c', 'trap "" HUP INT; exec "$0" "$@"', bin, 'AUTO', 'QZE']);
  const win = await windowOf(desktop, app);

  for (const signal of ['SIGHUP', 'SIGINT']) process.kill(app.pid, signal);
  await sleep(1000);
  assert.ok(app.running, `still running after SIGHUP and SIGINT: ${app.stderr.slice(-2000)}`);
  await desktop.tool('xprop', ['-id', String(win.id), '_NET_WM_PID']); // the window is still there

  process.kill(app.pid, 'SIGTERM');
  const r = await app.waitExit(60000);
  assert.equal(r.signal, 'SIGTERM', `ended by SIGTERM: ${JSON.stringify({ code: r.code, stderr: r.stderr.slice(-2000) })}`);
});
