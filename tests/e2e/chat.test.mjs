// The whole program for each edition: it writes its page beside itself, shows
// it in the web view under the disclaimer panel, and a question typed into the
// widget gets the streamed answer with its citation markers filtered out.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { screenshot, startDesktop, waitFor } from '../support/desktop.mjs';
import {
  assertAnswer, assertFilterCases, assertLayout, assertSettings, editions, questionFor,
} from '../page/expect.mjs';
import {
  COLOURS, DATA_FOLDER, ask, closeAndExit, describeLook, fixture, install, launch, lookUntil, showsText, startCdn, windowOf,
} from './nolva.mjs';

// The chat is Romanian whatever language the system speaks.
const starts = [
  { arg: 'QZE', edition: 'QZE', lang: 'C' },
  { arg: 'qzc', edition: 'QZC', lang: 'tr_TR.UTF-8' },
];

let cdn;
before(async () => { cdn = await startCdn(); });
after(() => cdn?.close());

for (const { arg, edition, lang } of starts) {
  const expected = editions.find((e) => e.edition === edition);

  test(`AUTO ${arg} under LANG=${lang}: page in Romanian, disclaimer and a chat round`, { timeout: 360000 }, async (t) => {
    const desktop = await startDesktop({ display: 90 });
    t.after(() => desktop.stop());
    const { bin, page } = install(desktop);

    const initSeen = cdn.waitForReport((r) => r.kind === 'init' && r.agentName === expected.agentName, 120000);
    initSeen.catch(() => {}); // awaited below; not unhandled if the window never comes
    const app = launch(desktop, bin, arg, { env: { LANG: lang, LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    const win = await windowOf(desktop, app);
    const init = await initSeen;

    assert.ok(readFileSync(page).equals(fixture(edition)), 'page file is the edition\'s page byte for byte');
    assertSettings(init, expected);
    assert.equal(init.language, 'ro-RO', `the page's language: ${JSON.stringify(init.languages)}`);
    assertFilterCases(init);
    assertLayout(init);
    const data = statSync(join(desktop.env.XDG_DATA_HOME, DATA_FOLDER));
    assert.ok(data.isDirectory());
    assert.equal(data.mode & 0o777, 0o700, 'browser data is private to the user');

    // The page fills the web view on its dark background, the disclaimer
    // panel sits below it.
    const pageShown = (s) => {
      const lower = { ...s.view, y: s.view.y + s.view.height / 2, height: Math.floor(s.view.height / 2) };
      s.pageShare = s.img.count(lower, COLOURS.page, 2).match / (lower.width * lower.height);
      return s.pageShare > 0.95 && showsText(s.panel.bottom);
    };
    const shown = await lookUntil(desktop, win, pageShown);
    assert.ok(pageShown(shown), `page above the panel: share ${shown.pageShare} ${describeLook(shown)}`);
    assert.equal(init.layout.agentStandard.clientWidth, shown.view.width, 'the web view spans the window inside its border');

    // Type the question through the X server into the widget's input field.
    const answer = await ask(desktop, cdn, shown.view, init, questionFor({ edition }));
    assertAnswer(answer, { edition });

    // The answer's light text is on screen where the widget put it.
    const { rect } = answer;
    const box = { x: shown.view.x + Math.round(rect.x), y: shown.view.y + Math.round(rect.y), width: Math.round(rect.width), height: Math.round(rect.height) };
    const light = await waitFor(async () => {
      const n = (await screenshot(desktop)).count(box, '#FFFFFF', 55).match;
      return n > 200 && n;
    }, 60000, { interval: 250, what: `light answer text in ${JSON.stringify(box)}` });
    assert.ok(light > 200);
    if (edition === 'QZE' && process.env.NOLVA_SCREENSHOT) await screenshot(desktop, process.env.NOLVA_SCREENSHOT);

    await closeAndExit(desktop, win, app);
  });
}
