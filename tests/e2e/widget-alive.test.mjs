// A chat widget that comes alive is left alone, however slowly it arrives,
// whatever policy it sets for its page and whatever it does to its address:
// started once, never red, never loaded again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { MODULE_PATH, TRICKLE_MODULE_MS } from '../support/standin/server.mjs';
import { describeLook, install, launch, lookUntil, showsError, showsText, startCdn, windowOf } from './nolva.mjs';

let cdn;
// Every start must reach the CDN: how often the module was fetched tells
// whether the page was loaded again.
before(async () => { cdn = await startCdn({ moduleCaching: 'no-store' }); });
after(() => cdn?.close());

const moduleLoads = () => cdn.requests.filter((r) => r.method === 'GET' && r.path === MODULE_PATH).length;
const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;

// Each watched for longer than the bound a widget has to start while nothing
// arrives, and past its start.
const working = [
  { name: 'a widget that forbids images of other schemes on its page', mode: 'csp', display: 152, watchMs: 25000 },
  { name: 'a module that trickles in for longer than the bound', mode: 'trickle', display: 153, watchMs: TRICKLE_MODULE_MS + 7000 },
  { name: 'a widget that changes its page\'s address within the document', mode: 'address', display: 154, watchMs: 25000 },
];
for (const c of working) {
  test(`${c.name}: started once, never red, never loaded again`, { timeout: 300000 }, async (t) => {
    const desktop = await startDesktop({ display: c.display });
    t.after(() => desktop.stop());
    t.after(() => cdn.setModuleMode('ok'));
    const { bin } = install(desktop);
    const bottom = (s) => s.panel.bottom;
    const loads = moduleLoads();
    const started = inits();

    cdn.setModuleMode(c.mode);
    const app = launch(desktop, bin, 'QZE');
    const win = await windowOf(desktop, app);
    await waitFor(() => moduleLoads() > loads, 60000, { what: 'the page to ask for the module' });
    const until = Date.now() + c.watchMs;
    while (Date.now() < until) {
      const look = await lookUntil(desktop, win, () => true);
      assert.ok(!showsError(bottom(look)), `no red while the widget comes or runs: ${describeLook(look)}`);
    }
    await waitFor(() => inits() > started, 60000, { what: 'the widget to start' });
    assert.equal(inits(), started + 1, 'the widget started once');
    assert.equal(moduleLoads(), loads + 1, 'the module was fetched once: the page was not loaded again');
    const look = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
    assert.ok(showsText(bottom(look)), `the disclaimer: ${describeLook(look)}`);
  });
}
