// nolva.exe started as a host starts it on Windows: CreateProcessW with the
// application's name and a command line of the host's making, passed on
// untouched (Wine's own start would quote an unquoted path with blanks), and
// with the show state the host asks for.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { clientWindows, closeWithWindowManager, findWindow } from '../support/desktop.mjs';
import {
  LAUNCH_PROBE, NOLVA_EXE, STANDIN_LOADER, StandinLog, TITLE, assertExitedCleanly, fixture, wineDesktop,
} from './nolva.mjs';

let desktop;
let wine;
let dir;
let relative; // for a host whose current folder is C:\
let probes;
wineDesktop({ display: 165 }, async (d, w) => {
  desktop = d;
  wine = w;
  dir = w.install('Program Files/Gazda', [NOLVA_EXE, STANDIN_LOADER]);
  relative = w.install('Gazda cu spatii', [NOLVA_EXE, STANDIN_LOADER]);
  probes = w.install('probe', [LAUNCH_PROBE]);
});

const PROGRAM = 'C:\\Program Files\\Gazda\\nolva.exe';
const SW_HIDE = 0;
const SW_SHOWMINNOACTIVE = 7;

function launch({ line, application = PROGRAM, show = '-', folder, log }) {
  const args = [String(show), application, line, ...(folder ? [folder] : [])];
  return wine.run(`${probes.windows}\\launch.exe`, args, { env: log.env(['mark loaded']) });
}

// Started, shown, and showing the edition's page, served from memory at the
// address the engine navigated to (a filter in another spelling than the
// engine's would match nothing, and the page would come from disk).
async function assertOpens(c) {
  rmSync(join((c.folder ? relative : dir).unix, 'Nolva.html'), { force: true });
  const log = new StandinLog(wine);
  const proc = launch({ ...c, log });
  try {
    const win = await Promise.race([
      findWindow(desktop, { name: TITLE }, 180000),
      proc.exited.then((r) => { throw new Error(`ended without a window: ${JSON.stringify(r.code)}`); }),
    ]);
    await log.mark('loaded', 120000);
    const navigated = log.of('navigationStarting').at(-1).uri;
    assert.deepEqual(log.of('filter').map((e) => [e.uri, e.sourceKinds]), [[navigated, 0xFFFFFFFF]]);
    assert.deepEqual(log.of('served').filter((e) => e.uri === navigated).map((e) => Buffer.from(e.bytes, 'base64')),
      [fixture(c.edition)]);
    await closeWithWindowManager(desktop, win.id);
    assertExitedCleanly(await proc.waitExit(60000), 'closed');
  } finally {
    await proc.stop();
  }
}

describe('the command line as the host wrote it', () => {
  const accepted = [
    { name: 'the program\'s path unquoted, with blanks', line: `${PROGRAM} AUTO QZE`, edition: 'QZE' },
    {
      name: 'unquoted, in other letters and without .exe, started from a lower-case drive letter',
      application: PROGRAM.toLowerCase(),
      line: 'c:\\program files\\gazda\\NOLVA auto qzc',
      edition: 'QZC',
    },
    { name: 'the path quoted', line: `"${PROGRAM}" AUTO QZC`, edition: 'QZC' },
    {
      name: 'the path quoted, all in lower case',
      application: PROGRAM.toLowerCase(),
      line: `"${PROGRAM.toLowerCase()}" auto qze`,
      edition: 'QZE',
    },
    { name: 'a leading blank and no program name', line: ' AUTO QZE', edition: 'QZE' },
    {
      name: 'unquoted, with blanks, relative to the host\'s current folder',
      application: 'C:\\Gazda cu spatii\\nolva.exe',
      folder: 'C:\\',
      line: 'Gazda cu spatii\\nolva.exe AUTO QZE',
      edition: 'QZE',
    },
  ];
  for (const c of accepted) {
    test(`${c.name}: opens the ${c.edition} page`, { timeout: 400000 }, () => assertOpens(c));
  }

  const refused = [
    { name: 'one argument after the unquoted path', line: `${PROGRAM} AUTO` },
    { name: 'the unquoted path and nothing else', line: PROGRAM },
    { name: 'a longer program name', line: `${PROGRAM}.old AUTO QZE` },
  ];
  for (const c of refused) {
    test(`${c.name}: refused`, { timeout: 180000 }, async () => {
      rmSync(join(dir.unix, 'Nolva.html'), { force: true });
      const log = new StandinLog(wine);
      const proc = launch({ ...c, log });
      try {
        assertExitedCleanly(await proc.waitExit(120000), c.line);
      } finally {
        await proc.stop();
      }
      assert.deepEqual(log.entries, [], 'the web view was never started');
      assert.deepEqual((await clientWindows(desktop)).filter((w) => w.name === TITLE), []);
      assert.ok(!existsSync(join(dir.unix, 'Nolva.html')));
    });
  }
});

// Windows applies the host's show state to the program's first show; Wine
// ignores it, so here both starts must simply come up as usual. What they do
// on Windows (a minimised window brings the chat up once restored, a hidden
// start is shown normally) only a Windows machine shows.
describe('the show state the host asks for', () => {
  for (const [name, show] of [['minimised, not activated', SW_SHOWMINNOACTIVE], ['hidden', SW_HIDE]]) {
    test(`${name}: comes up`, { timeout: 400000 }, () => assertOpens({ line: `"${PROGRAM}" AUTO QZE`, show, edition: 'QZE' }));
  }
});
