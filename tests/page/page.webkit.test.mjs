// The generated page in WebKitGTK, the engine the program embeds: each
// edition's page file, opened from disk in a plain web view, must load the
// widget from the CDN over HTTPS, hand it the right settings and a working
// citation filter, fill the view, and show a streamed answer typed in through
// a real X server.
//
// Run it inside the private network, as root, with the runner built:
//   PAGE_RUNNER=/path/to/webkit_page_runner \
//     tests/support/netns-run node --test tests/page/page.webkit.test.mjs
// netns-run makes cdn.jsdelivr.net resolve to loopback, trusts its throwaway
// CA and passes the server certificate in STANDIN_CERT / STANDIN_KEY; the
// stand-in then serves the CDN on 127.0.0.1:443. The test starts its own Xvfb
// (:71, or a spare one from :700 on when another run holds it); no window
// manager is needed.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startStandin } from '../support/standin/server.mjs';
import { claimDisplay, displayNumber, releaseAllDisplays, releaseDisplay } from '../support/xlock.mjs';
import {
  assertAnswer,
  assertFilterCases,
  assertLayout,
  assertSettings,
  editions,
  placePage,
  questionFor,
} from './expect.mjs';

const WAIT_MS = 60000;
const WINDOW = { width: 900, height: 800 };
const SCREEN = { width: 1280, height: 900 };
const run = promisify(execFile);

function exited(proc) {
  return proc.exitCode !== null || proc.signalCode !== null;
}

// Helper processes still running, each leading its own group so that WebKit's
// auxiliary processes go with the runner.
const started = new Set();
let tmp;

function track(proc) {
  started.add(proc);
  proc.once('exit', () => started.delete(proc));
  return proc;
}

// A test killed from outside (a time limit) gets no after hooks.
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.once(sig, () => {
    for (const proc of started) {
      try {
        process.kill(-proc.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    if (tmp) rmSync(tmp, { recursive: true, force: true });
    releaseAllDisplays();
    process.exit(128 + (sig === 'SIGTERM' ? 15 : 2));
  });
}

async function stop(proc) {
  if (!proc || exited(proc)) return;
  const gone = new Promise((resolve) => proc.once('exit', resolve));
  const signal = (sig) => {
    try {
      process.kill(-proc.pid, sig);
    } catch {
      // already gone
    }
  };
  signal('SIGTERM');
  const timer = setTimeout(() => signal('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

function bounded(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// :71 unless another run holds it, then a range of spare ones (both moved by
// NOLVA_TEST_DISPLAY_BASE).
const DISPLAYS = [71, ...Array.from({ length: 100 }, (_, i) => 700 + i)].map(displayNumber);

async function startXvfb() {
  for (const n of DISPLAYS) {
    if (!claimDisplay(n)) continue;
    const proc = track(spawn('Xvfb', [`:${n}`, '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp', '-displayfd', '3'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      detached: true,
    }));
    // Xvfb writes the display number to fd 3 once it accepts clients.
    const ready = await bounded(
      new Promise((resolve) => {
        proc.stdio[3].once('data', () => resolve(true));
        proc.once('exit', () => resolve(false));
      }),
      WAIT_MS,
      'Xvfb',
    ).catch(async (e) => {
      await stop(proc);
      releaseDisplay(n);
      throw e;
    });
    if (ready) return { display: `:${n}`, n, proc };
    releaseDisplay(n);
  }
  throw new Error(`no free X display among :${DISPLAYS.join(', :')}`);
}

function startRunner(url, display) {
  const proc = track(spawn(process.env.PAGE_RUNNER, [url], {
    env: { ...process.env, DISPLAY: display, WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  }));
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const loaded = new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        if (line === 'load-finished') resolve();
        if (line.startsWith('load-failed')) reject(new Error(line));
      }
    });
    proc.once('exit', (code, sig) => reject(new Error(`runner exited (${code ?? sig}): ${stderr.slice(-2000)}`)));
  });
  loaded.catch(() => {});
  return { proc, loaded };
}

const xdo = (display, ...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: WAIT_MS });

async function windowOf(display, pid) {
  const { stdout } = await xdo(display, 'search', '--sync', '--onlyvisible', '--pid', String(pid));
  return stdout.trim().split('\n')[0];
}

async function windowOrigin(display, wid) {
  const { stdout } = await run('xwininfo', ['-id', wid], { env: { ...process.env, DISPLAY: display }, timeout: WAIT_MS });
  const x = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(stdout)[1]);
  const y = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(stdout)[1]);
  return { x, y };
}

async function screenshot(display) {
  const { stdout } = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
    timeout: WAIT_MS,
  });
  assert.equal(stdout.length, SCREEN.width * SCREEN.height * 3, 'screenshot size');
  return (x, y) => {
    const i = (Math.round(y) * SCREEN.width + Math.round(x)) * 3;
    return [stdout[i], stdout[i + 1], stdout[i + 2]];
  };
}

describe('page in WebKitGTK', () => {
  let standin;
  let xvfb;

  before(async () => {
    const { STANDIN_CERT, STANDIN_KEY, PAGE_RUNNER } = process.env;
    if (!STANDIN_CERT || !STANDIN_KEY) throw new Error('run this test under tests/support/netns-run');
    if (!PAGE_RUNNER || !existsSync(PAGE_RUNNER)) throw new Error('set PAGE_RUNNER to the built webkit_page_runner');
    tmp = await mkdtemp(join(tmpdir(), 'nolva-page-webkit-'));
    standin = await startStandin({
      https: { key: await readFile(STANDIN_KEY), cert: await readFile(STANDIN_CERT) },
      port: 443,
      host: '127.0.0.1',
    });
    xvfb = await startXvfb();
  });

  after(async () => {
    await stop(xvfb?.proc);
    if (xvfb) releaseDisplay(xvfb.n);
    await standin?.close();
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  for (const edition of editions) {
    describe(edition.edition, () => {
      let runner;
      let init;

      before(async () => {
        const url = await placePage(tmp, edition);
        const initSeen = standin.waitForReport((r) => r.kind === 'init' && r.agentName === edition.agentName, WAIT_MS);
        runner = startRunner(url, xvfb.display);
        await bounded(runner.loaded, WAIT_MS, 'the page to load');
        init = await initSeen;
      });

      after(async () => {
        await stop(runner?.proc);
      });

      test('hands the widget its agent, streaming on and no kept session', () => {
        assertSettings(init, edition);
      });

      test('its filter removes exactly the citation markers', () => {
        assertFilterCases(init);
      });

      test('fills the view edge to edge on the dark background', () => {
        assertLayout(init);
        assert.equal(init.layout.agentStandard.clientWidth, WINDOW.width);
        assert.equal(init.layout.agentStandard.innerHeight, WINDOW.height);
      });

      test('a chat round typed on the keyboard shows the streamed answer without markers', async () => {
        const { display } = xvfb;
        const question = questionFor(edition);
        const answered = standin.waitForReport((r) => r.kind === 'answer' && r.question === question, WAIT_MS);
        const wid = await windowOf(display, runner.proc.pid);
        const { input } = init.layout;
        await xdo(display, 'windowfocus', '--sync', wid);
        await xdo(display, 'mousemove', '--window', wid, '--sync', String(Math.round(input.x + 20)), String(Math.round(input.y + input.height / 2)));
        await xdo(display, 'click', '1');
        await xdo(display, 'type', '--delay', '20', question);
        await xdo(display, 'key', 'Return');
        const report = await answered;
        assertAnswer(report, edition);

        // The answer is on screen too: light text inside its box, and the
        // page's dark background below it.
        const origin = await windowOrigin(display, wid);
        const pixel = await screenshot(display);
        const { rect } = report;
        let light = 0;
        for (let y = rect.y; y < rect.y + rect.height; y++) {
          for (let x = rect.x; x < rect.x + rect.width; x++) {
            const [r, g, b] = pixel(origin.x + x, origin.y + y);
            if (r > 200 && g > 200 && b > 200) light++;
          }
        }
        assert.ok(light > 200, `answer text visible (${light} light pixels)`);
        assert.deepEqual(pixel(origin.x + WINDOW.width / 2, origin.y + WINDOW.height - 10), [32, 33, 35], 'background below the chat');
      });
    });
  }
});
