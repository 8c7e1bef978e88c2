// One physical press or click lends the page one address for the desktop:
// not the key the engine hands back to the window when the page leaves it
// unhandled, not a held key's repeats, not a paste (typing) followed by
// Enter. And a navigation the page may not make is refused before anything
// is sent. Real keys and buttons through XTEST; a stand-in default browser
// writes down what reaches the desktop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startDesktop } from '../support/desktop.mjs';
import { Assistant, installRecorder, startCdn } from './browser/assistant.mjs';

const SHORT = { timeout: 300000 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const ENTER = 'https://example.org/enter';
const LATER = 'https://example.org/later';
const FAKE = 'https://example.org/fals';

let cdn;
before(async () => { cdn = await startCdn(); });
after(() => cdn?.close());

describe('one press, one address', () => {
  let desktop;
  let recorder;
  let a;

  before(async () => {
    desktop = await startDesktop({ display: 231 });
    recorder = installRecorder(desktop);
    a = await Assistant.start(desktop, cdn);
    await a.waitReports('init', 0);
  });
  after(() => desktop?.stop());

  // Each case shows `items`, clicks the first and lets that click's own
  // authorisation lapse (unless `clickFirst` is false), then acts and waits
  // for what the page does after the act.
  const cases = [
    {
      name: 'one Enter on a page opening at once and 300 ms later',
      items: [{ enter: ENTER, later: LATER, delay: 300 }],
      act: async () => {
        const later = a.reports('later').length;
        const entered = a.reports('entered').length;
        await a.xdotool('key', 'Return');
        await a.waitReports('entered', entered);
        await a.waitReports('later', later);
      },
      opened: [`${ENTER}?1`],
    },
    {
      name: 'Enter held',
      items: [{ enter: ENTER }],
      act: async () => {
        const repeating = a.reports('repeating').length;
        const entered = a.reports('entered').length;
        await a.xdotool('keydown', 'Return');
        try {
          await a.waitReports('repeating', repeating, 60000);
        } finally {
          await a.xdotool('keyup', 'Return');
        }
        const { presses, repeats } = await a.waitReports('entered', entered);
        assert.ok(repeats >= 10 && presses > repeats, `the page saw the key repeat: ${presses} presses, ${repeats} repeats`);
      },
      opened: [`${ENTER}?1`],
    },
    ...['ctrl+v', 'shift+Insert'].map((paste) => ({
      name: `${paste} then Enter in a text box the page draws itself`,
      items: [{ fake: FAKE }],
      act: () => a.xdotool('key', '--delay', '150', paste, 'Return'),
      opened: [],
    })),
    {
      name: 'a middle-button paste then Enter in a text box the page draws itself',
      items: [{ fake: FAKE }],
      act: async (rects) => {
        await a.click(rects.k0, 2);
        await sleep(1500);  // a click's authorisation would lapse meanwhile
        await a.xdotool('key', 'Return');
      },
      opened: [],
    },
    {
      name: 'a click on a button opening at once and 300 ms later',
      items: [{ burst: ENTER, later: LATER, delay: 300 }],
      act: async (rects) => {
        const seen = a.reports('later').length;
        await a.click(rects.k0);
        await a.waitReports('later', seen);
      },
      opened: [ENTER],
      clickFirst: false,
    },
    {
      name: 'a click on a button sending the page to another site',
      items: [{ go: 'https://example.org/dus' }],
      act: (rects) => a.click(rects.k0),
      opened: ['https://example.org/dus'],
      clickFirst: false,
    },
  ];

  for (const { name, items, act, opened, clickFirst = true } of cases) {
    test(`${name} opens ${opened.length ? opened : 'nothing'}`, SHORT, async () => {
      const { rects } = await a.command({ op: 'links', items: items.map((item, i) => ({ id: `k${i}`, ...item })) }, 'links');
      recorder.clear();
      if (clickFirst) {
        await a.click(rects.k0);
        await sleep(1500);
      }
      await act(rects);
      // Whatever the act let out is in by the time a last link clicked is.
      assert.deepEqual(await a.clickLinks(recorder, [], { keep: true }), opened);
    });
  }

  test('a widget sending itself away while its own request is open keeps the request and the document, and sends nothing', SHORT, async (t) => {
    // Another site, on this machine: it writes down every request.
    const asked = [];
    const foreign = http.createServer((req, res) => {
      asked.push(req.url);
      res.end('altundeva');
    });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
    t.after(() => foreign.close());
    const away = `http://127.0.0.1:${foreign.address().port}/altundeva`;

    const inits = a.reports('init').length;
    const { since } = await a.alive();
    recorder.clear();
    const answer = await a.command({ op: 'leaveWhileAsking', href: away, ms: 3000 }, 'asked', 60000);
    assert.deepEqual({ status: answer.status, text: answer.text, error: answer.error },
      { status: 200, text: 'answered', error: undefined }, 'the page\'s own request was answered');
    // The navigation was asked for three seconds before the answer came.
    assert.deepEqual(asked, [], 'nothing reached the other site');
    assert.equal((await a.alive()).since, since, 'the same document');
    assert.equal(a.reports('init').length, inits, 'the widget did not start again');
    assert.deepEqual(recorder.opened(), []);
  });
});
