// How the program reacts to its command line: refused starts leave no trace,
// accepted ones need a display and then open the window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { clientWindows, findWindow, startDesktop, startNoDisplay } from '../support/desktop.mjs';

const NOLVA = process.env.NOLVA_BIN ?? fileURLToPath(new URL('../../build/nolva', import.meta.url));
const TITLE = 'Eu sunt Nolva!';

const refused = [
  [],
  ['AUTO'],
  ['QZE'],
  ['AUTO', 'QZE', 'X'],
  ['AUTOX', 'QZE'],
  ['AUT', 'QZE'],
  ['QZE', 'AUTO'],
  [' AUTO', 'QZE'],
  ['AUTO ', 'QZE'],
  ['', 'AUTO', ''],
  ['', '', ''],
  ['--help'],
  ['--display=:0', 'AUTO', 'QZE'],
  ['ÄUTO', 'QZE'],
];

const accepted = [
  ['AUTO', 'QZE'],
  ['auto', 'qze'],
  ['AUTO', '', 'QZE'],
  ['AUTO', ' QZE'],
  ['Auto', 'QZC'],
];

const show = (args) => JSON.stringify(args);

describe('refused starts', () => {
  let bare;
  let desktop;
  before(async () => {
    bare = startNoDisplay();
    desktop = await startDesktop({ display: 80 });
  });
  after(async () => {
    await bare?.stop();
    await desktop?.stop();
  });

  for (const args of refused) {
    test(`${show(args)} exits 0 silently, with and without a display`, async () => {
      for (const session of [bare, desktop]) {
        const p = session.run(NOLVA, args, { offline: true });
        const r = await p.waitExit(60000);
        assert.deepEqual({ code: r.code, signal: r.signal, stdout: r.stdout, stderr: r.stderr },
          { code: 0, signal: null, stdout: '', stderr: '' }, `display ${session.display}`);
      }
      assert.deepEqual((await clientWindows(desktop)).filter((w) => w.name === TITLE), []);
    });
  }
});

describe('accepted starts', () => {
  test('without a display fail with one line on stderr', async (t) => {
    const bare = startNoDisplay();
    t.after(() => bare.stop());
    for (const args of [['AUTO', 'QZE'], ['auto', 'other']]) {
      const r = await bare.run(NOLVA, args, { offline: true }).waitExit(60000);
      assert.equal(r.signal, null, show(args));
      assert.notEqual(r.code, 0, show(args));
      assert.match(r.stderr, /^[^\n]*\S[^\n]*\n?$/, `${show(args)} stderr: ${r.stderr}`);
    }
  });

  describe('with a display open the window', () => {
    let desktop;
    before(async () => { desktop = await startDesktop({ display: 80 }); });
    after(() => desktop?.stop());

    for (const args of accepted) {
      test(show(args), { timeout: 240000 }, async () => {
        const p = desktop.run(NOLVA, args, { offline: true });
        try {
          const win = await findWindow(desktop, { pid: p.pid }, 120000);
          assert.equal(win.name, TITLE);
          const own = (await clientWindows(desktop)).filter((w) => w.pid === p.pid);
          assert.equal(own.length, 1, JSON.stringify(own));
        } finally {
          await p.stop();
        }
      });
    }
  });
});
