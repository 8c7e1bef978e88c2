// The engine's HTTP cache, as a user's later starts meet it: the widget's
// files, once fetched, are taken from the cache in the user's folders while
// the CDN says they are fresh, on the next start and on F5 alike, and
// revalidated when it asks for that.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { MODULE_DIR } from '../support/standin/server.mjs';
import { DATA_FOLDER, closeAndExit, install, launch, press, startCdn, windowOf } from './nolva.mjs';

// The records of the engine's disk cache in the program's folder: it writes
// them a moment after a response has arrived.
function cacheRecords(desktop) {
  try {
    return readdirSync(join(desktop.env.XDG_CACHE_HOME, DATA_FOLDER), { recursive: true })
      .filter((f) => /(^|\/)Records\/.*\/Resource\/[0-9A-F]+$/.test(f));
  } catch {
    return [];
  }
}

const cases = [
  // What the CDN answers for an @latest address: fresh for 7 days.
  { caching: 'cdn', display: 217, expect: 'no request for the widget\'s files' },
  // Fresh for no time: asked again, and answered "not modified".
  { caching: 'revalidate', display: 218, expect: 'only revalidations, each answered 304' },
];

for (const { caching, display, expect } of cases) {
  test(`a used home, ${caching} caching: ${expect} on the next start and on F5`, { timeout: 240000 }, async (t) => {
    const desktop = await startDesktop({ display });
    t.after(() => desktop.stop());
    const cdn = await startCdn({ moduleCaching: caching });
    t.after(() => cdn.close());
    const { bin } = install(desktop);
    const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;
    const widgetFiles = (from, until) => cdn.requests.slice(from, until).filter((r) => r.method === 'GET' && r.path.startsWith(MODULE_DIR));

    // The first start fills the cache.
    const first = launch(desktop, bin, 'QZE');
    const firstWin = await windowOf(desktop, first);
    await waitFor(() => inits() >= 1, 60000, { what: 'the widget to start on the first start' });
    assert.ok(widgetFiles(0).length >= 2, 'the module and its import fetched on the first start');
    await waitFor(() => cacheRecords(desktop).length >= 2, 30000, { what: 'the engine to write the widget\'s files to its disk cache in the user\'s cache folder' });
    await closeAndExit(desktop, firstWin, first);

    // The same home again, then F5: the widget starts each time.
    const phases = [];
    let from = cdn.requests.length;
    const second = launch(desktop, bin, 'QZE');
    const win = await windowOf(desktop, second);
    await waitFor(() => inits() >= 2, 60000, { what: 'the widget to start on the second start' });
    phases.push(['the next start', from]);
    from = cdn.requests.length;
    await press(desktop, win, 'F5');
    await waitFor(() => inits() >= 3, 60000, { what: 'the widget to start again after F5' });
    phases.push(['F5', from]);
    for (const [i, [phase, start]] of phases.entries()) {
      const until = i + 1 < phases.length ? phases[i + 1][1] : cdn.requests.length;
      const asked = widgetFiles(start, until)
        .map((r) => `${r.path.slice(MODULE_DIR.length)} ${r.status ?? 200}${r.ifNoneMatch ? ' conditional' : ''}`);
      if (caching === 'cdn') {
        assert.deepEqual(asked, [], `${phase}: the widget's files came from the cache`);
      } else {
        assert.deepEqual(asked, ['web.js 304 conditional', 'cases.mjs 304 conditional'], `${phase}: the cached copies revalidated`);
      }
    }
    await closeAndExit(desktop, win, second);
  });
}
