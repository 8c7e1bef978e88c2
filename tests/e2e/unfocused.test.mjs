// A window manager that leaves the focus where it is when a window appears
// (openbox with focusNew off) never activates the program's window: the chat
// comes up all the same, with no click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop } from '../support/desktop.mjs';
import { closeAndExit, describeLook, install, launch, lookUntil, showsText, startCdn, windowOf } from './nolva.mjs';

test('a window that is shown but never activated starts the chat', { timeout: 300000 }, async (t) => {
  const cdn = await startCdn();
  t.after(() => cdn.close());
  const desktop = await startDesktop({ display: 171, focusNew: false });
  t.after(() => desktop.stop());
  const { bin } = install(desktop);

  const initSeen = cdn.waitForReport((r) => r.kind === 'init', 120000);
  initSeen.catch(() => {}); // awaited below; not unhandled if the window never comes
  const app = launch(desktop, bin, 'QZE');
  const win = await windowOf(desktop, app);
  await initSeen;

  const active = await desktop.tool('xprop', ['-root', '_NET_ACTIVE_WINDOW']);
  const activeId = Number.parseInt(active.match(/0x[0-9a-f]+/i)?.[0] ?? '0', 16);
  assert.notEqual(activeId, win.id, `the window was not activated: ${active.trim()}`);
  const look = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));
  assert.ok(showsText(look.panel.bottom), `the disclaimer under the page: ${describeLook(look)}`);
  await closeAndExit(desktop, win, app);
});
