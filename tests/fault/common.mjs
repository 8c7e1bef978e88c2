// What the fault runs share (run.mjs: the Linux program; wine.mjs: the
// Windows program under Wine): the options, the seeded plan, the record of
// faults, actions, invariants and violations, the check that every address
// reaching the desktop has a click of its own, the check of recovery once
// all is sound, the summary and the run's main loop. Each run brings its own
// steps, its way of looking at the panel and the widget, and its faults.
import { spawnSync } from 'node:child_process';
import { sleep, waitFor } from '../support/desktop.mjs';

// A red notice over a widget seen running is given this long to go.
export const RED_GRACE_MS = 10000;
// How long after a click or key press the address it lets out may take to
// reach the recorder (a process started through the desktop's launcher).
export const OPEN_LAG_MS = 20000;

// ---------------------------------------------------------------- options

export function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const [k, v] = argv[i].includes('=') ? argv[i].split('=', 2) : [argv[i], argv[i + 1]];
    const take = () => { if (!argv[i].includes('=')) i++; return v; };
    if (k === '--seed') opts.seed = Number(take());
    else if (k === '--duration') opts.duration = Number(take());
    else if (k === '--until') opts.until = Number(take());
    else if (k === '--help' || k === '-h') opts.help = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return opts;
}

// ---------------------------------------------------------------- the plan

// mulberry32: small, fast, and the same everywhere.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    weighted(table) {
      const total = table.reduce((s, [w]) => s + w, 0);
      let r = next() * total;
      for (const [w, v] of table) if ((r -= w) < 0) return v;
      return table.at(-1)[1];
    },
  };
}

// The steps `planStep(r, i)` draws from the seed's generator only, so the
// same seed gives the same steps whatever happens while they run: those of
// `duration` seconds (a step's dwell and 2 s to carry it out), or up to
// step `until`.
export function plan(seed, duration, until, planStep) {
  const r = rng(seed);
  const steps = [];
  let planned = 0;
  for (let i = 0; ; i++) {
    if (until !== undefined ? i > until : planned >= duration * 1000) break;
    const step = planStep(r, i);
    steps.push(step);
    planned += step.dwell + (step.kind === 'check' ? 0 : 2000);
  }
  return steps;
}

export const describeStep = (s) => JSON.stringify(Object.fromEntries(Object.entries(s).filter(([k]) => k !== 'dwell')));

export const mb = (b) => `${Math.round(b / 1024 ** 2)} MB`;

// ---------------------------------------------------------------- the run

// A run's record and the checks that do not depend on the platform. A
// subclass gives: start(), watch(), stopWatching(), run(step), finish(),
// stop(), look() ({text, error, hidden}: the panel's normal and red
// pixels), alive(timeout), key(name), heal() and opened() ([{at, uri}]).
export class FaultRunBase {
  constructor(seed, steps, script) {
    this.seed = seed;
    this.steps = steps;
    this.script = script;   // how a replay is started, before --seed
    this.step = -1;
    this.violations = [];
    this.faults = {};
    this.actions = {};
    this.checked = {};
    this.authorisations = [];  // {at, what}: clicks and presses that may let one address out
    this.reported = new Set();
  }

  log(text) {
    const t = ((Date.now() - this.started) / 1000).toFixed(1).padStart(6);
    process.stdout.write(`[${t}s] ${text}\n`);
  }

  count(table, key) { table[key] = (table[key] ?? 0) + 1; }

  // The widget and the window, alike under both programs (the subclass has
  // cdn, app, from, desktop, win, watching, watchers and look()).

  reports(kind) {
    return this.cdn.reports.slice(this.from).filter((r) => r.kind === kind);
  }

  async waitReport(kind, count, timeout, what) {
    return waitFor(() => {
      if (!this.app.running) throw new Error(`the program ended: ${this.app.stderr.slice(-1500)}`);
      const all = this.reports(kind);
      return all.length > count && all.at(-1);
    }, timeout, { what });
  }

  // A command for the widget, only when a page is asking for one: a command
  // queued for no page would reach the next, sound one.
  command(cmd) {
    if (this.cdn.polling() === 0) return false;
    this.cdn.command(cmd);
    return true;
  }

  // True when a widget runs: it answers within `timeout`.
  async alive(timeout = 10000) {
    const seen = this.reports('alive').length;
    this.cdn.command({ op: 'alive' });
    try {
      await this.waitReport('alive', seen, timeout, 'the widget to answer');
      return true;
    } catch {
      return false;
    } finally {
      this.cdn.dropCommands();
    }
  }

  async minimised() {
    const out = await this.desktop.tool('xprop', ['-id', String(this.win.id), '_NET_WM_STATE']).catch(() => '');
    return out.includes('_NET_WM_STATE_HIDDEN');
  }

  xdotool(...args) {
    return this.desktop.tool('xdotool', args.map(String), { timeout: 60000 });
  }

  async focus() {
    await this.xdotool('windowactivate', '--sync', this.win.id);
  }

  async key(key) {
    await this.focus();
    if (['Return', 'space'].includes(key)) this.authorisations.push({ at: Date.now(), what: `key ${key}` });
    await this.xdotool('key', '--clearmodifiers', key);
  }

  async stopWatching() {
    this.watching = false;
    await this.watchers;
  }

  async watchPanel() {
    const state = { redSince: null };
    while (this.watching) {
      const look = await this.look().catch(() => null);
      if (look && !look.hidden) await this.judgeRed(look, state);
      await sleep(2500);
    }
  }

  replay(step) { return `${this.script} --seed ${this.seed} --until ${step}`; }

  check(name, ok, detail, { once } = {}) {
    this.count(this.checked, name);
    if (ok) return true;
    if (once) {
      if (this.reported.has(once)) return false;
      this.reported.add(once);
    }
    const step = Math.max(this.step, 0);
    const v = { invariant: name, step, detail };
    this.violations.push(v);
    this.log(`VIOLATION [${name}] at step ${step}: ${detail}\n    replay: ${this.replay(step)}`);
    return false;
  }

  // Each address that reached the desktop is matched to a click or press
  // before it; one address per click or press.
  checkOpens() {
    const used = (this.used ??= new Set());
    const opens = this.opened();
    for (const o of opens.slice(this.opensChecked ?? 0)) {
      const auth = this.authorisations.findLast((a, k) => !used.has(k) && a.at <= o.at && o.at - a.at <= OPEN_LAG_MS);
      const k = this.authorisations.lastIndexOf(auth);
      if (auth) used.add(k);
      this.check('nothing reaches the desktop without a click, one address per click', Boolean(auth),
        `${o.uri} reached the desktop with no click or press of its own in the ${OPEN_LAG_MS / 1000} s before`);
    }
    this.opensChecked = opens.length;
    this.checkAway?.();
  }

  // The chat runs: the panel shows its text and no red, and a widget answers.
  async healthy(bound, what) {
    const deadline = Date.now() + bound * 1000;
    let last;
    while (Date.now() < deadline) {
      last = await this.look().catch(() => null);
      if (last && !last.hidden && last.error === 0 && last.text >= 20 && await this.alive(8000)) {
        // A widget answered; the panel is still clear after it did.
        const after = await this.look().catch(() => null);
        if (after && after.error === 0) return { ok: true };
        last = after;
      }
      if (!this.app.running) return { ok: false, last, ended: true };
      await sleep(2000);
    }
    this.log(`  not healthy within ${bound} s (${what}); panel ${JSON.stringify(last)}`);
    return { ok: false, last };
  }

  // Everything sound again, then the chat must run with no red notice
  // within `bounds.recovery` s; a red notice that asks for F5 is allowed
  // where `redAllowed(since)` says the program had cause to give up (too
  // many crashes in a minute, say); then F5 must bring a fresh chat within
  // `bounds.f5` s. `unstick()` goes on from a chat F5 did not bring back.
  async recoveryCheck() {
    this.count(this.actions, 'recovery check');
    this.busyPanel = true;
    try {
      await this.heal();
      const since = Date.now();
      this.log(`  check: all sound; the chat must run within ${this.bounds.recovery} s`);
      const r = await this.healthy(this.bounds.recovery, 'by itself');
      if (!r.ok && r.ended) {
        this.check('the program runs', false, `the program ended: ${this.app.result?.code ?? this.app.result?.signal}`);
        return;
      }
      const asksF5 = r.last && r.last.error >= 20;
      this.check('the chat comes back by itself once all is sound', r.ok || (asksF5 && this.redAllowed(since)),
        `no running chat with a clear panel ${this.bounds.recovery} s after the CDN and the widget were sound `
        + `(${asksF5 ? 'a red notice shows' : 'no red notice: a dead end'}; panel ${JSON.stringify(r.last)})`);
      if (!r.ok) {
        this.log('  pressing F5, as a user would');
        await this.key('F5');
        const f5 = await this.healthy(this.bounds.f5, 'after F5');
        this.check('F5 brings a fresh chat', f5.ok, `no running chat with a clear panel ${this.bounds.f5} s after F5 (panel ${JSON.stringify(f5.last)})`);
        if (!f5.ok) {
          await this.unstick();
          return;
        }
      }
      this.quiet?.();
    } finally {
      this.busyPanel = false;
    }
  }

  // Red for a while: is a widget running under it? Called every few seconds
  // by the watcher of the panel with what it saw.
  async judgeRed(look, state) {
    const red = look.error >= 20;
    if (!red) state.redSince = null;
    else state.redSince ??= Date.now();
    if (!red || Date.now() - state.redSince < RED_GRACE_MS || this.busyPanel) return;
    const running = await this.alive(8000);
    if (running) {
      await sleep(3000);
      const again = await this.look().catch(() => null);
      const stays = again && again.error >= 20;
      this.check('no red notice over a running widget', !stays,
        `the panel stays red (${again?.error} red pixels, since ${((Date.now() - state.redSince) / 1000).toFixed(0)} s) while the widget answers`,
        { once: `red-${state.redSince}` });
    } else {
      this.count(this.checked, 'no red notice over a running widget');
    }
  }

  summary() {
    const line = (t) => Object.entries(t).sort().map(([k, v]) => `${k} ${v}`).join(', ') || 'none';
    const total = (t) => Object.values(t).reduce((a, b) => a + b, 0);
    process.stdout.write([
      '',
      `${this.title ?? 'fault run summary'} (seed ${this.seed}, ${this.steps.length} steps, ${((Date.now() - this.started) / 1000).toFixed(0)} s)`,
      ...(this.notChecked ? [`  not checked here: ${this.notChecked}`] : []),
      ...(this.conditions ? [`  conditions: ${this.conditions}`] : []),
      `  faults injected: ${total(this.faults)} (${line(this.faults)})`,
      `  actions: ${total(this.actions)} (${line(this.actions)})`,
      `  invariants checked: ${total(this.checked)} (${line(this.checked)})`,
      `  violations: ${this.violations.length}`,
      ...this.violations.map((v) => `    step ${v.step} [${v.invariant}] ${v.detail}\n      replay: ${this.replay(v.step)}`),
      '',
    ].join('\n'));
  }
}

// The whole of a run: the seed, into the tests' private network namespace
// when outside it, the plan, the steps, the end and the summary. Exit code
// 1 on any violation.
//   script      the run's file (run again in the namespace)
//   name        how a replay names it (node tests/fault/NAME)
//   planStep    (r, i) -> step
//   makeRun     (seed, steps, opts) -> a FaultRunBase
//   header      (steps, opts) -> the line after the seed
export async function main({ script, name, planStep, makeRun, header, defaultDuration = 180 }) {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.help) {
    process.stdout.write(`usage: node tests/fault/${name} [--seed N] [--duration SECONDS] [--until STEP]\n`);
    return 0;
  }
  const fromEnv = process.env.NOLVA_FAULT_SEED;
  const seed = opts.seed ?? (fromEnv ? Number(fromEnv) : Math.floor(Math.random() * 2 ** 31));
  if (!Number.isInteger(seed) || seed < 0) throw new Error(`bad seed ${seed}`);
  if (!process.env.STANDIN_CERT) {
    // Into the tests' private network namespace, with the seed fixed.
    const args = [script, '--seed', String(seed), ...process.argv.slice(2).filter((a, k, all) =>
      a !== '--seed' && all[k - 1] !== '--seed' && !a.startsWith('--seed='))];
    const netns = new URL('../support/netns-run', import.meta.url).pathname;
    const r = spawnSync(netns, [process.execPath, ...args], { stdio: 'inherit' });
    return r.status ?? 1;
  }
  opts.duration ??= defaultDuration;
  const steps = plan(seed, opts.duration, opts.until, planStep);
  process.stdout.write(`seed ${seed}\n`);
  process.stdout.write(`${steps.length} steps planned (${opts.until !== undefined ? `until step ${opts.until}` : `${opts.duration} s`}); `
    + `${header(steps, opts)}\n`);
  const run = makeRun(seed, steps, opts);
  // Stopped from outside: what was found so far is still told.
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.prependOnceListener(sig, () => {
      run.log(`stopped by ${sig} at step ${run.step}`);
      run.summary();
    });
  }
  try {
    await run.start();
    run.watch();
    for (const step of steps) {
      if (!run.app.running) {
        run.check('the program runs', false, `the program ended: ${run.app.result?.code ?? run.app.result?.signal} ${run.app.stderr.slice(-800)}`);
        break;
      }
      run.log(`step ${step.i}: ${describeStep(step)}`);
      await run.run(step).catch((e) => run.log(`  step ${step.i} could not be carried out: ${e.message}`));
      run.checkOpens();
      await sleep(step.dwell);
    }
    if (run.app.running) await run.finish();
    else await run.stopWatching();
  } finally {
    run.summary();
    await run.stop();
  }
  return run.violations.length === 0 ? 0 : 1;
}

export function exitWith(promise) {
  promise.then((code) => process.exit(code), (e) => {
    process.stderr.write(`${e.stack ?? e}\n`);
    process.exit(2);
  });
}
