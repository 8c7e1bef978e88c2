// What the assistant's web view does with links, permission requests, a
// crashing web process, a CDN outage and zoom keys, seen from outside: the
// stand-in widget renders what to click and reports what the page saw, a
// stand-in default browser writes down every address handed to the system.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { clientWindows, startDesktop, waitFor } from '../support/desktop.mjs';
import { answer } from '../support/standin/cases.mjs';
import { Assistant, installRecorder, startCdn, webProcesses } from './browser/assistant.mjs';

const DIALOG_TITLE = 'Nolva: cerere de permisiune';
// Bounds for a hang only; the waits inside end on events.
const SHORT = { timeout: 300000 };
const LONG = { timeout: 480000 };

const showsPage = (look) => look.page > 0.9 && look.text >= 20 && look.error === 0;
const showsError = (look) => look.error >= 20 && look.text === 0;

let cdn;
before(async () => { cdn = await startCdn(); });
after(() => cdn?.close());

describe('on the assistant page', () => {
  let desktop;
  let recorder;
  let a;
  let pageFile;

  before(async () => {
    desktop = await startDesktop({ display: 110 });
    recorder = installRecorder(desktop);
    a = await Assistant.start(desktop, cdn);
    await a.waitReports('init', 0);
    pageFile = a.pageBytes();
  });
  after(() => desktop?.stop());

  // Clicks each item, then a last web link, and checks that exactly the
  // `expected` addresses went to the default browser, once each. Clicks are
  // handled in order, so once the last link is in, the others are too.
  async function clickAll(items, expected) {
    const sentinel = { id: 'sentinel', href: 'https://example.org/ultimul', target: '_blank' };
    const { rects } = await a.command({ op: 'links', items: [...items, sentinel] }, 'links');
    recorder.clear();
    for (const item of items) await a.click(rects[item.id]);
    await a.click(rects.sentinel);
    const want = [...expected, sentinel.href].sort();
    await waitFor(() => recorder.opened().includes(sentinel.href) && recorder.opened().length >= want.length, 60000,
      { what: 'the last link to be opened' }).catch((e) => {
      throw new Error(`${e.message}; opened: ${JSON.stringify(recorder.opened())}; widget starts: ${a.reports('init').length}`);
    });
    assert.deepEqual(recorder.opened().sort(), want);
  }

  // The same document is still shown: no new start of the widget, the same
  // page file, the page's colour on screen above the disclaimer.
  async function assertStillOnPage(inits) {
    assert.equal(a.reports('init').length, inits, 'the page was not left or reloaded');
    assert.ok(a.pageBytes().equals(pageFile), 'the page file is unchanged');
    const look = await a.lookUntil(showsPage);
    assert.ok(showsPage(look), `the page above the disclaimer: ${JSON.stringify(look)}`);
  }

  test('web and mail links open once each in the default browser, the window stays on the page', SHORT, async () => {
    const items = [
      { id: 'blank', href: 'https://example.org/sursa?doc=1#p2', target: '_blank' },
      { id: 'plain', href: 'http://example.org/pagina' },
      { id: 'open', open: 'https://example.org/fereastra' },
      { id: 'mail', href: 'mailto:nolva@example.org?subject=Salut' },
    ];
    const inits = a.reports('init').length;
    await clickAll(items, items.map((i) => i.href ?? i.open));
    await assertStillOnPage(inits);
  });

  test('script, file, data and custom-scheme links are refused without effect', SHORT, async () => {
    const file = pathToFileURL(join(desktop.root, 'nota.txt')).href;
    writeFileSync(fileURLToPath(file), 'o nota\n');
    const items = [
      { id: 'script', href: 'javascript:document.body.remove()', target: '_blank' },
      { id: 'file', href: file },
      { id: 'file-blank', href: file, target: '_blank' },
      { id: 'custom', href: 'nolva-test:deschide' },
      { id: 'custom-blank', href: 'nolva-test:fereastra', target: '_blank' },
      { id: 'data-blank', href: 'data:text/html,<p>alt continut</p>', target: '_blank' },
      { id: 'data-open', open: 'data:text/plain,alt continut' },
    ];
    // Handed to the system, each of them would be recorded.
    recorder.clear();
    for (const { href, open } of items) await desktop.tool('gio', ['open', href ?? open]);
    await waitFor(() => recorder.opened().length === items.length, 60000, { what: 'the recorder to take every scheme' });

    const inits = a.reports('init').length;
    await clickAll(items, []);
    await assertStillOnPage(inits);
  });

  test('a script sending the page elsewhere is refused: the same document stays, nothing opens', SHORT, async () => {
    const inits = a.reports('init').length;
    const { since } = await a.alive();
    cdn.command({ op: 'navigate', href: 'https://example.org/altundeva' });
    assert.equal((await a.alive()).since, since);
    await clickAll([], []);
    await assertStillOnPage(inits);
  });

  const dialogs = async () => (await clientWindows(desktop)).filter((w) => w.pid === a.app.pid && w.name === DIALOG_TITLE);

  // Escape and closing the dialog say no, only "Permite" says yes.
  const permissions = [
    { what: 'notifications', key: 'Escape', result: 'denied' },
    { what: 'pointerlock', key: 'alt+F4', result: 'denied' },
    { what: 'geolocation', key: 'alt+p', result: 'granted' },
  ];
  for (const { what, key, result } of permissions) {
    test(`${what}: ${key} in the dialog gives ${result}, and so does the next request, unasked`, SHORT, async () => {
      // A click, as browsers take permission requests only from the user.
      const request = async () => {
        const { rects } = await a.command({ op: 'links', items: [{ id: 'ask', ask: what }] }, 'links');
        const seen = a.reports('permission').length;
        await a.click(rects.ask);
        return seen;
      };

      const seen = await request();
      const [dialog] = await waitFor(async () => {
        const found = await dialogs();
        return found.length > 0 && found;
      }, 60000, { what: 'the permission dialog' });
      const transient = await desktop.tool('xprop', ['-id', String(dialog.id), 'WM_TRANSIENT_FOR']);
      assert.match(transient, new RegExp(`window id # 0x0*${a.win.id.toString(16)}\\b`), 'the dialog belongs to the window');
      await a.xdotool('windowactivate', '--sync', dialog.id);
      await a.xdotool('key', key);
      assert.equal((await a.waitReports('permission', seen)).result, result);
      await waitFor(async () => (await dialogs()).length === 0, 60000, { what: 'the dialog to close' });

      // A new document asks the browser again; nobody answers a dialog now.
      const inits = a.reports('init').length;
      await a.keys('F5');
      await a.waitReports('init', inits);
      const again = await request();
      assert.equal((await a.waitReports('permission', again)).result, result);
      assert.deepEqual(await dialogs(), []);
    });
  }

  test('Ctrl with +, -, 0 and the wheel zooms the page', SHORT, async () => {
    const { innerWidth: normal } = await a.command({ op: 'watchResize' }, 'resize');
    const { view } = await a.geometry();
    assert.equal(normal, view.width, 'unzoomed, a CSS pixel is a screen pixel');
    const wheel = (button) => async () => {
      await a.focus();
      await a.pointAt(view.x + view.width / 2, view.y + view.height / 2);
      await a.xdotool('keydown', 'ctrl', 'click', button, 'keyup', 'ctrl');
    };
    const key = (k) => () => a.keys(k);
    const steps = [
      { name: 'Ctrl+plus', act: key('ctrl+plus'), zoom: 'in' },
      { name: 'Ctrl+0', act: key('ctrl+0'), zoom: 'none' },
      { name: 'Ctrl+minus', act: key('ctrl+minus'), zoom: 'out' },
      { name: 'Ctrl+0', act: key('ctrl+0'), zoom: 'none' },
      { name: 'Ctrl+wheel up', act: wheel(4), zoom: 'in' },
      { name: 'Ctrl+0', act: key('ctrl+0'), zoom: 'none' },
      { name: 'Ctrl+wheel down', act: wheel(5), zoom: 'out' },
      { name: 'Ctrl+0', act: key('ctrl+0'), zoom: 'none' },
    ];
    const fits = { in: (w) => w < normal, out: (w) => w > normal, none: (w) => w === normal };
    for (const { name, act, zoom } of steps) {
      const seen = a.reports('resize').length;
      await act();
      const width = await waitFor(() => {
        const last = a.reports('resize').slice(seen).at(-1);
        return last && fits[zoom](last.innerWidth) && last.innerWidth;
      }, 60000, { what: `zoom ${zoom} after ${name}` });
      assert.ok(fits[zoom](width), `${name}: page width ${width} CSS px, unzoomed ${normal}`);
    }
  });
});

test('a crashed web process is replaced up to three times a minute, then the panel says so', LONG, async (t) => {
  const desktop = await startDesktop({ display: 111 });
  t.after(() => desktop.stop());
  const a = await Assistant.start(desktop, cdn);
  await a.waitReports('init', 0);

  const crash = async () => {
    const pids = await waitFor(() => {
      const found = webProcesses(a.app.pid);
      return found.length > 0 && found;
    }, 60000, { what: 'a web process' });
    for (const pid of pids) process.kill(pid, 'SIGKILL');
  };

  for (let n = 1; n <= 3; n++) {
    await crash();
    await a.waitReports('init', n);
    const look = await a.lookUntil(showsPage);
    assert.ok(showsPage(look), `crash ${n}: the page is back above the disclaimer: ${JSON.stringify(look)}`);
  }
  await crash();
  const look = await a.lookUntil(showsError);
  assert.ok(showsError(look), `the fourth crash is shown in red: ${JSON.stringify(look)}`);
  assert.ok(a.app.running, 'the program lives on');
  await a.close();
  assert.equal(a.reports('init').length, 4, 'no reload after the fourth crash');
});

test('a CDN refusing the widget shows red until F5 or Ctrl+R brings the chat back', LONG, async (t) => {
  const desktop = await startDesktop({ display: 112 });
  t.after(() => desktop.stop());
  t.after(() => cdn.setModuleAvailable(true));
  // The refusal must reach the page on each key: no copy from the cache.
  t.after(() => cdn.setModuleCaching('cdn'));
  cdn.setModuleCaching('no-store');
  cdn.setModuleAvailable(false);
  const a = await Assistant.start(desktop, cdn);

  for (const [round, key] of ['F5', 'ctrl+r'].entries()) {
    if (round > 0) {
      cdn.setModuleAvailable(false);
      await a.keys(key);
    }
    const down = await a.lookUntil(showsError);
    assert.ok(showsError(down), `${key}: red while the widget cannot load: ${JSON.stringify(down)}`);
    assert.equal(a.reports('init').length, round);

    cdn.setModuleAvailable(true);
    await a.keys(key);
    const init = await a.waitReports('init', round);
    const up = await a.lookUntil(showsPage);
    assert.ok(showsPage(up), `${key}: the disclaimer again: ${JSON.stringify(up)}`);

    // And the chat works: a question typed into the widget gets its answer.
    const question = `Intrebare dupa ${key}`;
    const seen = a.reports('answer').length;
    await a.click({ ...init.layout.input, width: 40 });
    await a.xdotool('type', '--delay', '20', question);
    await a.xdotool('key', 'Return');
    const reply = await a.waitReports('answer', seen);
    assert.deepEqual({ question: reply.question, shown: reply.shown }, { question, shown: answer.shown });
  }
  await a.close();
});
