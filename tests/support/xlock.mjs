// Claims X display numbers for a test's own server. The numbers are shared by
// every test run on this machine, in every network namespace (the lock files
// and /tmp/.X11-unix are), so a display is claimed by writing its lock file,
// as an X server does, before its server starts: a lock naming a live process
// means the number is taken. Xvfb itself takes no lock with -displayfd, and in
// a private network namespace it would not notice another run's server on the
// same number. The claimer starts its server with -displayfd.
import { closeSync, openSync, readFileSync, unlinkSync, writeSync } from 'node:fs';

// NOLVA_TEST_DISPLAY_BASE (default 0) is added to every display number the
// tests name: two suites, or a suite and a benchmark, run side by side when
// one of them moves its numbers past the other's (the suite names numbers
// below 900). Read here only; every test takes its numbers through it.
const DISPLAY_BASE = (() => {
  const text = process.env.NOLVA_TEST_DISPLAY_BASE ?? '';
  if (text === '') return 0;
  const base = Number(text);
  if (!/^\d+$/.test(text) || base > 64000) {
    throw new Error(`NOLVA_TEST_DISPLAY_BASE must be a whole number from 0 to 64000, not "${text}"`);
  }
  return base;
})();

// The display a test calls :n, moved by the suite's base.
export function displayNumber(n) {
  return DISPLAY_BASE + n;
}

const heldLocks = new Set();
const lockFile = (n) => `/tmp/.X${n}-lock`;

function lockHolder(n) {
  try {
    return Number.parseInt(readFileSync(lockFile(n), 'utf8').trim(), 10);
  } catch {
    return null;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Takes display :n for this process; false when someone else holds it.
export function claimDisplay(n) {
  const holder = lockHolder(n);
  if (holder !== null) {
    if (Number.isInteger(holder) && holder > 0 && alive(holder)) return false;
    // Stale: its server is gone. Looked at once more, so that a lock another
    // run has just made in its place stays.
    if (lockHolder(n) !== holder) return false;
    for (const f of [lockFile(n), `/tmp/.X11-unix/X${n}`]) {
      try { unlinkSync(f); } catch { /* not there */ }
    }
  }
  let fd;
  try {
    fd = openSync(lockFile(n), 'wx', 0o444);
  } catch (e) {
    if (e.code === 'EEXIST') return false; // another run was quicker
    throw e;
  }
  try {
    writeSync(fd, `${String(process.pid).padStart(10)}\n`);
  } finally {
    closeSync(fd);
  }
  heldLocks.add(n);
  return true;
}

export function releaseDisplay(n) {
  if (!heldLocks.delete(n)) return;
  if (lockHolder(n) === process.pid) {
    try { unlinkSync(lockFile(n)); } catch { /* gone */ }
  }
}

export function releaseAllDisplays() {
  for (const n of [...heldLocks]) releaseDisplay(n);
}
