/* The stand-in loader's Chromium mode: with NOLVA_STANDIN_BRIDGE=HOST:PORT
 * in the program's environment the web view is Chromium on the Linux side,
 * reached through the tests' bridge (tests/win32/bridge/bridge.mjs); the
 * scripted steps of WV2STANDIN_SCENARIO still play in the same run.
 * WebView2Loader.c calls these where the program's calls reach the engine,
 * and includes chromium.c at its end. Each hook answers FALSE in the
 * scripted mode, and the stand-in goes on as before. */
#ifndef NOLVA_STANDIN_CHROMIUM_H
#define NOLVA_STANDIN_CHROMIUM_H

struct WebView;
struct Controller;

static BOOL ChromiumActive(void);
static BOOL ChromiumNavigate(struct WebView *w, LPCWSTR uri);
static BOOL ChromiumReload(struct WebView *w);
static BOOL ChromiumStop(void);
/* `done` is a ScriptDone, run once the engine has the script in place. */
static BOOL ChromiumAddScript(void *done, LPCWSTR script);
static void ChromiumControllerCreated(struct Controller *c);
/* The page's render process, as the program sees it, has ended: Chromium's
 * renderer of the page ends too, and its end is reported as the engine's. */
static BOOL ChromiumRendererEnded(void);
/* The view window's messages: input and paint go to and come from the page. */
static BOOL ChromiumViewMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT *result);

#endif
