// The installed program is one file that runs from wherever it is copied:
// `cmake --install` puts only bin/nolva into the prefix, and a copy of it in
// another folder, with the source and build trees out of sight, opens its
// window and writes its page beside itself.
//
// Usage: NOLVA_BUILD_DIR=build node --test tools/install.test.mjs
// (as root: the trees are hidden with a bind mount). Desktop on :100, or a
// spare number when another run holds it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { findWindow, startDesktop, waitFor } from '../tests/support/desktop.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const build = resolve(process.env.NOLVA_BUILD_DIR ?? join(root, 'build'));
const fixture = readFileSync(join(root, 'tests/fixtures/page/QZE.Nolva.html'));

// Every file below `dir`, relative to it.
function filesBelow(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory()
    ? filesBelow(join(dir, e.name), `${prefix}${e.name}/`)
    : [`${prefix}${e.name}`]));
}

test('installed binary runs on its own from another folder', { timeout: 300000 }, async (t) => {
  const desktop = await startDesktop({ display: 100 });
  t.after(() => desktop.stop());

  const prefix = join(desktop.root, 'prefix');
  execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'pipe' });
  assert.deepEqual(filesBelow(prefix), ['bin/nolva']);

  // Nothing it loads may come from the trees it was built in.
  const libs = execFileSync('ldd', [join(prefix, 'bin/nolva')], { encoding: 'utf8' });
  for (const tree of [root, build]) assert.ok(!libs.includes(tree), `links into ${tree}:\n${libs}`);

  const elsewhere = join(desktop.root, 'elsewhere');
  mkdirSync(elsewhere);
  const bin = join(elsewhere, 'nolva');
  copyFileSync(join(prefix, 'bin/nolva'), bin);
  chmodSync(bin, 0o755);

  const empty = join(desktop.root, 'empty');
  mkdirSync(empty);
  const app = desktop.run(bin, ['AUTO', 'QZE'], {
    cwd: elsewhere,
    offline: true,
    // The build folder first: it may lie inside the source tree.
    binds: [[empty, build], [empty, root], [empty, prefix]],
  });
  const win = await findWindow(desktop, { pid: app.pid }, 120000);
  assert.equal(win.name, 'Eu sunt Nolva!');

  const page = join(elsewhere, 'Nolva.html');
  await waitFor(() => {
    if (!app.running) throw new Error(`program ended: ${JSON.stringify(app.result)}`);
    try {
      return readFileSync(page).equals(fixture);
    } catch {
      return false;
    }
  }, 120000, { what: 'the QZE page beside the copy' });

  await desktop.tool('wmctrl', ['-i', '-c', `0x${win.id.toString(16)}`]);
  const r = await app.waitExit(60000);
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr.slice(-2000));
});
