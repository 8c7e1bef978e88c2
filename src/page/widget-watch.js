// Tells the program whether the chat widget came alive on the assistant page.
// It runs before the page's own scripts, apart from them where the engine
// allows, as the body of a function of `report`, which each backend supplies:
// report('started') once the page's <agent-standard> is upgraded or shows
// anything; report('failed') when, before that, the page's module script
// cannot be fetched or a script error goes uncaught (the widget module not
// parsing or not running included). Never touches the page. Where it shares
// the page's world, the page may replace any global later: what it uses is
// taken now, before the page runs.
const call = Function.prototype.call.bind(Function.prototype.call);
const getter = (type, name) => Object.getOwnPropertyDescriptor(type.prototype, name).get;
const querySelector = Document.prototype.querySelector;
const matches = Element.prototype.matches;
const hasChildNodes = Node.prototype.hasChildNodes;
const shadowRoot = getter(Element, 'shadowRoot');
const target = getter(Event, 'target');
const localName = getter(Element, 'localName');
const scriptType = getter(HTMLScriptElement, 'type');
const isPrototypeOf = Object.prototype.isPrototypeOf;
const errorEvent = ErrorEvent.prototype;
const scriptElement = HTMLScriptElement.prototype;
const clear = clearInterval;
const page = document;
let started = false;
let failed = false;

addEventListener('error', (event) => {
  if (started || failed) return;
  const from = call(target, event);
  const moduleNotFetched = call(isPrototypeOf, scriptElement, from) &&
      call(localName, from) === 'script' && call(scriptType, from) === 'module';
  if (!moduleNotFetched && !call(isPrototypeOf, errorEvent, event)) return;  // an image, a style sheet...
  failed = true;
  report('failed');
}, true);

const watch = setInterval(() => {
  const host = call(querySelector, page, 'agent-standard');
  if (!host || !(call(matches, host, ':defined') || call(shadowRoot, host) || call(hasChildNodes, host))) return;
  started = true;
  clear(watch);
  report('started');
}, 100);
