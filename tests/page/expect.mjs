// What every engine must report for the page, shared by the Chromium and the
// WebKitGTK page tests.

import assert from 'node:assert/strict';
import { copyFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { cases, answer } from '../support/standin/cases.mjs';

const fixtures = fileURLToPath(new URL('../fixtures/page/', import.meta.url));
export const STANDIN_DIR = fileURLToPath(new URL('../support/standin/', import.meta.url));

export const editions = [
  { edition: 'QZE', fixture: 'QZE.Nolva.html', agentName: 'Assistant OpenAI-e71d9' },
  { edition: 'QZC', fixture: 'QZC.Nolva.html', agentName: 'Assistant OpenAI-f3c60' },
];

export const BACKGROUND = 'rgb(32, 33, 35)';

// The program writes the page as Nolva.html; give each edition its own copy
// under that name and return its file URL.
export async function placePage(tmpDir, { edition, fixture }) {
  const dir = join(tmpDir, edition);
  await mkdir(dir, { recursive: true });
  const file = join(dir, 'Nolva.html');
  await copyFile(join(fixtures, fixture), file);
  return pathToFileURL(file).href;
}

// Plain ASCII, so xdotool can type it on any keyboard map.
export const questionFor = ({ edition }) => `Care este capitala Frantei? (${edition})`;

// Equality for strings that may be hundreds of KB: on a mismatch show only
// where they part.
function sameText(actual, expected, what) {
  if (actual === expected) return;
  if (typeof actual !== 'string') assert.fail(`${what}: got ${JSON.stringify(actual)}`);
  let i = 0;
  while (i < actual.length && actual[i] === expected[i]) i++;
  const around = (s) => JSON.stringify(s.slice(Math.max(0, i - 40), i + 40));
  assert.fail(`${what}: differs at ${i} (lengths ${actual.length}/${expected.length})\n  got      ${around(actual)}\n  expected ${around(expected)}`);
}

export function assertSettings(init, { agentName }) {
  assert.equal(init.agentName, agentName);
  assert.equal(init.stream, true);
  assert.equal(init.persistSession, false);
  assert.equal(init.filterType, 'function');
}

export function assertFilterCases(init) {
  const byName = new Map(init.cases.map((c) => [c.name, c]));
  assert.equal(byName.size, cases.length, 'every case came back');
  for (const { name, expected } of cases) {
    const got = byName.get(name);
    assert.ok(got, `case "${name}" missing`);
    assert.equal(got.error, undefined, `case "${name}" threw`);
    sameText(got.output, expected, `case "${name}"`);
  }
}

export function assertLayout({ layout }) {
  for (const part of ['html', 'body']) {
    for (const [prop, value] of Object.entries(layout[part])) {
      if (prop === 'background') continue;
      assert.equal(value, '0px', `${part} ${prop}`);
    }
    assert.equal(layout[part].background, BACKGROUND, `${part} background`);
  }
  const host = layout.agentStandard;
  assert.ok(host, 'the page has an <agent-standard> element');
  assert.equal(host.display, 'block');
  assert.equal(host.background, BACKGROUND);
  assert.equal(host.left, 0);
  assert.equal(host.width, host.clientWidth, 'full width');
  assert.ok(host.height >= host.innerHeight, `height ${host.height} fills the view (${host.innerHeight})`);
}

export function assertAnswer(report, edition) {
  assert.equal(report.question, questionFor(edition));
  assert.equal(report.error, null);
  assert.equal(report.raw, answer.chunks.join(''), 'the whole streamed answer arrived');
  assert.ok(!report.shown.includes('【'), `no marker left in ${JSON.stringify(report.shown)}`);
  assert.equal(report.shown, answer.shown);
}
