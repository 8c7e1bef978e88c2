// A widget load that ends in neither a running chat nor an error the engine
// reports: a module whose body stops after its first bytes, the connection
// held open; a widget that fails while one of its own requests stays open.
// Either way the panel turns red, the page is tried again by itself, and the
// chat comes back once the CDN serves a working widget; nobody presses F5.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, waitFor } from '../support/desktop.mjs';
import { MODULE_PATH } from '../support/standin/server.mjs';
import { describeLook, install, launch, lookUntil, showsError, showsText, startCdn, windowOf } from './nolva.mjs';

let cdn;
// Every try must reach the CDN: how often the module was asked for tells
// whether the page was tried again.
before(async () => { cdn = await startCdn({ moduleCaching: 'no-store' }); });
after(() => cdn?.close());

const moduleLoads = () => cdn.requests.filter((r) => r.method === 'GET' && r.path === MODULE_PATH).length;
const streams = () => cdn.requests.filter((r) => r.method === 'GET' && r.path === '/still').length;
const inits = () => cdn.reports.filter((r) => r.kind === 'init').length;

const cases = [
  // Its headers and the first bytes of its body, then nothing: the engine
  // reports a response and no end.
  { name: 'a module whose body stops', mode: 'stall', display: 243, opened: moduleLoads },
  // An event stream that never ends, opened before the widget throws.
  { name: 'a widget that fails with its event stream open', mode: 'stream', display: 244, opened: streams },
];

for (const c of cases) {
  test(`${c.name}: red, tried again by itself, back once the CDN serves a working widget`, { timeout: 420000 }, async (t) => {
    const desktop = await startDesktop({ display: c.display });
    t.after(() => desktop.stop());
    t.after(() => cdn.setModuleMode('ok'));
    const { bin } = install(desktop);
    const bottom = (s) => s.panel.bottom;
    const loads = moduleLoads();
    const opened = c.opened();
    const started = inits();

    cdn.setModuleMode(c.mode);
    const app = launch(desktop, bin, 'QZE');
    const win = await windowOf(desktop, app);
    await waitFor(() => c.opened() > opened, 60000, { what: 'the page to open the request that stays open' });
    const red = await lookUntil(desktop, win, (s) => showsError(bottom(s)), 120000);
    assert.ok(showsError(bottom(red)), `red while the widget cannot come: ${describeLook(red)}`);

    // Tried again with the request of the last try still open.
    await waitFor(() => moduleLoads() > loads + 1, 120000, { what: 'the page to be tried again by itself' });
    assert.equal(inits(), started, 'no widget ran meanwhile');

    cdn.setModuleMode('ok');
    await waitFor(() => inits() > started, 180000, { what: 'the widget to start by itself once served' });
    const back = await lookUntil(desktop, win, (s) => showsText(bottom(s)));
    assert.ok(showsText(bottom(back)), `the disclaimer again: ${describeLook(back)}`);
  });
}
