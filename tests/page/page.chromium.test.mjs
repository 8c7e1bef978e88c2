// The generated page in Chromium: each edition's page file, opened from disk,
// must hand the chat widget the right settings and a working citation filter,
// fill the view, and show a streamed answer without markers.
//
// Run: node --test tests/page/page.chromium.test.mjs   (no root needed)
// Chromium resolves cdn.jsdelivr.net to the stand-in server on loopback and
// resolves nothing else; the stand-in's self-signed certificate is accepted
// only inside this test's browser context.

import { after, before, describe, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startStandin } from '../support/standin/server.mjs';
import {
  assertAnswer,
  assertFilterCases,
  assertLayout,
  assertSettings,
  editions,
  placePage,
  questionFor,
} from './expect.mjs';

const CDN_HOST = 'cdn.jsdelivr.net';
// Bounds for a broken page only: a busy machine must not meet them.
const WAIT_MS = 60000;

function selfSignedCert(dir) {
  const key = join(dir, 'cdn.key');
  const cert = join(dir, 'cdn.crt');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${CDN_HOST}`,
    '-addext', `subjectAltName=DNS:${CDN_HOST}`,
  ], { stdio: 'ignore' });
  return { key, cert };
}

describe('page in Chromium', () => {
  let tmp;
  let standin;
  let browser;

  before(async () => {
    tmp = await mkdtemp(join(tmpdir(), 'nolva-page-chromium-'));
    const files = selfSignedCert(tmp);
    standin = await startStandin({
      https: { key: await readFile(files.key), cert: await readFile(files.cert) },
      port: 0,
      host: '127.0.0.1',
    });
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: WAIT_MS,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--no-first-run',
        `--host-resolver-rules=MAP ${CDN_HOST} 127.0.0.1:${standin.port}, MAP * ~NOTFOUND`,
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await standin?.close();
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  for (const edition of editions) {
    describe(edition.edition, () => {
      let context;
      let page;
      let init;

      before(async () => {
        context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 420, height: 760 } });
        context.setDefaultTimeout(WAIT_MS);
        page = await context.newPage();
        const url = await placePage(tmp, edition);
        const initSeen = standin.waitForReport((r) => r.kind === 'init' && r.agentName === edition.agentName, WAIT_MS);
        await page.goto(url);
        init = await initSeen;
      });

      after(async () => {
        await context?.close();
      });

      test('hands the widget its agent, streaming on and no kept session', () => {
        assertSettings(init, edition);
      });

      test('its filter removes exactly the citation markers', () => {
        assertFilterCases(init);
      });

      test('fills the view edge to edge on the dark background', () => {
        assertLayout(init);
      });

      test('a chat round shows the streamed answer without markers', async () => {
        const question = questionFor(edition);
        const answered = standin.waitForReport((r) => r.kind === 'answer' && r.question === question, WAIT_MS);
        await page.click('#nolva-input');
        await page.keyboard.type(question);
        await page.keyboard.press('Enter');
        assertAnswer(await answered, edition);
      });
    });
  }
});
