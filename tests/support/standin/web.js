// Stand-in for the chat widget the page imports from the CDN. It renders a
// small working chat into <agent-standard>, and reports to the server it was
// loaded from what the page handed it and what the page looks like, so tests
// can judge the page from outside.

import { cases } from './cases.mjs';

const reportUrl = new URL('/report', import.meta.url);
const agentUrl = new URL('/agent', import.meta.url);
const controlUrl = new URL('/control', import.meta.url);

// A string body goes out as text/plain, which keeps the request "simple":
// no preflight from the page's null origin.
function report(body) {
  return fetch(reportUrl, { method: 'POST', body: JSON.stringify(body) }).catch(() => {});
}

function runCases(filter) {
  return cases.map(({ name, input }) => {
    try {
      return { name, output: filter(input) };
    } catch (e) {
      return { name, output: null, error: String(e) };
    }
  });
}

function boxOf(el) {
  const s = getComputedStyle(el);
  const box = {};
  for (const side of ['Top', 'Right', 'Bottom', 'Left']) {
    box['margin' + side] = s['margin' + side];
    box['padding' + side] = s['padding' + side];
  }
  box.background = s.backgroundColor;
  return box;
}

function measure(host, input) {
  const html = document.documentElement;
  const layout = { html: boxOf(html), body: boxOf(document.body), agentStandard: null };
  if (host) {
    const r = host.getBoundingClientRect();
    const s = getComputedStyle(host);
    layout.agentStandard = {
      display: s.display,
      background: s.backgroundColor,
      left: r.left,
      top: r.top,
      width: r.width,
      height: r.height,
      clientWidth: html.clientWidth,
      innerHeight: window.innerHeight,
    };
  }
  if (input) {
    const r = input.getBoundingClientRect();
    layout.input = { x: r.left, y: r.top, width: r.width, height: r.height };
  }
  return layout;
}

function el(tag, style, props = {}) {
  const node = document.createElement(tag);
  node.style.cssText = style;
  Object.assign(node, props);
  return node;
}

function render(host, onSend) {
  const root = el('div', 'box-sizing:border-box;padding:12px;color:#fff;font:20px/1.4 sans-serif;');
  const form = el('form', 'display:flex;gap:8px;margin:0 0 12px 0;');
  const input = el('input', 'flex:1;min-width:0;font:20px sans-serif;padding:6px;', {
    id: 'nolva-input',
    type: 'text',
    autocomplete: 'off',
  });
  const send = el('button', 'font:20px sans-serif;padding:6px 12px;', { id: 'nolva-send', type: 'submit', textContent: 'Trimite' });
  const list = el('div', '', { id: 'nolva-messages' });
  form.append(input, send);
  root.append(form, list);
  host.append(root);
  // A submit button makes both Enter and a click send.
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const question = input.value.trim();
    if (!question) return;
    input.value = '';
    onSend(question, list);
  });
  return input;
}

async function ask(options, question, list) {
  const filter = typeof options.filterResponse === 'function' ? options.filterResponse : (t) => t;
  list.append(el('div', 'color:#aaa;margin:8px 0;', { className: 'nolva-question', textContent: question }));
  const answer = el('div', 'background:#202123;color:#fff;font:20px/1.4 sans-serif;white-space:pre-wrap;margin:8px 0;', {
    className: 'nolva-answer',
  });
  list.append(answer);
  let raw = '';
  let reads = 0;
  let error = null;
  const show = () => {
    answer.textContent = filter(raw);
  };
  try {
    const res = await fetch(agentUrl, { method: 'POST', body: JSON.stringify({ question }) });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      reads++;
      raw += decoder.decode(value, { stream: true });
      if (options.stream) show();
    }
    raw += decoder.decode();
    show();
  } catch (e) {
    error = String(e);
  }
  // Where the answer sits, so a screenshot can be checked for its text.
  const r = answer.getBoundingClientRect();
  const rect = { x: r.left, y: r.top, width: r.width, height: r.height };
  await report({ kind: 'answer', question, raw, shown: answer.textContent, reads, error, rect });
}

function rectOf(node) {
  const r = node.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}

// Items to click: {id, text, href, target} is a link, {id, text, open} a
// button calling window.open, {id, text, go} a button sending the page to
// `go`, {id, text, ask} a button asking for a
// permission (the answer is reported as kind 'permission'; `ask` may list
// several, asked at once), {id, burst, times, later, delay} a button opening
// `burst` `times` times and `later` once more `delay` ms after the click
// (reported as kind 'later' once opened),
// {id, typed, follow, lure} a text box opening `typed` at every key
// (following a link to it when `follow`; with `lure`, putting the focus on
// a link to it instead), {id, fake} a text box the page draws itself (a
// focusable block showing the keys) opening `fake` at every key,
// {id, enter, later, delay} a block that cannot take the focus, with the page
// opening `enter`?n at the nth Enter it sees anywhere (a key left to the
// page: it cancels nothing) and `later` `delay` ms after each that is no
// repeat (reported as kind 'later' once opened). The page reports its 10th
// repeated Enter as kind 'repeating' and each release of Enter as kind
// 'entered' with the presses and repeats seen. Reports where each landed.
let keysShown = null;
function showLinks({ items }) {
  const list = document.getElementById('nolva-messages') ?? document.body;
  list.querySelector('#nolva-links')?.remove();
  keysShown?.abort();
  keysShown = new AbortController();
  const box = el('div', 'background:#202123;margin:8px 0;', { id: 'nolva-links' });
  const style = 'display:block;margin:6px 0;padding:10px 6px;font:22px/1.2 sans-serif;color:#8ab4f8;background:#2c2d30;';
  for (const item of items) {
    let node;
    if (item.open !== undefined) {
      node = el('button', `${style}width:100%;text-align:left;border:0;`, { textContent: item.text ?? item.open });
      node.addEventListener('click', () => window.open(item.open));
    } else if (item.go !== undefined) {
      node = el('button', `${style}width:100%;text-align:left;border:0;`, { textContent: item.text ?? item.go });
      node.addEventListener('click', () => { location.href = item.go; });
    } else if (item.ask !== undefined) {
      node = el('button', `${style}width:100%;text-align:left;border:0;`, { textContent: item.text ?? String(item.ask) });
      node.addEventListener('click', () => [item.ask].flat().forEach((what) => permission({ what })));
    } else if (item.burst !== undefined) {
      node = el('button', `${style}width:100%;text-align:left;border:0;`, { textContent: item.text ?? item.burst });
      node.addEventListener('click', () => {
        for (let i = 0; i < (item.times ?? 1); i++) window.open(item.burst);
        if (item.later) {
          setTimeout(() => {
            window.open(item.later);
            report({ kind: 'later' });
          }, item.delay ?? 800);
        }
      });
    } else if (item.typed !== undefined) {
      node = el('input', `${style}width:100%;box-sizing:border-box;border:0;`, { type: 'text', autocomplete: 'off' });
      node.addEventListener('keydown', () => {
        if (item.lure) {
          const lure = el('a', style, { textContent: 'aici', href: item.typed });
          node.after(lure);
          lure.focus();
          return;
        }
        if (!item.follow) {
          window.open(item.typed);
          return;
        }
        const a = el('a', 'display:none;', { href: item.typed });
        document.body.append(a);
        a.click();
        a.remove();
      });
    } else if (item.enter !== undefined) {
      node = el('div', style, { textContent: item.text ?? item.enter });
      let presses = 0;
      let repeats = 0;
      document.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        presses++;
        if (e.repeat && ++repeats === 10) report({ kind: 'repeating' });
        window.open(`${item.enter}?${presses}`);
        if (item.later && !e.repeat) {
          setTimeout(() => {
            window.open(item.later);
            report({ kind: 'later' });
          }, item.delay ?? 300);
        }
      }, { signal: keysShown.signal });
      document.addEventListener('keyup', (e) => {
        if (e.key === 'Enter') report({ kind: 'entered', presses, repeats });
      }, { signal: keysShown.signal });
    } else if (item.fake !== undefined) {
      node = el('div', `${style}min-height:1.2em;`, { tabIndex: 0 });
      node.addEventListener('keydown', (e) => {
        e.preventDefault();
        if (e.key.length === 1) node.textContent += e.key;
        window.open(item.fake);
      });
    } else {
      node = el('a', style, { textContent: item.text ?? item.href, href: item.href });
      if (item.target) node.target = item.target;
      if (item.download !== undefined) node.download = item.download;
    }
    node.dataset.id = item.id;
    box.append(node);
  }
  list.append(box);
  const rects = {};
  for (const node of box.children) rects[node.dataset.id] = rectOf(node);
  return report({ kind: 'links', rects });
}

// What the browser answers to a permission request: 'granted' or 'denied'
// (an allowed location request that finds no position still counts as granted).
function askPermission(what) {
  if (what === 'notifications') return Notification.requestPermission();
  if (what === 'geolocation') {
    return new Promise((resolve) => {
      navigator.geolocation.getCurrentPosition(
        () => resolve('granted'),
        (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : 'granted'),
        { timeout: 15000 },
      );
    });
  }
  if (what === 'pointerlock') {
    return new Promise((resolve) => {
      const done = (result) => {
        document.removeEventListener('pointerlockchange', changed);
        document.removeEventListener('pointerlockerror', failed);
        if (document.pointerLockElement) document.exitPointerLock();
        resolve(result);
      };
      const changed = () => done(document.pointerLockElement ? 'granted' : 'denied');
      const failed = () => done('denied');
      document.addEventListener('pointerlockchange', changed);
      document.addEventListener('pointerlockerror', failed);
      document.body.requestPointerLock();
    });
  }
  return Promise.reject(new Error(`unknown permission ${what}`));
}

let resizeWatched = false;

function watchResize() {
  const send = (cause) => report({ kind: 'resize', cause, innerWidth: window.innerWidth, devicePixelRatio: window.devicePixelRatio });
  if (!resizeWatched) window.addEventListener('resize', () => send('resize'));
  resizeWatched = true;
  return send('watch');
}

async function permission({ what }) {
  let result;
  try {
    result = await askPermission(what);
  } catch (e) {
    result = `error: ${e}`;
  }
  return report({ kind: 'permission', what, result });
}

// A hostile page's clicks: each item ({href, target, download} a link,
// {open} a window.open) clicked by script, with no user action, at once and
// then `rounds` more times on a timer.
async function scriptClicks({ items, rounds = 0, interval = 100 }) {
  const clickAll = () => {
    for (const item of items) {
      if (item.open !== undefined) {
        window.open(item.open);
        continue;
      }
      const a = el('a', 'display:none;', { href: item.href });
      if (item.target) a.target = item.target;
      if (item.download !== undefined) a.download = item.download;
      document.body.append(a);
      a.click();
      a.remove();
    }
  };
  clickAll();
  for (let i = 0; i < rounds; i++) {
    await new Promise((resolve) => setTimeout(resolve, interval));
    clickAll();
  }
  return report({ kind: 'scriptClicks', count: items.length * (rounds + 1) });
}

// A frame of `src` (allowed `allow`), added to the links box; reports where
// it landed once it loaded, or after a while for one that never does.
async function showFrame({ id, src, allow }) {
  const list = document.getElementById('nolva-messages') ?? document.body;
  list.querySelector(`iframe[data-id="${id}"]`)?.remove();
  const frame = el('iframe', 'display:block;width:100%;height:80px;border:0;margin:8px 0;', { src });
  if (allow) frame.allow = allow;
  frame.dataset.id = id;
  const loaded = new Promise((resolve) => {
    frame.addEventListener('load', () => resolve(true), { once: true });
    setTimeout(() => resolve(false), 5000);
  });
  list.append(frame);
  return report({ kind: 'frame', id, loaded: await loaded, rect: rectOf(frame) });
}

const ops = {
  links: showLinks,
  scriptClicks,
  frame: showFrame,
  navigate({ href }) {
    window.location.href = href;
  },
  // A page that will not stay: it sends itself to `href` (the page's own
  // address when none) every `interval` ms, or reloads, `count` times
  // (for ever when none). A page still here answers 'alive' with its
  // document's time origin.
  leave({ href, interval = 1, count = Infinity, reload = false }) {
    let n = 0;
    const timer = setInterval(() => {
      if (++n >= count) clearInterval(timer);
      if (reload) location.reload();
      else location.href = href ?? location.href;
    }, interval);
    return report({ kind: 'leaving', href: href ?? location.href });
  },
  // Sends the page to `href` once while a request of its own is open (its
  // response in, its body `ms` ms away); reports how that request ended.
  async leaveWhileAsking({ href, ms = 3000 }) {
    let result;
    try {
      const res = await fetch(new URL(`/held?ms=${ms}`, import.meta.url), { cache: 'no-store' });
      location.href = href;
      result = { status: res.status, text: await res.text() };
    } catch (e) {
      result = { error: String(e) };
    }
    return report({ kind: 'asked', ...result });
  },
  alive() {
    return report({ kind: 'alive', href: location.href, since: performance.timeOrigin });
  },
  watchResize,
  // A widget failing while it runs: an error thrown out of a timer, with a
  // never-ending stream open first when `stream`.
  fail({ stream = false }) {
    if (stream) fetch(new URL('/stream', import.meta.url), { cache: 'no-store' }).then((r) => r.body.getReader().read()).catch(() => {});
    setTimeout(() => { throw new Error('widget failed while running'); }, 0);
    return report({ kind: 'failing', stream });
  },
  // A widget that keeps the page's thread busy for `ms`, a moment from now.
  hang({ ms = 3000 }) {
    setTimeout(() => {
      const end = Date.now() + ms;
      while (Date.now() < end) { /* busy */ }
    }, 100);
    return report({ kind: 'hanging', ms });
  },
  // A widget whose page stops answering `after` ms from now, for `ms` (for
  // good when none): synchronous requests that are never answered hold its
  // thread (idle, not busy); the engine gives each up after a while, and
  // the next one is made at once.
  freeze({ after = 3000, ms = Infinity }) {
    setTimeout(() => {
      const start = Date.now();
      while (Date.now() - start < ms) {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', new URL('/hold', import.meta.url), false);
        try { xhr.send(); } catch { /* given up: again */ }
      }
      report({ kind: 'thawed', ms: Date.now() - start });
    }, after);
    return report({ kind: 'freezing', after });
  },
  // A widget that keeps what it allocates: `mb` more, in steps of `step` MB
  // every `interval` ms, each page touched.
  leak({ mb = 256, step = 32, interval = 250 }) {
    const kept = (window.nolvaLeak ??= []);
    let left = mb;
    const timer = setInterval(() => {
      if (left <= 0) return clearInterval(timer);
      const n = Math.min(step, left);
      left -= n;
      const block = new Uint8Array(n * 1024 * 1024);
      for (let i = 0; i < block.length; i += 4096) block[i] = 1;
      kept.push(block);
    }, interval);
    return report({ kind: 'leaking', mb });
  },
  // Permission requests made by script, with no click.
  ask({ what }) {
    [what].flat().forEach((w) => permission({ what: w }));
    return report({ kind: 'asked', what });
  },
};

// Commands from the server, when it was started with control on; without it
// the first request is refused and nothing more happens. A request the
// browser cut short (the page stopped its loads) is made again.
async function obey() {
  for (;;) {
    let command;
    try {
      const res = await fetch(controlUrl, { cache: 'no-store' });
      if (res.status !== 200) return;
      command = await res.json();
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 250));
      continue;
    }
    const op = ops[command.op];
    if (op) await op(command);
    else await report({ kind: 'unknown-command', command });
  }
}

// How the page fetched a file of the widget (Resource Timing, ms after the
// page's time origin); the connection's phases are zero unless the server
// allows them to be seen (Timing-Allow-Origin).
function timingOf(url) {
  const e = performance.getEntriesByName(url).at(-1);
  if (!e) return null;
  const keys = ['fetchStart', 'domainLookupStart', 'domainLookupEnd', 'connectStart', 'secureConnectionStart',
    'connectEnd', 'requestStart', 'responseStart', 'responseEnd'];
  return Object.fromEntries(keys.map((k) => [k, e[k]]));
}

export default {
  initStandard(options = {}) {
    // When the widget ran, by the page's own clock (ms since the epoch).
    const ranAt = performance.timeOrigin + performance.now();
    const host = document.querySelector('agent-standard');
    let input = null;
    if (host) input = render(host, (question, list) => ask(options, question, list));
    report({
      kind: 'init',
      ranAt,
      timeOrigin: performance.timeOrigin,
      moduleTiming: timingOf(import.meta.url),
      href: location.href,
      language: navigator.language,
      languages: navigator.languages,
      agentName: options.agentName,
      stream: options.stream,
      persistSession: options.persistSession,
      filterType: typeof options.filterResponse,
      cases: runCases(options.filterResponse),
      layout: measure(host, input),
    }).then(obey);
  },
};
