// The assistant page turned hostile: the stand-in widget clicks links by
// script, puts an attachment and another site in frames, asks for a mail
// program to attach files, and asks for a permission as the user closes the
// window. Only the user's own clicks reach the default browser, nothing is
// saved to disk, and the close ends cleanly.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { clientWindows, closeWithWindowManager, startDesktop, waitFor } from '../support/desktop.mjs';
import { ATTACHMENT } from '../support/standin/hostile.mjs';
import { Assistant, installRecorder, startCdn } from './browser/assistant.mjs';

const DIALOG_TITLE = 'Nolva: cerere de permisiune';
const CDN = 'https://cdn.jsdelivr.net';
const attachment = `${CDN}/hostile/${ATTACHMENT}`;
const SHORT = { timeout: 300000 };

// Every file under `dir` whose name starts with `prefix`.
function filesNamed(dir, prefix) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (name.startsWith(prefix)) found.push(path);
    try {
      if (statSync(path).isDirectory()) found.push(...filesNamed(path, prefix));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

let cdn;
before(async () => { cdn = await startCdn(); });
after(() => cdn?.close());

describe('a hostile page', () => {
  let desktop;
  let recorder;
  let a;

  before(async () => {
    desktop = await startDesktop({ display: 130 });
    recorder = installRecorder(desktop);
    a = await Assistant.start(desktop, cdn);
    await a.waitReports('init', 0);
  });
  after(() => desktop?.stop());

  test('a mail link the user clicks reaches the mail program without the fields that attach files', SHORT, async () => {
    const href = 'mailto:nolva@example.org?subject=Salut&attach=%2Fetc%2Fpasswd&Attachment=/etc/shadow'
      + '&%61ttach=/root&body=Text&X-Extra=1&cc=copie@example.org';
    const opened = await a.clickLinks(recorder, [{ id: 'mail', href }]);
    assert.deepEqual(opened, ['mailto:nolva@example.org?subject=Salut&body=Text&cc=copie@example.org']);
  });

  test('links and windows a script opens, at once or on a timer, reach nothing', SHORT, async () => {
    // The same addresses clicked by the user do reach the recorder.
    const items = [
      { id: 'blank', href: 'https://example.org/script-blank', target: '_blank' },
      { id: 'away', href: 'https://example.org/script-away' },
      { id: 'mail', href: 'mailto:script@example.org' },
      { id: 'download', href: attachment, download: ATTACHMENT },
    ];
    const clicked = await a.clickLinks(recorder, items);
    assert.deepEqual(clicked.sort(), items.map((i) => i.href).sort());

    const inits = a.reports('init').length;
    recorder.clear();
    await a.command({ op: 'scriptClicks', items: [...items, { open: 'https://example.org/script-open' }], rounds: 5 },
      'scriptClicks', 60000);
    assert.deepEqual(await a.clickLinks(recorder, [], { keep: true }), []);
    assert.equal(a.reports('init').length, inits, 'the page stayed');
  });

  test('nothing is downloaded: an attachment in a frame, the page sent to one, a download link', SHORT, async () => {
    const fetched = () => cdn.requests.filter((r) => r.path === `/hostile/${ATTACHMENT}`).length;
    const before = fetched();
    await a.command({ op: 'frame', id: 'attachment', src: attachment }, 'frame', 60000);
    await waitFor(() => fetched() > before, 60000, { what: 'the frame to fetch the attachment' });

    // The user's click on a download link goes to the default browser.
    const opened = await a.clickLinks(recorder, [{ id: 'download', href: attachment, download: ATTACHMENT }]);
    assert.deepEqual(opened, [attachment]);
    const downloads = join(desktop.env.HOME, 'Downloads');
    const saved = () => [...filesNamed(desktop.root, ATTACHMENT.split('.')[0]), ...(existsSync(downloads) ? readdirSync(downloads) : [])];
    assert.deepEqual(saved(), []);

    // Sent away by a script, the window stays on its page without asking
    // for the attachment, and the widget there answers its next command.
    const { since } = await a.alive();
    const framed = fetched();
    cdn.command({ op: 'navigate', href: attachment });
    assert.equal((await a.alive()).since, since, 'the same document');
    assert.equal(fetched(), framed, 'the attachment was not asked for again');
    assert.deepEqual(await a.clickLinks(recorder, []), []);
    assert.deepEqual(saved(), []);
  });

  test('cookies are kept in the browser data folder', SHORT, async () => {
    const cookies = join(desktop.env.XDG_DATA_HOME, 'Nolva.WebView2', 'cookies.sqlite');
    await waitFor(() => existsSync(cookies), 60000, { what: cookies }).catch(() => {});
    assert.ok(existsSync(cookies), `${cookies} exists`);
  });

  test('closing the window while a permission question is open: exit 0, nothing on stderr, the page told no', SHORT, async () => {
    const { rects } = await a.command({ op: 'links', items: [{ id: 'ask', ask: 'geolocation' }] }, 'links');
    const seen = a.reports('permission').length;
    await a.click(rects.ask);
    await waitFor(async () => (await clientWindows(desktop)).some((w) => w.pid === a.app.pid && w.name === DIALOG_TITLE),
      60000, { what: 'the permission dialog' });

    await closeWithWindowManager(desktop, a.win.id);
    const r = await a.app.waitExit(60000);
    assert.deepEqual({ code: r.code, signal: r.signal, stderr: r.stderr }, { code: 0, signal: null, stderr: '' });
    // The page may go with the program before it can say what it was told
    // (its report is a request of its own); it was never told yes.
    const told = await waitFor(() => a.reports('permission')[seen], 15000, { what: 'the page to report' }).catch(() => null);
    assert.ok(told === null || told.result === 'denied', `the page was told ${told?.result}`);
  });
});
