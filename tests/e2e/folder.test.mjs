// The program in a folder whose name is not UTF-8 (byte 0xE9, as a Latin-1
// "é"): the page loads under its escaped file address and the widget starts.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop } from '../support/desktop.mjs';
import {
  NOLVA, PAGE, closeAndExit, describeLook, fixture, lookUntil, showsText, startCdn, windowOf,
} from './nolva.mjs';

let cdn;
before(async () => { cdn = await startCdn(); });
after(() => cdn?.close());

test('a folder name with byte 0xE9: the page loads, the widget starts', { timeout: 300000 }, async (t) => {
  const desktop = await startDesktop({ display: 125 });
  t.after(() => desktop.stop());
  const dir = Buffer.concat([Buffer.from(join(desktop.root, 'caf')), Buffer.from([0xe9])]);
  mkdirSync(dir);
  const file = (name) => Buffer.concat([dir, Buffer.from(`/${name}`)]);
  copyFileSync(NOLVA, file('nolva'));
  chmodSync(file('nolva'), 0o755);
  // The shell runs it from there, since a process name cannot carry the byte.
  const app = desktop.run('sh', ['-c', 'cd "$(printf "$1/caf\\351")" && exec ./nolva AUTO QZE', 'sh', desktop.root]);
  const win = await windowOf(desktop, app);

  const init = await cdn.waitForReport((r) => r.kind === 'init', 120000);
  assert.equal(init.href, `file://${desktop.root}/caf%E9/${PAGE}`);
  assert.ok(readFileSync(file(PAGE)).equals(fixture('QZE')), 'the page file beside the program');
  const shown = await lookUntil(desktop, win, (s) => showsText(s.panel.bottom));
  assert.ok(showsText(shown.panel.bottom), `the disclaimer: ${describeLook(shown)}`);
  await closeAndExit(desktop, win, app);
});
