// Tells the program whether the chat widget came alive on the assistant page.
// It runs before the page's own scripts, apart from them where the engine
// allows, as the body of a function of `report`, which each backend supplies:
// report('started') once the page's <agent-standard> is upgraded or shows
// anything; report('failed') when, before that, the page's module script
// cannot be fetched or a script error goes uncaught (the widget module not
// parsing or not running included). Never touches the page.
let started = false;
let failed = false;

addEventListener('error', (event) => {
  if (started || failed) return;
  const target = event.target;
  const moduleNotFetched = target && target.localName === 'script' && target.type === 'module';
  if (!moduleNotFetched && !(event instanceof ErrorEvent)) return;  // an image, a style sheet...
  failed = true;
  report('failed');
}, true);

const watch = setInterval(() => {
  const host = document.querySelector('agent-standard');
  if (!host || !(host.matches(':defined') || host.shadowRoot || host.hasChildNodes())) return;
  started = true;
  clearInterval(watch);
  report('started');
}, 100);
