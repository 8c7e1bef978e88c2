// The Linux side of the stand-in loader's Chromium mode: Debian's Chromium,
// driven over the DevTools protocol, and a TCP server on 127.0.0.1 that the
// stand-in WebView2Loader.dll (inside Wine) reaches when the test sets
// NOLVA_STANDIN_BRIDGE=127.0.0.1:PORT. One JSON object a line each way:
//
//   from the stand-in (op):
//     navigate {uri}          reload          stop
//     decide {rid, cancel, body?, status?, headers?}
//                             the verdict on a main-frame navigation the
//                             bridge announced; body: the program's response
//                             (base64) for a request its filter matched
//     script {key, source}    a script for documents created from now on
//     bounds {width, height}  the view's size
//     mouse {type, x, y, button, clickCount, deltaY?}
//     key {type, vk, text?}   Input.dispatchMouseEvent / dispatchKeyEvent
//     endRenderer             the render process the program was shown has
//                             ended: the page's renderer ends too (answered
//                             by failed render, as its crash is)
//   to the stand-in (ev):
//     navStarting {rid, id, uri, request, user, redirected}
//                             answered with decide; request: the address
//                             without its fragment, as filters see it;
//                             user: the page's gesture, or the program's
//                             own Navigate or Reload
//     commit {id, uri}        a new document of the main frame
//     within {uri}            the address changed within the document
//     completed {id, success, status}
//     title {title}           message {json}      scriptAdded {key}
//     newWindow {uri, user}   response {uri}      arrived {uri}
//     failed {kind}           render | unresponsive | browser
//     frame {jpeg}            the page's pixels, now and then
//
// Everything ends with close(): Chromium, its profile, the server.
import net from 'node:net';
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

// What the engine's WebView2 scripts see as window.chrome.webview, kept to
// the top frame as the program asks of it.
const SHIM = `(() => {
  const send = globalThis.__nolvaWebview;
  try { delete globalThis.__nolvaWebview; } catch (e) {}
  if (window !== window.top || typeof send !== 'function') return;
  const listeners = new Set();
  const webview = {
    postMessage(m) { send(JSON.stringify(m === undefined ? null : m)); },
    addEventListener(type, f) { if (type === 'message' && typeof f === 'function') listeners.add(f); },
    removeEventListener(type, f) { listeners.delete(f); },
  };
  Object.defineProperty(window, '__nolvaDeliver', { value: (d) => {
    for (const f of listeners) f.call(webview, new MessageEvent('message', { data: d }));
  } });
  if (!window.chrome) window.chrome = {};
  window.chrome.webview = webview;
})();`;

// Net error texts as WebView2's COREWEBVIEW2_WEB_ERROR_STATUS names them.
const STATUS = [
  [/ERR_ABORTED/, 'OPERATION_CANCELED'],
  [/ERR_NAME_NOT_RESOLVED|ERR_NAME_RESOLUTION/, 'HOST_NAME_NOT_RESOLVED'],
  [/ERR_CONNECTION_REFUSED|ERR_ADDRESS_UNREACHABLE/, 'CANNOT_CONNECT'],
  [/ERR_CONNECTION_RESET/, 'CONNECTION_RESET'],
  [/ERR_CONNECTION_CLOSED|ERR_EMPTY_RESPONSE/, 'CONNECTION_ABORTED'],
  [/ERR_TIMED_OUT/, 'TIMEOUT'],
  [/ERR_INTERNET_DISCONNECTED/, 'DISCONNECTED'],
  [/ERR_CERT|ERR_SSL/, 'CERTIFICATE_IS_INVALID'],
  [/ERR_FILE_NOT_FOUND/, 'ERROR_HTTP_INVALID_SERVER_RESPONSE'],
];
// An address as the engine's request has it: canonical, no fragment.
const canonical = (uri) => {
  try {
    const u = new URL(uri);
    u.hash = '';
    return u.href;
  } catch {
    return uri;
  }
};
const statusOf = (text) => STATUS.find(([re]) => re.test(text ?? ''))?.[1] ?? 'UNEXPECTED_ERROR';

// The SPKI hash Chromium is told to accept for `certFile` (the stand-in CDN's
// certificate, from tests/support/netns-run).
export function spkiHash(certFile) {
  const der = new X509Certificate(readFileSync(certFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

export async function startBridge({ cert = process.env.STANDIN_CERT, probeMs = 2000, hungMs = 5000, log } = {}) {
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable',
  ];
  if (cert) args.push(`--ignore-certificate-errors-spki-list=${spkiHash(cert)}`);
  const seen = []; // what the bridge said and heard, for a test that gives up
  const note = (dir, obj) => {
    seen.push(`${dir} ${JSON.stringify(obj).slice(0, 300)}`);
    if (seen.length > 400) seen.shift();
    log?.(dir, obj);
  };

  let client = null;
  const send = (obj) => {
    note('>', obj);
    client?.write(`${JSON.stringify(obj)}\n`);
  };

  // Main-frame navigations: the request's network id (the document's loader
  // id) to the navigation's id; the verdicts the stand-in still owes.
  let lastId = 0;
  let byLoader = new Map();
  let cancelled = new Set();
  let gestures = new Map(); // network id -> { user }
  let gestureWaits = new Map();
  let verdicts = new Map();
  let committed = null; // { id, done }
  let withoutRequest = null; // the id of an about: navigation under way
  let responses = new Map(); // network id -> uri, bodies still arriving
  let asked = new Map(); // network id -> uri
  let finished = new Set(); // network ids whose bodies have arrived
  let programAsked = new Set(); // addresses (no fragment) the program's own loads ask for
  let shown = null; // the main frame's address now

  // Once the program's end of the page's renderer is passed on, what it
  // asks next waits for that end (the runtime's reload after it loads in a
  // new renderer).
  let ending = Promise.resolve();
  let rendererGone = () => {};
  let crashed = false; // the page's renderer is gone, no new document yet

  let lastFrame = 0;
  let sized = false;
  const ask = (ev) => new Promise((resolve) => {
    verdicts.set(ev.rid, resolve);
    send(ev);
  });

  // Chromium, its page and the session on it; again after Chromium ended,
  // for the program's new environment. playwright-core gives each a fresh
  // profile of its own and removes it when the browser closes.
  let browser;
  let context;
  let page;
  let cdp;
  let mainFrame;
  let closing = false;
  async function launch() {
    browser = await chromium.launch({ executablePath: CHROMIUM, args, headless: true });
    context = await browser.newContext({ viewport: null });
    page = await context.newPage();
    cdp = await context.newCDPSession(page);
    mainFrame = (await cdp.send('Page.getFrameTree')).frameTree.frame.id;
    byLoader = new Map();
    cancelled = new Set();
    gestures = new Map();
    gestureWaits = new Map();
    for (const answer of verdicts.values()) answer({ cancel: true });
    verdicts = new Map();
    responses = new Map();
    asked = new Map();
    finished = new Set();
    programAsked = new Set();
    shown = null;
    committed = null;
    withoutRequest = null;
    crashed = false;
    sized = false;
    const ended = browser;
    browser.on('disconnected', () => {
      if (closing || ended !== browser) return;
      send({ ev: 'failed', kind: 'browser' });
      ready = launch();
    });
    context.on('page', (p) => { if (p !== page) p.close().catch(() => {}); });

    cdp.on('Network.requestWillBeSent', (e) => {
      if (e.type === 'Document' && e.frameId === mainFrame) {
        gestures.set(e.requestId, { user: !!e.hasUserGesture });
        gestureWaits.get(e.requestId)?.();
      }
    });
    const gestureOf = async (networkId) => {
      if (!gestures.has(networkId)) {
        await new Promise((resolve) => {
          const t = setTimeout(resolve, 1000);
          gestureWaits.set(networkId, () => { clearTimeout(t); resolve(); });
        });
        gestureWaits.delete(networkId);
      }
      return gestures.get(networkId)?.user ?? false;
    };

    cdp.on('Fetch.requestPaused', async (e) => {
      const go = (method, params = {}) => cdp.send(method, { requestId: e.requestId, ...params }).catch(() => {});
      if (e.resourceType !== 'Document' || e.frameId !== mainFrame) return go('Fetch.continueRequest');
      const rid = e.networkId ?? e.requestId;
      const id = ++lastId;
      byLoader.set(rid, id);
      // What the program's Navigate or Reload asked for is user-initiated,
      // as the runtime says of every navigation its API starts.
      const own = programAsked.delete(canonical(e.request.url));
      const user = (await gestureOf(rid)) || own;
      // The navigation's address keeps its fragment; the request's has none.
      const v = await ask({
        ev: 'navStarting', rid, id, uri: e.request.url + (e.request.urlFragment ?? ''), request: e.request.url, user,
        redirected: !!e.redirectedRequestId,
      });
      if (v.cancel) {
        cancelled.add(rid);
        return go('Fetch.failRequest', { errorReason: 'Aborted' });
      }
      if (v.body !== undefined && v.body !== null) {
        const headers = String(v.headers ?? '').split(/\r?\n/).filter(Boolean).map((h) => {
          const at = h.indexOf(':');
          return { name: h.slice(0, at).trim(), value: h.slice(at + 1).trim() };
        });
        return go('Fetch.fulfillRequest', { responseCode: v.status || 200, responseHeaders: headers, body: v.body });
      }
      return go('Fetch.continueRequest');
    });

    cdp.on('Page.frameNavigated', (e) => {
      if (e.frame.parentId || e.frame.id !== mainFrame || e.type === 'BackForwardCacheRestore') return;
      let id = byLoader.get(e.frame.loaderId);
      if (id === undefined && withoutRequest !== null) id = withoutRequest;
      withoutRequest = null;
      if (id === undefined) id = ++lastId;
      crashed = false; // a document in a live renderer, an error page too
      shown = e.frame.unreachableUrl ?? e.frame.url;
      if (e.frame.unreachableUrl) return; // an error page: its navigation failed
      committed = { id, done: false };
      send({ ev: 'commit', id, uri: e.frame.url });
    });
    cdp.on('Page.navigatedWithinDocument', (e) => {
      if (e.frameId !== mainFrame) return;
      shown = e.url;
      send({ ev: 'within', uri: e.url });
    });
    cdp.on('Page.frameStoppedLoading', (e) => {
      if (e.frameId !== mainFrame || !committed || committed.done) return;
      committed.done = true;
      send({ ev: 'completed', id: committed.id, success: true });
    });
    cdp.on('Network.loadingFailed', (e) => {
      const uri = responses.get(e.requestId);
      if (uri !== undefined) {
        responses.delete(e.requestId);
        finished.add(e.requestId);
        send({ ev: 'arrived', uri });
      }
      const id = byLoader.get(e.requestId);
      if (id === undefined || e.type !== 'Document') return;
      byLoader.delete(e.requestId);
      if (cancelled.delete(e.requestId)) return; // the stand-in completed it
      if (committed?.id === id) committed.done = true;
      send({ ev: 'completed', id, success: false, status: statusOf(e.errorText) });
    });
    // A response is in once its headers are: the network's own report of
    // them (responseReceivedExtraInfo) comes then, while the page's
    // (responseReceived) may wait for a script's whole body.
    cdp.on('Network.requestWillBeSent', (e) => { asked.set(e.requestId, e.request.url); });
    const responded = (requestId, uri) => {
      if (uri === undefined || responses.has(requestId) || finished.has(requestId)) return;
      responses.set(requestId, uri);
      send({ ev: 'response', uri });
    };
    cdp.on('Network.responseReceivedExtraInfo', (e) => responded(e.requestId, asked.get(e.requestId)));
    cdp.on('Network.responseReceived', (e) => responded(e.requestId, e.response.url));
    cdp.on('Network.loadingFinished', (e) => {
      const uri = responses.get(e.requestId);
      if (uri === undefined) return;
      responses.delete(e.requestId);
      finished.add(e.requestId);
      send({ ev: 'arrived', uri });
    });
    cdp.on('Page.windowOpen', (e) => send({ ev: 'newWindow', uri: e.url, user: !!e.userGesture }));
    cdp.on('Runtime.bindingCalled', (e) => {
      if (e.name === '__nolvaWebview') send({ ev: 'message', json: e.payload });
    });
    cdp.on('Inspector.targetCrashed', () => {
      crashed = true;
      send({ ev: 'failed', kind: 'render' });
      rendererGone();
    });
    cdp.on('Page.screencastFrame', (e) => {
      cdp.send('Page.screencastFrameAck', { sessionId: e.sessionId }).catch(() => {});
      lastFrame = Date.now();
      send({ ev: 'frame', jpeg: e.data });
    });

    await cdp.send('Network.enable');
    await cdp.send('Page.enable');
    await cdp.send('Runtime.enable');
    await cdp.send('Inspector.enable').catch(() => {});
    await cdp.send('Runtime.addBinding', { name: '__nolvaWebview' });
    await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: SHIM });
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Request' }] });

  }

  let ready = launch();
  await ready;

  let title = null;
  // The title, and the page's pixels when no frame came for a while: one
  // look at a time, and a screenshot only of a page that just answered. A
  // screenshot asked of a page that does not answer stays pending, and
  // Chromium's browser process then ends with the page's renderer when
  // that renderer is ended (the program's F5 on a hung page).
  let looking = false;
  const watchTitle = setInterval(async () => {
    if (looking) return;
    looking = true;
    try {
      const r = await cdp.send('Runtime.evaluate', { expression: 'document.title', returnByValue: true }).catch(() => null);
      const t = r?.result?.value;
      if (typeof t === 'string' && t !== title) {
        title = t;
        send({ ev: 'title', title: t });
      }
      if (r && client && sized && Date.now() - lastFrame > 1000) {
        const shot = await cdp.send('Page.captureScreenshot', { format: 'jpeg', quality: 70 }).catch(() => null);
        if (shot?.data && Date.now() - lastFrame > 1000) send({ ev: 'frame', jpeg: shot.data });
      }
    } finally {
      looking = false;
    }
  }, 1000);

  // The bridge's own liveness probe: a page that does not answer `1` within
  // hungMs is unresponsive, as the runtime would say.
  let probing = false;
  const probe = setInterval(async () => {
    if (probing || !client) return;
    probing = true;
    let answered = false;
    const t = setTimeout(() => { if (!answered) send({ ev: 'failed', kind: 'unresponsive' }); }, hungMs);
    await cdp.send('Runtime.evaluate', { expression: '1' }).catch(() => {});
    answered = true;
    clearTimeout(t);
    probing = false;
  }, probeMs);

  const ops = {
    async navigate({ uri }) {
      if (/^(about|data|javascript):/i.test(uri)) {
        // No request of its own: the verdict comes first here.
        const id = ++lastId;
        const v = await ask({ ev: 'navStarting', rid: `nav-${id}`, id, uri, user: true, redirected: false });
        if (v.cancel) return;
        withoutRequest = id;
      }
      programAsked.add(canonical(uri));
      cdp.send('Page.navigate', { url: uri }).catch(() => {});
    },
    reload() {
      if (shown) programAsked.add(canonical(shown));
      cdp.send('Page.reload', {}).catch(() => {});
    },
    stop() { cdp.send('Page.stopLoading').catch(() => {}); },
    // The program ended the page's render process: Chromium's renderer of
    // the page goes, hung or not, and a reload that follows loads in a new
    // one. Its end comes as Inspector.targetCrashed.
    endRenderer() {
      if (crashed) return; // gone already: nothing to wait for
      let done;
      ending = new Promise((resolve) => { done = resolve; });
      const t = setTimeout(done, 10000);
      rendererGone = () => { clearTimeout(t); done(); };
      ready.then(() => cdp.send('Page.crash')).catch(() => {});
    },
    decide(v) {
      const r = verdicts.get(v.rid);
      verdicts.delete(v.rid);
      r?.(v);
    },
    async script({ key, source }) {
      await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source }).catch(() => {});
      send({ ev: 'scriptAdded', key });
    },
    async bounds({ width, height }) {
      if (width <= 0 || height <= 0) return;
      await cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false })
        .catch(() => {});
      sized = true;
      await cdp.send('Page.startScreencast', { format: 'jpeg', quality: 70, everyNthFrame: 1 }).catch(() => {});
    },
    mouse(m) {
      cdp.send('Input.dispatchMouseEvent', {
        type: m.type, x: m.x, y: m.y, button: m.button ?? 'none', clickCount: m.clickCount ?? 0,
        deltaX: 0, deltaY: m.deltaY ?? 0, buttons: m.buttons ?? 0,
      }).catch(() => {});
    },
    key(k) {
      cdp.send('Input.dispatchKeyEvent', {
        type: k.type, windowsVirtualKeyCode: k.vk, nativeVirtualKeyCode: k.vk, text: k.text, unmodifiedText: k.text,
      }).catch(() => {});
    },
    post({ text }) {
      cdp.send('Runtime.evaluate', { expression: `window.__nolvaDeliver?.(${JSON.stringify(text)})` }).catch(() => {});
    },
  };

  const server = net.createServer((socket) => {
    if (client) client.destroy();
    client = socket;
    socket.setNoDelay(true);
    let pending = '';
    socket.on('data', (d) => {
      pending += d.toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (!line.trim()) continue;
        let msg;
        try { msg = JSON.parse(line); } catch { continue; }
        note('<', msg);
        if (msg.op === 'endRenderer') ops.endRenderer();
        else Promise.all([ready, ending]).then(() => ops[msg.op]?.(msg)).catch(() => {});
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => { if (client === socket) client = null; });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    port,
    address: `127.0.0.1:${port}`,
    seen,
    // Chromium ends, as a crash of the browser process would.
    async crashBrowser() {
      const session = await browser.newBrowserCDPSession();
      session.send('Browser.crash').catch(() => {});
    },
    // What the page's own script would do: `expression` run in the page.
    async evaluate(expression) {
      const r = await cdp.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
      return r.result?.value;
    },
    // The page's render process crashes, as Chromium's own crash would.
    crash() { return cdp.send('Page.crash').catch(() => {}); },
    // The page's script runs for ever: its render process stops answering.
    hang() { cdp.send('Runtime.evaluate', { expression: 'for (;;) {}' }).catch(() => {}); },
    async close() {
      closing = true;
      clearInterval(probe);
      clearInterval(watchTitle);
      client?.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
      await ready.catch(() => {});
      await browser.close().catch(() => {});
    },
  };
}
