// The program's own memory (Pss of its process, not of the engine's helpers)
// while the page clicks links by script, without end: every `interval` ms a
// link away from the page, a link with a new window and a window.open, each
// refused. Prints one JSON line per sample (minutes, Pss and private pages
// in MB), then the growth, and where the process's own mappings (heap,
// anonymous, shared memory) grew or shrank.
//
//   tests/support/netns-run node bench/script-clicks.mjs [--minutes M] [--interval MS] [--display N]
//
// NOLVA_BIN picks the program (build/nolva by default).

import { readFileSync } from 'node:fs';
import { sleep, startDesktop } from '../tests/support/desktop.mjs';
import { Assistant, startCdn } from '../tests/e2e/browser/assistant.mjs';

const opts = { minutes: 3, interval: 20, display: 129, every: 30 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || i + 1 >= argv.length) throw new Error(`usage: [--minutes M] [--interval MS] [--display N] [--every S]`);
  opts[key] = Number(argv[i + 1]);
}

// Pss in kB by mapping (the file mapped, [heap], [anon], ...).
function pssByMapping(pid) {
  const by = {};
  let name = '';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) name = head[1] || '[anon]';
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss) by[name] = (by[name] ?? 0) + Number(pss[1]);
  }
  return by;
}

// Pss and private pages (Uss) of the process, in MB.
function memoryMB(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kB = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { pss: kB('Pss') / 1024, uss: (kB('Private_Clean') + kB('Private_Dirty')) / 1024 };
}

const cdn = await startCdn();
const desktop = await startDesktop({ display: opts.display });
try {
  const a = await Assistant.start(desktop, cdn);
  await a.waitReports('init', 0);
  await sleep(5000);  // the start's own work settles
  const pid = a.app.pid;
  const start = Date.now();
  const sample = () => {
    const { pss, uss } = memoryMB(pid);
    const line = { minutes: Number(((Date.now() - start) / 60000).toFixed(2)), pssMB: Number(pss.toFixed(1)), ussMB: Number(uss.toFixed(1)) };
    console.log(JSON.stringify(line));
    return line;
  };
  const first = sample();
  const mappings = pssByMapping(pid);
  const rounds = Math.ceil((opts.minutes * 60000) / opts.interval);
  cdn.command({
    op: 'scriptClicks',
    rounds,
    interval: opts.interval,
    items: [
      { href: 'https://example.org/legatura' },
      { href: 'https://example.org/fereastra', target: '_blank' },
      { open: 'https://example.org/deschis' },
    ],
  });
  let last = first;
  while (Date.now() - start < opts.minutes * 60000) {
    await sleep(opts.every * 1000);
    last = sample();
  }
  // The page reports once it made its last click.
  const { count } = await a.waitReports('scriptClicks', 0, 120000);
  const grown = Object.entries(pssByMapping(pid))
    .map(([name, kB]) => [name, kB - (mappings[name] ?? 0)])
    // A library's Pss moves with the other processes sharing it; the
    // process's own memory is in its heap and anonymous mappings.
    .filter(([name, kB]) => !name.startsWith('/usr/') && Math.abs(kB) >= 64)
    .sort((x, y) => y[1] - x[1]);
  console.log(JSON.stringify({ clicks: count, pssGrewMB: Number((last.pssMB - first.pssMB).toFixed(1)), ussGrewMB: Number((last.ussMB - first.ussMB).toFixed(1)), overMinutes: last.minutes, grownKBByMapping: Object.fromEntries(grown) }));
  await a.close();
} finally {
  await desktop.stop();
  await cdn.close();
}
