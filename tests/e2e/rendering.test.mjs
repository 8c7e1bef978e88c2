// The engine's renderer as the program chooses it at its start: on a machine
// without a GPU render node it turns WebKitGTK's DMA-BUF renderer off for the
// engine's processes, and it never overrides a rendering choice the user's
// environment made. Seen in the environment the web process was started with.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { accessSync, constants, readdirSync, readFileSync } from 'node:fs';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { closeAndExit, install, launch, startCdn, windowOf } from './nolva.mjs';

const VARIABLE = 'WEBKIT_DISABLE_DMABUF_RENDERER';

// Whether this machine has a render node the program may use.
function hasRenderNode() {
  let names = [];
  try { names = readdirSync('/dev/dri'); } catch { return false; }
  return names.some((name) => {
    if (!name.startsWith('renderD')) return false;
    try {
      accessSync(`/dev/dri/${name}`, constants.R_OK | constants.W_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// The web process among the descendants of `pid`, or null.
function webProcessOf(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push({ pid: Number(entry), comm });
  }
  const pending = [...(children.get(pid) ?? [])];
  while (pending.length > 0) {
    const p = pending.pop();
    if (p.comm === 'WebKitWebProces') return p.pid;
    pending.push(...(children.get(p.pid) ?? []));
  }
  return null;
}

function environmentOf(pid) {
  const entries = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  return Object.fromEntries(entries.filter((e) => e.includes('=')).map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
}

// The tests' sessions have WEBKIT_DISABLE_COMPOSITING_MODE=1; a user's has no
// WEBKIT_* variable (undefined leaves it out).
const cases = [
  { name: 'a session that chose nothing', env: { WEBKIT_DISABLE_COMPOSITING_MODE: undefined }, expected: hasRenderNode() ? undefined : '1' },
  { name: 'a session that turned compositing off', env: {}, expected: undefined },
  { name: 'a session that keeps the renderer on', env: { WEBKIT_DISABLE_COMPOSITING_MODE: undefined, [VARIABLE]: '0' }, expected: '0' },
];

let cdn;
let desktop;
before(async () => {
  cdn = await startCdn();
  desktop = await startDesktop({ display: 191 });
});
after(async () => {
  await desktop?.stop();
  cdn?.close();
});

for (const c of cases) {
  test(`${c.name}: the web process starts with ${VARIABLE}=${c.expected ?? '(unset)'}`, { timeout: 180000 }, async () => {
    const { bin } = install(desktop, `app-${cases.indexOf(c)}`);
    const app = launch(desktop, bin, 'QZE', { env: c.env });
    const win = await windowOf(desktop, app);
    const web = await waitFor(() => webProcessOf(app.pid), 120000,
      { interval: 100, what: 'the program to start its web process' });
    assert.equal(environmentOf(web)[VARIABLE], c.expected);
    await closeAndExit(desktop, win, app);
  });
}
