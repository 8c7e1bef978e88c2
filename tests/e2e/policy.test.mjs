// What the page may do, pushed to its limits: a widget that keeps sending
// the window elsewhere, one click that opens forty addresses, keys typed
// into the page, F5 pressed while the CDN is slow, two permission requests
// at once. The window keeps its document, one address per click reaches the
// default browser, the panel never flashes red, and one question is asked
// at a time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { clientWindows, startDesktop, waitFor } from '../support/desktop.mjs';
import { SLOW_MODULE_MS } from '../support/standin/server.mjs';
import { Assistant, installRecorder, startCdn } from './browser/assistant.mjs';

const DIALOG_TITLE = 'Nolva: cerere de permisiune';
const SHORT = { timeout: 300000 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const showsPage = (look) => look.page > 0.9 && look.text >= 20 && look.error === 0;

let cdn;
before(async () => { cdn = await startCdn(); });
after(() => cdn?.close());

describe('the assistant page', () => {
  let desktop;
  let recorder;
  let a;

  before(async () => {
    desktop = await startDesktop({ display: 186 });
    recorder = installRecorder(desktop);
    a = await Assistant.start(desktop, cdn);
    await a.waitReports('init', 0);
  });
  after(() => desktop?.stop());

  // The document the widget started in is still the one shown.
  async function assertSameDocument(inits, since) {
    const alive = await a.alive();
    assert.equal(alive.since, since, 'the same document, its script state kept');
    assert.equal(a.reports('init').length, inits, 'the widget did not start again');
    const look = await a.lookUntil(showsPage);
    assert.ok(showsPage(look), `the page above the disclaimer: ${JSON.stringify(look)}`);
  }

  const leaving = [
    { name: 'another site, once', op: { href: 'https://example.org/altundeva', count: 1, interval: 50 } },
    { name: 'another site, every millisecond', op: { href: 'http://example.org/iar', interval: 1 } },
    { name: 'its own address, every millisecond', op: { interval: 1 } },
    { name: 'a reload, every few milliseconds', op: { reload: true, interval: 5 } },
  ];
  for (const { name, op } of leaving) {
    test(`a page sending itself to ${name} stays where it is, and opens nothing`, SHORT, async () => {
      const inits = a.reports('init').length;
      const { since } = await a.alive();
      recorder.clear();
      // Its report may be cut short by its own navigations.
      cdn.command({ op: 'leave', ...op, count: op.count ?? 500 });
      await sleep(4000);
      await assertSameDocument(inits, since);
      assert.deepEqual(recorder.opened(), []);
    });
  }

  test('one click opens one address, however many the page asks for', SHORT, async () => {
    const { rects } = await a.command({
      op: 'links',
      items: [
        { id: 'burst', burst: 'mailto:nolva@example.org', times: 40, later: 'https://example.org/dupa', delay: 800 },
        { id: 'typed', typed: 'https://example.org/tastat' },
      ],
    }, 'links');
    recorder.clear();
    await a.click(rects.burst);
    await sleep(2000);
    // Typing into a text box authorises nothing; the click that focused it
    // is long past by the first key.
    await a.click(rects.typed);
    await sleep(1500);
    await a.xdotool('type', '--delay', '50', 'abc');
    const opened = await a.clickLinks(recorder, [], { keep: true });
    assert.deepEqual(opened, ['mailto:nolva@example.org']);
  });

  // Enter sends a message and Space separates words: typed into a text box
  // they authorise nothing, whatever the page does with them; on a link the
  // user reached they are the user's own action.
  const TYPED = ['a', 'b', 'space', 'c', 'd', 'Return'];
  const URI = 'https://example.org/tastat';
  const keyed = [
    { name: 'a text box opening an address at every key', items: [{ typed: URI }], keys: TYPED, opened: [] },
    { name: 'a text box following a link at every key', items: [{ typed: URI, follow: true }], keys: TYPED, opened: [] },
    { name: 'a text box moving the focus to a link at a key', items: [{ typed: URI, lure: true }], keys: TYPED, opened: [] },
    { name: 'a text box the page draws itself', items: [{ fake: URI }], keys: TYPED, opened: [] },
    { name: 'a text box, then Tab to a link', items: [{ typed: URI }, { href: 'https://example.org/legatura' }], keys: ['a', 'Tab', 'Return'], opened: ['https://example.org/legatura'] },
  ];
  for (const { name, items, keys, opened } of keyed) {
    test(`keys pressed in ${name} open ${opened.length ? opened : 'nothing'}`, SHORT, async () => {
      const { rects } = await a.command({ op: 'links', items: items.map((item, i) => ({ id: `k${i}`, ...item })) }, 'links');
      recorder.clear();
      // Into the first box; the click's own authorisation lapses before the
      // first key.
      await a.click(rects.k0);
      await sleep(1500);
      await a.xdotool('key', '--delay', '150', ...keys);
      assert.deepEqual(await a.clickLinks(recorder, [], { keep: true }), opened);
    });
  }

  test('two permission requests at once are asked one after the other', SHORT, async () => {
    const dialogs = async () => (await clientWindows(desktop)).filter((w) => w.pid === a.app.pid && w.name === DIALOG_TITLE);
    const { rects } = await a.command({ op: 'links', items: [{ id: 'two', ask: ['geolocation', 'notifications'] }] }, 'links');
    const seen = a.reports('permission').length;
    await a.click(rects.two);
    let previous = null;
    for (let n = 0; n < 2; n++) {
      // The question answered before may still be listed for a moment.
      await waitFor(async () => {
        const found = await dialogs();
        return found.length > 0 && !found.some((w) => w.id === previous);
      }, 60000, { what: `question ${n + 1}` });
      await sleep(1000);  // a second one would be up by now
      const open = await dialogs();
      assert.equal(open.length, 1, 'one question on screen');
      previous = open[0].id;
      await a.xdotool('windowactivate', '--sync', previous);
      await a.xdotool('key', 'Escape');
      await waitFor(() => a.reports('permission').length > seen + n, 60000, { what: `answer ${n + 1}` });
    }
    assert.deepEqual(a.reports('permission').slice(seen).map((r) => r.result), ['denied', 'denied']);
  });
});

test('F5 pressed again and again on a slow CDN never shows the red notice', { timeout: 360000 }, async (t) => {
  const desktop = await startDesktop({ display: 187 });
  t.after(() => desktop.stop());
  t.after(() => cdn.setModuleMode('ok'));
  // Each F5 must wait for the slow CDN, not take the module from the cache.
  t.after(() => cdn.setModuleCaching('cdn'));
  cdn.setModuleCaching('no-store');
  const a = await Assistant.start(desktop, cdn);
  await a.waitReports('init', 0);

  cdn.setModuleMode('slow');
  const inits = a.reports('init').length;
  for (let i = 0; i < 3; i++) {
    await a.keys('F5');
    const until = Date.now() + SLOW_MODULE_MS / 2;
    while (Date.now() < until) {
      const look = await a.look();
      assert.equal(look.error, 0, `F5 ${i + 1}: no red while the module is on its way: ${JSON.stringify(look)}`);
    }
  }
  await a.waitReports('init', inits);
  const look = await a.lookUntil(showsPage);
  assert.ok(showsPage(look), `the chat and the disclaimer: ${JSON.stringify(look)}`);
  await a.close();
});
