/* A stand-in for WebView2Loader.dll, for the tests only. It gives the program
 * a small in-process environment, controller and web view with the SDK's own
 * interfaces (every slot it does not implement answers E_NOTIMPL), records
 * what the program asks of it, one JSON object a line, and plays a scenario
 * the test hands it. Completions and events arrive through messages of a
 * message-only window of its own, so the program's message pump delivers
 * them, as with the real runtime.
 *
 *   WV2STANDIN_LOG       file the record is appended to (default: beside
 *                        this DLL, WebView2Loader.log)
 *   WV2STANDIN_SCENARIO  steps, one a line, played once the first page (any
 *                        address but about:blank) has loaded, each once a
 *                        web view exists:
 *                          message TEXT       the page posts TEXT
 *                          click              the user clicks in the page: a
 *                                             button pressed and released
 *                                             where the pointer rests over
 *                                             the view, input events of the
 *                                             system's
 *                          move PX            the user moves the pointer PX
 *                                             pixels across: an input event
 *                                             of the system's, no click
 *                          wheel N            N notches of the mouse wheel
 *                                             (negative: towards the user)
 *                          newwindow URI      a user's click opens a window
 *                          newwindows N URI   one click, and the page opens N
 *                                             windows within its gesture
 *                          typed VK URI       a key typed in the page (decimal
 *                                             code) whose handler opens a
 *                                             window: a gesture, as the
 *                                             runtime counts any key
 *                          popup URI          the page opens one by itself
 *                          gesturepopup URI   the page opens one while the
 *                                             runtime still counts the user's
 *                                             last gesture (a key, say): no
 *                                             input of its own
 *                          navigate URI       a user's click navigates away
 *                          scriptnav URI      the page's script navigates the
 *                                             main frame ("self": to the page
 *                                             shown)
 *                          back               the mouse's back button
 *                          failedcompletion   a navigation that is not the
 *                                             page's completes unsuccessfully
 *                                             (a download, a new window)
 *                          crash              the render process exits
 *                          framecrash         a render process of the page's
 *                                             frames only exits: they show an
 *                                             error page until a new document
 *                          pushstate URI      the page changes its address
 *                          replacestate URI   within the document (URI: an
 *                                             address, or "#...", "?..." or a
 *                                             name in the page's folder)
 *                          wheelzoom N        Ctrl+wheel, N notches in (or
 *                                             out, negative): the engine's
 *                                             own zoom, while its zoom
 *                                             control is on
 *                          unresponsive       the render process hangs: no
 *                                             document goes or comes until
 *                                             it ends (by the program's
 *                                             doing, say)
 *                          browserexit        the browser process exits: the
 *                                             environment, controller and view
 *                                             are dead, a new one can be made
 *                          key [ctrl+|alt+|shift+]VK
 *                                             a key press (decimal code); the
 *                                             browser's own keys act unless
 *                                             turned off or handled
 *                          saveas             Save As is about to be shown
 *                          wait MS            a pause
 *                          mark TEXT          a line in the record
 *                          hold PATH          goes on once the file PATH exists
 *                          permission KIND URI [user]
 *                                             the page asks (KIND: microphone,
 *                                             camera, geolocation, ... or the
 *                                             SDK's number)
 *                          download URI       a download starts
 *                          response URI       a resource of the document shown
 *                                             gets its response; its body
 *                                             follows
 *                          content URI        that body has arrived whole
 *   WV2STANDIN_STARTUP   steps as above, played once the first navigation
 *                        (the empty page) has completed, before the page:
 *                        the browser process may exit that early too
 *   WV2STANDIN_SCRIPT_DELAY
 *                        milliseconds before a script added to run on
 *                        document creation is in place (default: its
 *                        completion is the next message)
 *   WV2STANDIN_FAIL      "environment": creation fails in its completion;
 *                        "controller": the controller's creation fails;
 *                        "script": AddScriptToExecuteOnDocumentCreated
 *                        completes with an error, its script not in place.
 *   WV2STANDIN_ENVIRONMENT_NEVER
 *                        N: the Nth environment asked for (1: the first)
 *                        never completes, as a browser process that never
 *                        comes up; the others do.
 *   WV2STANDIN_CONTROLLER_DELAY
 *                        milliseconds before a controller's creation
 *                        completes (default: the next message).
 *
 * AddScriptToExecuteOnDocumentCreated completes later, from the loop, and
 * its script runs only in documents created after that: ContentLoading's
 * record says how many of the view's scripts the new document runs.
 *
 * Navigations run as the runtime's do, each event in a message of its own:
 * NavigationStarting, then (unless cancelled) the page's request,
 * SourceChanged and ContentLoading, then NavigationCompleted, all with the
 * navigation's id. Navigate adds a history entry, Reload does not; both are
 * user-initiated, as the SDK says of every navigation its API starts.
 * A zoom the program sets (ZoomFactor) holds across navigations; one the
 * user makes with the engine's own gestures holds for the document shown
 * only, and a new document raises ZoomFactorChanged right after
 * ContentLoading when it ends one.
 *
 * A response's GetContent completes, in a message of its own, once its
 * body has arrived whole (with the bytes), or with ERROR_CANCELLED when a new
 * document or the browser's exit cuts the body short; a call after that
 * completes at once, in the next message.
 *
 * The runtime's process information (ICoreWebView2Environment8) lists the
 * page's render process, a real process that waits (rundll32 running
 * StandinRenderer), started when a navigation begins or when first asked
 * for, in a job of its own as the runtime's sandbox keeps it;
 * ProcessInfosChanged is raised when it appears and when it ends, and its
 * end, by whatever cause, is reported as ProcessFailed with
 * RENDER_PROCESS_EXITED.
 *   WV2STANDIN_RENDERER_PROBE
 *                        a program to run as the render process instead
 *                        (tests/win32/probe/memory.c), started as
 *                        PROGRAM PID EVENT BOUNDED RECORD: the program's
 *                        process id, the name of an event the scenario's
 *                        "grow" sets, that of one set once the program put
 *                        it in a job, and the log file's name with ".memory"
 *                        added.
 *                        The scenario step
 *                          grow               the render process begins to
 *                                             take memory
 *   WV2STANDIN_SANDBOX_UI=0
 *                        the sandbox job sets no UI limits; by default it
 *                        sets them (JobObjectBasicUIRestrictions) as
 *                        Chromium's does, and the render process is then
 *                        refused to any other job (ERROR_ACCESS_DENIED), as
 *                        Windows documents for nested jobs and Wine does not
 *                        enforce.
 * The record notes each job limit the program sets (jobLimit, with the
 * limit flags and the memory limits) and each process it puts in a job
 * (jobAssigned, with the process id, ok, and whether refused for the UI
 * limits), from its calls into kernel32.
 *
 * The browser profile keeps permission answers given with SavesInProfile
 * (TRUE unless the program says otherwise) in standin-permissions.txt in the
 * user-data folder, "KIND ORIGIN STATE" a line, and answers later requests
 * of that kind and origin from there without raising PermissionRequested.
 */
#define COBJMACROS
#include <winsock2.h>
#include <windows.h>
#include <objidl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "WebView2.h"
#include "chromium.h"

#define SLOTS(vtbl) (sizeof(vtbl) / sizeof(void *))
#define SET(table, vtbl, name, fn) ((table)[offsetof(vtbl, name) / sizeof(void *)] = (void *)(fn))

typedef HRESULT(STDMETHODCALLTYPE *InvokeFn)(void *self, void *a, void *b);
typedef HRESULT(STDMETHODCALLTYPE *CompleteFn)(void *self, HRESULT result, void *object);

static HMODULE module;

/* ---------------------------------------------------------------- record */

typedef struct {
  char *data;
  size_t length, capacity;
} Buffer;

static void Append(Buffer *b, const char *s, size_t n) {
  if (b->length + n + 1 > b->capacity) {
    size_t cap = b->capacity ? b->capacity : 256;
    while (cap < b->length + n + 1) cap *= 2;
    b->data = realloc(b->data, cap);
    b->capacity = cap;
  }
  memcpy(b->data + b->length, s, n);
  b->length += n;
  b->data[b->length] = 0;
}

static void AppendText(Buffer *b, const char *s) { Append(b, s, strlen(s)); }

static void AppendUtf8Json(Buffer *b, const char *s, size_t n) {
  Append(b, "\"", 1);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', (char)c};
      Append(b, esc, 2);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      AppendText(b, esc);
    } else {
      Append(b, (const char *)&c, 1);
    }
  }
  Append(b, "\"", 1);
}

static char *Utf8(const wchar_t *w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
  char *s = malloc(n > 0 ? n : 1);
  if (n <= 0 || !WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL)) s[0] = 0;
  return s;
}

typedef struct {
  Buffer b;
} Line;

static void Begin(Line *l, const char *event) {
  memset(l, 0, sizeof *l);
  AppendText(&l->b, "{\"event\":");
  AppendUtf8Json(&l->b, event, strlen(event));
}

static void Key(Line *l, const char *key) {
  AppendText(&l->b, ",");
  AppendUtf8Json(&l->b, key, strlen(key));
  AppendText(&l->b, ":");
}

static void Str(Line *l, const char *key, const wchar_t *value) {
  Key(l, key);
  if (!value) {
    AppendText(&l->b, "null");
    return;
  }
  char *s = Utf8(value);
  AppendUtf8Json(&l->b, s, strlen(s));
  free(s);
}

static void Num(Line *l, const char *key, double value) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  Key(l, key);
  AppendText(&l->b, text);
}

static void Bool(Line *l, const char *key, BOOL value) {
  Key(l, key);
  AppendText(&l->b, value ? "true" : "false");
}

static void Base64(Line *l, const char *key, const unsigned char *data, size_t n) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Key(l, key);
  AppendText(&l->b, "\"");
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    char out[4] = {abc[v >> 18 & 63], abc[v >> 12 & 63], i + 1 < n ? abc[v >> 6 & 63] : '=',
                   i + 2 < n ? abc[v & 63] : '='};
    Append(&l->b, out, 4);
  }
  AppendText(&l->b, "\"");
}

static void LogPath(wchar_t *path, DWORD size) {
  DWORD n = GetEnvironmentVariableW(L"WV2STANDIN_LOG", path, size);
  if (n > 0 && n < size) return;
  n = GetModuleFileNameW(module, path, size);
  wchar_t *slash = wcsrchr(path, L'\\');
  if (slash && (size_t)(slash - path) + 20 < size) wcscpy(slash + 1, L"WebView2Loader.log");
}

static void End(Line *l) {
  AppendText(&l->b, "}\n");
  wchar_t path[MAX_PATH * 2];
  LogPath(path, MAX_PATH * 2);
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written;
    WriteFile(file, l->b.data, (DWORD)l->b.length, &written, NULL);
    CloseHandle(file);
  }
  free(l->b.data);
}

static void Note(const char *event) {
  Line l;
  Begin(&l, event);
  End(&l);
}

static wchar_t *CoString(const wchar_t *s) {
  size_t n = (wcslen(s) + 1) * sizeof(wchar_t);
  wchar_t *out = CoTaskMemAlloc(n);
  if (out) memcpy(out, s, n);
  return out;
}

static wchar_t *Dup(const wchar_t *s) { return s ? _wcsdup(s) : NULL; }

/* --------------------------------------------------------- COM objects */

/* Every object starts with this header; QueryInterface answers IUnknown and
 * the object's own interfaces. */
typedef struct Obj {
  void **vtbl;
  LONG refs;
  const IID *const *iids;
  void (*destroy)(struct Obj *);
  int generation; /* of the browser process it belongs to */
} Obj;

/* A browser process that exits takes its environment, controllers and views
 * with it: their methods fail from then on. */
static int browserGeneration;
static BOOL Dead(void *object) { return ((Obj *)object)->generation != browserGeneration; }
#define LIVE_OR_FAIL(object) \
  if (Dead(object)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

static HRESULT STDMETHODCALLTYPE NotImpl(void) { return E_NOTIMPL; }

static ULONG STDMETHODCALLTYPE ObjAddRef(Obj *o) { return (ULONG)InterlockedIncrement(&o->refs); }

static ULONG STDMETHODCALLTYPE ObjRelease(Obj *o) {
  LONG n = InterlockedDecrement(&o->refs);
  if (n == 0) {
    if (o->destroy) o->destroy(o);
    free(o);
  }
  return (ULONG)n;
}

static HRESULT STDMETHODCALLTYPE ObjQueryInterface(Obj *o, REFIID iid, void **out) {
  if (!out) return E_POINTER;
  *out = NULL;
  BOOL known = IsEqualIID(iid, &IID_IUnknown);
  for (const IID *const *i = o->iids; !known && *i; ++i) known = IsEqualIID(iid, *i);
  if (!known) return E_NOINTERFACE;
  ObjAddRef(o);
  *out = o;
  return S_OK;
}

static void InitTable(void **table, size_t slots) {
  for (size_t i = 0; i < slots; ++i) table[i] = (void *)NotImpl;
  table[0] = (void *)ObjQueryInterface;
  table[1] = (void *)ObjAddRef;
  table[2] = (void *)ObjRelease;
}

static void *NewObj(size_t size, void **vtbl, const IID *const *iids, void (*destroy)(Obj *)) {
  Obj *o = calloc(1, size);
  o->vtbl = vtbl;
  o->refs = 1;
  o->iids = iids;
  o->destroy = destroy;
  o->generation = browserGeneration;
  return o;
}

static void UnkAddRef(void *p) {
  if (p) ((IUnknown *)p)->lpVtbl->AddRef((IUnknown *)p);
}
static void UnkRelease(void *p) {
  if (p) ((IUnknown *)p)->lpVtbl->Release((IUnknown *)p);
}
static HRESULT Invoke(void *handler, void *a, void *b) {
  return ((InvokeFn)(*(void ***)handler)[3])(handler, a, b);
}
static HRESULT Complete(void *handler, HRESULT result, void *object) {
  return ((CompleteFn)(*(void ***)handler)[3])(handler, result, object);
}

/* A completion handler called later, from the stand-in's loop, as the
 * runtime calls them. `object` (owned) is passed where not NULL. */
typedef struct {
  void *handler;
  HRESULT result;
  void *object;
} Completion;
static void Post(void (*run)(void *), void *context);
static void RunCompletion(void *context) {
  Completion *c = context;
  typedef HRESULT(STDMETHODCALLTYPE * ResultFn)(void *self, HRESULT result);
  if (c->object) {
    Complete(c->handler, c->result, c->object);
    UnkRelease(c->object);
  } else {
    ((ResultFn)(*(void ***)c->handler)[3])(c->handler, c->result);
  }
  UnkRelease(c->handler);
  free(c);
}
static void CompleteLater(void *handler, HRESULT result, void *object) {
  if (!handler) {
    UnkRelease(object);
    return;
  }
  Completion *c = malloc(sizeof *c);
  UnkAddRef(handler);
  c->handler = handler;
  c->result = result;
  c->object = object;
  Post(RunCompletion, c);
}

/* Event handlers, by event. */
enum {
  EV_NAV_STARTING,
  EV_NAV_COMPLETED,
  EV_NEW_WINDOW,
  EV_PERMISSION,
  EV_PROCESS_FAILED,
  EV_RESOURCE,
  EV_MESSAGE,
  EV_DOWNLOAD,
  EV_CONTEXT_MENU,
  EV_ACCELERATOR,
  EV_SOURCE_CHANGED,
  EV_CONTENT_LOADING,
  EV_SAVE_AS,
  EV_ZOOM_CHANGED,
  EV_RESPONSE_RECEIVED,
  EV_PROCESS_INFOS_CHANGED,
  EV_COUNT
};
static const char *const eventNames[EV_COUNT] = {
    "NavigationStarting", "NavigationCompleted", "NewWindowRequested",  "PermissionRequested",
    "ProcessFailed",      "WebResourceRequested", "WebMessageReceived", "DownloadStarting",
    "ContextMenuRequested", "AcceleratorKeyPressed", "SourceChanged", "ContentLoading",
    "SaveAsUIShowing", "ZoomFactorChanged", "WebResourceResponseReceived",
    "ProcessInfosChanged"};

#define MAX_HANDLERS 16
typedef struct {
  void *handler;
  INT64 token;
} Registration;
static Registration handlers[EV_COUNT][MAX_HANDLERS];
static INT64 nextToken = 1;

static HRESULT AddHandler(int ev, void *handler, EventRegistrationToken *token) {
  Line l;
  Begin(&l, "add");
  Key(&l, "name");
  AppendUtf8Json(&l.b, eventNames[ev], strlen(eventNames[ev]));
  End(&l);
  if (!handler || !token) return E_POINTER;
  for (int i = 0; i < MAX_HANDLERS; ++i) {
    if (!handlers[ev][i].handler) {
      UnkAddRef(handler);
      handlers[ev][i].handler = handler;
      handlers[ev][i].token = token->value = nextToken++;
      return S_OK;
    }
  }
  return E_OUTOFMEMORY;
}

static HRESULT RemoveHandler(int ev, EventRegistrationToken token) {
  for (int i = 0; i < MAX_HANDLERS; ++i) {
    if (handlers[ev][i].handler && handlers[ev][i].token == token.value) {
      void *h = handlers[ev][i].handler;
      handlers[ev][i].handler = NULL;
      UnkRelease(h);
      Line l;
      Begin(&l, "remove");
      Key(&l, "name");
      AppendUtf8Json(&l.b, eventNames[ev], strlen(eventNames[ev]));
      End(&l);
      return S_OK;
    }
  }
  return S_OK;
}

/* The view of a browser that exited raises nothing more. */
static void ForgetHandlers(void) {
  for (int ev = 0; ev < EV_COUNT; ++ev) {
    for (int i = 0; i < MAX_HANDLERS; ++i) {
      void *h = handlers[ev][i].handler;
      handlers[ev][i].handler = NULL;
      UnkRelease(h);
    }
  }
}

static void Raise(int ev, void *sender, void *args) {
  for (int i = 0; i < MAX_HANDLERS; ++i) {
    void *h = handlers[ev][i].handler;
    if (!h) continue;
    UnkAddRef(h);
    Invoke(h, sender, args);
    UnkRelease(h);
  }
}

/* ------------------------------------------------ the loop of the stand-in */

typedef struct Task {
  void (*run)(void *context);
  void *context;
} Task;

static HWND queueWindow;
enum { WAIT_TIMER = 1, HOLD_TIMER = 2, RENDERER_TIMER = 3 };
static wchar_t holdPath[MAX_PATH * 2];
#define WM_TASK (WM_APP + 1)

static void Post(void (*run)(void *), void *context) {
  Task *t = malloc(sizeof *t);
  t->run = run;
  t->context = context;
  if (!PostMessageW(queueWindow, WM_TASK, 0, (LPARAM)t)) free(t);
}

/* After `ms`; the task's address is its timer's id. */
static void PostLater(void (*run)(void *), void *context, UINT ms) {
  Task *t = malloc(sizeof *t);
  t->run = run;
  t->context = context;
  if (!SetTimer(queueWindow, (UINT_PTR)t, ms, NULL)) free(t);
}

static void ScenarioNext(void);
static void RendererWatch(void);
static void ScenarioStep(void *unused) {
  (void)unused;
  ScenarioNext();
}

static LRESULT CALLBACK QueueProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TASK) {
    Task *t = (Task *)lp;
    t->run(t->context);
    free(t);
    return 0;
  }
  if (msg == WM_TIMER && wp == RENDERER_TIMER) {
    RendererWatch();
    return 0;
  }
  if (msg == WM_TIMER && wp != WAIT_TIMER && wp != HOLD_TIMER) {
    KillTimer(hwnd, wp);
    Task *t = (Task *)wp;
    t->run(t->context);
    free(t);
    return 0;
  }
  if (msg == WM_TIMER) {
    if (wp == HOLD_TIMER && holdPath[0] && GetFileAttributesW(holdPath) == INVALID_FILE_ATTRIBUTES) return 0;
    KillTimer(hwnd, wp);
    holdPath[0] = 0;
    ScenarioNext();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

static LRESULT CALLBACK ViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

static BOOL EnsureQueue(void) {
  if (queueWindow) return TRUE;
  WNDCLASSW wc = {0};
  wc.lpfnWndProc = QueueProc;
  wc.hInstance = module;
  wc.lpszClassName = L"WebView2StandInQueue";
  RegisterClassW(&wc);
  queueWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, module, NULL);
  WNDCLASSW view = {0};
  view.lpfnWndProc = ViewProc;
  view.hInstance = module;
  view.hCursor = LoadCursor(NULL, IDC_ARROW);
  view.lpszClassName = L"WebView2StandInView";
  RegisterClassW(&view);
  return queueWindow != NULL;
}

/* ------------------------------------------------------------ the objects */

typedef struct Environment Environment;
typedef struct Controller Controller;
typedef struct WebView WebView;

#define MAX_HISTORY 64
struct WebView {
  Obj o;
  Controller *controller; /* not owned */
  wchar_t *source;
  wchar_t *filters[16];
  int filterCount;
  void *settings;
  UINT64 navigationId;
  wchar_t *history[MAX_HISTORY]; /* the documents shown, oldest first */
  int historyLength, historyIndex;
  int scriptsReady; /* scripts in place for the documents created from now on */
  BOOL framesFailed; /* the page's frames show an error page */
  BOOL hung;         /* its render process does not answer */
};

struct Controller {
  Obj o;
  WebView *webView;
  HWND parent, view;
  RECT bounds;
  BOOL visible;
  double zoom;     /* in effect now */
  double hostZoom; /* the default: what the program set */
};

struct Environment {
  Obj o;
};

static Environment *theEnvironment;
static WebView *theWebView;

/* Settings: each property a BOOL, defaults as the runtime's. */
enum {
  S_SCRIPT,
  S_WEB_MESSAGE,
  S_SCRIPT_DIALOGS,
  S_STATUS_BAR,
  S_DEV_TOOLS,
  S_CONTEXT_MENUS,
  S_HOST_OBJECTS,
  S_ZOOM_CONTROL,
  S_ERROR_PAGE,
  S_BROWSER_KEYS,
  S_COUNT
};
static const char *const settingNames[S_COUNT] = {
    "IsScriptEnabled",       "IsWebMessageEnabled",     "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",      "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled",    "IsBuiltInErrorPageEnabled",
    "AreBrowserAcceleratorKeysEnabled"};
typedef struct {
  Obj o;
  BOOL values[S_COUNT];
} Settings;

static HRESULT GetSetting(Settings *s, int which, BOOL *out) {
  if (!out) return E_POINTER;
  *out = s->values[which];
  return S_OK;
}
static HRESULT PutSetting(Settings *s, int which, BOOL value) {
  s->values[which] = value;
  Line l;
  Begin(&l, "setting");
  Key(&l, "name");
  AppendUtf8Json(&l.b, settingNames[which], strlen(settingNames[which]));
  Bool(&l, "value", value);
  End(&l);
  return S_OK;
}
#define SETTING(N, ID)                                                                          \
  static HRESULT STDMETHODCALLTYPE Get##N(Settings *s, BOOL *v) { return GetSetting(s, ID, v); } \
  static HRESULT STDMETHODCALLTYPE Put##N(Settings *s, BOOL v) { return PutSetting(s, ID, v); }
SETTING(IsScriptEnabled, S_SCRIPT)
SETTING(IsWebMessageEnabled, S_WEB_MESSAGE)
SETTING(AreDefaultScriptDialogsEnabled, S_SCRIPT_DIALOGS)
SETTING(IsStatusBarEnabled, S_STATUS_BAR)
SETTING(AreDevToolsEnabled, S_DEV_TOOLS)
SETTING(AreDefaultContextMenusEnabled, S_CONTEXT_MENUS)
SETTING(AreHostObjectsAllowed, S_HOST_OBJECTS)
SETTING(IsZoomControlEnabled, S_ZOOM_CONTROL)
SETTING(IsBuiltInErrorPageEnabled, S_ERROR_PAGE)
SETTING(AreBrowserAcceleratorKeysEnabled, S_BROWSER_KEYS)

static void *settingsVtbl[SLOTS(ICoreWebView2Settings3Vtbl)];
static const IID *const settingsIids[] = {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                                          &IID_ICoreWebView2Settings3, NULL};

/* --- event arguments: small objects holding what the handler may read and
 * the flags it may set, logged once every handler has run. */

typedef struct {
  Obj o;
  wchar_t *uri;
  BOOL userInitiated;
  BOOL flag; /* Cancel or Handled */
  UINT64 navigationId;
  BOOL success;
  COREWEBVIEW2_WEB_ERROR_STATUS status;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  UINT key;
  BOOL newDocument;
  void *response;
  void *request;
} Args;

static void ArgsDestroy(Obj *o) {
  Args *a = (Args *)o;
  free(a->uri);
  UnkRelease(a->response);
  UnkRelease(a->request);
}

static HRESULT STDMETHODCALLTYPE ArgsGetUri(Args *a, LPWSTR *uri) {
  if (!uri) return E_POINTER;
  *uri = CoString(a->uri ? a->uri : L"");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetUserInitiated(Args *a, BOOL *v) {
  *v = a->userInitiated;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetFlag(Args *a, BOOL *v) {
  *v = a->flag;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsPutFlag(Args *a, BOOL v) {
  a->flag = v;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetNavigationId(Args *a, UINT64 *v) {
  *v = a->navigationId;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetIsRedirected(Args *a, BOOL *v) {
  (void)a;
  *v = FALSE;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetSuccess(Args *a, BOOL *v) {
  *v = a->success;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetErrorStatus(Args *a, COREWEBVIEW2_WEB_ERROR_STATUS *v) {
  *v = a->status;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetFailedKind(Args *a, COREWEBVIEW2_PROCESS_FAILED_KIND *v) {
  *v = a->kind;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetKeyKind(Args *a, COREWEBVIEW2_KEY_EVENT_KIND *v) {
  (void)a;
  *v = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetVirtualKey(Args *a, UINT *v) {
  *v = a->key;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetLParam(Args *a, INT *v) {
  (void)a;
  *v = 1;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetPhysical(Args *a, COREWEBVIEW2_PHYSICAL_KEY_STATUS *v) {
  (void)a;
  memset(v, 0, sizeof *v);
  v->RepeatCount = 1;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetMessageString(Args *a, LPWSTR *v) {
  *v = CoString(a->uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetMessageJson(Args *a, LPWSTR *v) {
  size_t n = wcslen(a->uri);
  wchar_t *s = malloc((n * 2 + 3) * sizeof(wchar_t)), *p = s;
  *p++ = L'"';
  for (size_t i = 0; i < n; ++i) {
    if (a->uri[i] == L'"' || a->uri[i] == L'\\') *p++ = L'\\';
    *p++ = a->uri[i];
  }
  *p++ = L'"';
  *p = 0;
  *v = CoString(s);
  free(s);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetSource(Args *a, LPWSTR *v) {
  (void)a;
  *v = CoString(theWebView && theWebView->source ? theWebView->source : L"");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetRequest(Args *a, void **v) {
  UnkAddRef(a->request);
  *v = a->request;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetResponse(Args *a, void **v) {
  UnkAddRef(a->response);
  *v = a->response;
  return a->response ? S_OK : E_FAIL;
}
static HRESULT STDMETHODCALLTYPE ArgsPutResponse(Args *a, void *v) {
  UnkAddRef(v);
  UnkRelease(a->response);
  a->response = v;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetNewDocument(Args *a, BOOL *v) {
  *v = a->newDocument;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetFalse(Args *a, BOOL *v) {
  (void)a;
  *v = FALSE;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ArgsGetContext(Args *a, COREWEBVIEW2_WEB_RESOURCE_CONTEXT *v) {
  (void)a;
  *v = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  return S_OK;
}

static void *navStartingVtbl[SLOTS(ICoreWebView2NavigationStartingEventArgsVtbl)];
static void *navCompletedVtbl[SLOTS(ICoreWebView2NavigationCompletedEventArgsVtbl)];
static void *newWindowVtbl[SLOTS(ICoreWebView2NewWindowRequestedEventArgsVtbl)];
static void *processFailedVtbl[SLOTS(ICoreWebView2ProcessFailedEventArgsVtbl)];
static void *messageVtbl[SLOTS(ICoreWebView2WebMessageReceivedEventArgsVtbl)];
static void *acceleratorVtbl[SLOTS(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl)];
static void *resourceVtbl[SLOTS(ICoreWebView2WebResourceRequestedEventArgsVtbl)];
static void *requestVtbl[SLOTS(ICoreWebView2WebResourceRequestVtbl)];
static void *responseVtbl[SLOTS(ICoreWebView2WebResourceResponseVtbl)];
static void *sourceChangedVtbl[SLOTS(ICoreWebView2SourceChangedEventArgsVtbl)];
static void *contentLoadingVtbl[SLOTS(ICoreWebView2ContentLoadingEventArgsVtbl)];

static const IID *const navStartingIids[] = {&IID_ICoreWebView2NavigationStartingEventArgs, NULL};
static const IID *const navCompletedIids[] = {&IID_ICoreWebView2NavigationCompletedEventArgs, NULL};
static const IID *const newWindowIids[] = {&IID_ICoreWebView2NewWindowRequestedEventArgs, NULL};
static const IID *const processFailedIids[] = {&IID_ICoreWebView2ProcessFailedEventArgs, NULL};
static const IID *const messageIids[] = {&IID_ICoreWebView2WebMessageReceivedEventArgs, NULL};
static const IID *const acceleratorIids[] = {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs, NULL};
static const IID *const resourceIids[] = {&IID_ICoreWebView2WebResourceRequestedEventArgs, NULL};
static const IID *const requestIids[] = {&IID_ICoreWebView2WebResourceRequest, NULL};
static const IID *const responseIids[] = {&IID_ICoreWebView2WebResourceResponse, NULL};
static const IID *const sourceChangedIids[] = {&IID_ICoreWebView2SourceChangedEventArgs, NULL};
static const IID *const contentLoadingIids[] = {&IID_ICoreWebView2ContentLoadingEventArgs, NULL};

static Args *NewArgs(void **vtbl, const IID *const *iids, const wchar_t *uri) {
  Args *a = NewObj(sizeof(Args), vtbl, iids, ArgsDestroy);
  a->uri = Dup(uri);
  return a;
}

/* The request: its address and method. */
typedef struct {
  Obj o;
  wchar_t *uri;
} Request;
static void RequestDestroy(Obj *o) { free(((Request *)o)->uri); }
static HRESULT STDMETHODCALLTYPE RequestGetUri(Request *r, LPWSTR *v) {
  *v = CoString(r->uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE RequestGetMethod(Request *r, LPWSTR *v) {
  (void)r;
  *v = CoString(L"GET");
  return S_OK;
}

/* The response the program makes from its bytes. */
typedef struct {
  Obj o;
  IStream *content;
  int status;
  wchar_t *reason, *headers;
} Response;
static void ResponseDestroy(Obj *o) {
  Response *r = (Response *)o;
  if (r->content) IStream_Release(r->content);
  free(r->reason);
  free(r->headers);
}
static HRESULT STDMETHODCALLTYPE ResponseGetContent(Response *r, IStream **v) {
  if (r->content) IStream_AddRef(r->content);
  *v = r->content;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ResponseGetStatus(Response *r, int *v) {
  *v = r->status;
  return S_OK;
}

/* A response as the page's resources get it: its body arrives later (the
 * scenario's "content"), or is cut short by a new document. */
#define MAX_CONTENT_WAITS 8
typedef struct {
  Obj o;
  wchar_t *uri;
  int state; /* ARRIVING, ARRIVED or CUT */
  void *waiting[MAX_CONTENT_WAITS];
  int waitCount;
} ResponseView;
enum { ARRIVING, ARRIVED, CUT };
#define MAX_ARRIVING 16
static ResponseView *arriving[MAX_ARRIVING]; /* strong references */

typedef struct {
  void *handler;
  HRESULT result;
  wchar_t *uri;
} ContentDone;
static void RunContentDone(void *context) {
  ContentDone *d = context;
  typedef HRESULT(STDMETHODCALLTYPE * ContentFn)(void *self, HRESULT result, IStream *content);
  IStream *content = NULL;
  if (SUCCEEDED(d->result)) {
    static const char body[] = "export default {};\n";
    if (SUCCEEDED(CreateStreamOnHGlobal(NULL, TRUE, &content))) {
      LARGE_INTEGER zero = {0};
      IStream_Write(content, body, sizeof body - 1, NULL);
      IStream_Seek(content, zero, STREAM_SEEK_SET, NULL);
    }
  }
  ((ContentFn)(*(void ***)d->handler)[3])(d->handler, d->result, content);
  if (content) IStream_Release(content);
  Line l;
  Begin(&l, "contentCompleted");
  Str(&l, "uri", d->uri);
  Bool(&l, "success", SUCCEEDED(d->result));
  End(&l);
  UnkRelease(d->handler);
  free(d->uri);
  free(d);
}
static void CompleteContent(ResponseView *r, void *handler) {
  ContentDone *d = malloc(sizeof *d);
  d->handler = handler; /* the reference passes on */
  d->result = r->state == ARRIVED ? S_OK : HRESULT_FROM_WIN32(ERROR_CANCELLED);
  d->uri = Dup(r->uri);
  Post(RunContentDone, d);
}
static void ResponseViewDestroy(Obj *o) {
  ResponseView *r = (ResponseView *)o;
  for (int i = 0; i < r->waitCount; ++i) UnkRelease(r->waiting[i]);
  free(r->uri);
}
static HRESULT STDMETHODCALLTYPE ResponseViewGetContent(ResponseView *r, void *handler) {
  Line l;
  Begin(&l, "getContent");
  Str(&l, "uri", r->uri);
  End(&l);
  if (!handler) return E_POINTER;
  UnkAddRef(handler);
  if (r->state != ARRIVING) {
    CompleteContent(r, handler);
  } else if (r->waitCount < MAX_CONTENT_WAITS) {
    r->waiting[r->waitCount++] = handler;
  } else {
    UnkRelease(handler);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ResponseViewGetStatus(ResponseView *r, int *v) {
  (void)r;
  *v = 200;
  return S_OK;
}
static void *responseViewVtbl[SLOTS(ICoreWebView2WebResourceResponseViewVtbl)];
static void *responseReceivedVtbl[SLOTS(ICoreWebView2WebResourceResponseReceivedEventArgsVtbl)];
static const IID *const responseViewIids[] = {&IID_ICoreWebView2WebResourceResponseView, NULL};
static const IID *const responseReceivedIids[] = {&IID_ICoreWebView2WebResourceResponseReceivedEventArgs,
                                                  NULL};

/* The body of the first response of `uri` still arriving ends: whole, or
 * (uri NULL) every one cut short. */
static void EndArrival(const wchar_t *uri) {
  for (int i = 0; i < MAX_ARRIVING; ++i) {
    ResponseView *r = arriving[i];
    if (!r || (uri && wcscmp(r->uri, uri) != 0)) continue;
    arriving[i] = NULL;
    r->state = uri ? ARRIVED : CUT;
    for (int k = 0; k < r->waitCount; ++k) CompleteContent(r, r->waiting[k]);
    r->waitCount = 0;
    ObjRelease(&r->o);
    if (uri) return;
  }
}

/* ------------------------------------------------------------- navigation */

/* Filters match the request's address letter for letter, as the runtime's
 * do: the address as the engine canonicalised it. */
static BOOL Matches(const wchar_t *pattern, const wchar_t *s) {
  if (!*pattern) return !*s;
  if (*pattern == L'*') return Matches(pattern + 1, s) || (*s && Matches(pattern, s + 1));
  return *s && *pattern == *s && Matches(pattern + 1, s + 1);
}

/* What Chromium does to the letter case of a file: address: the drive
 * letter in upper case, the host in lower case. */
static void Canonicalise(wchar_t *uri) {
  if (_wcsnicmp(uri, L"file://", 7) != 0) return;
  wchar_t *p = uri + 7;
  if (*p == L'/') {
    if (iswalpha(p[1]) && (p[2] == L':' || p[2] == L'|')) p[1] = towupper(p[1]);
    return;
  }
  for (; *p && *p != L'/'; ++p) *p = towlower(*p);
}

/* ZoomFactorChanged, for a zoom the program did not set: the user's, or the
 * engine's own when a navigation ends the user's. */
static void ZoomChanged(Controller *c, const char *cause) {
  Raise(EV_ZOOM_CHANGED, c, NULL);
  Line l;
  Begin(&l, "zoomFactorChanged");
  Num(&l, "value", c->zoom);
  Key(&l, "cause");
  AppendUtf8Json(&l.b, cause, strlen(cause));
  End(&l);
}

static int scenarioState; /* 0 not started, 1 playing, 2 done */
static BOOL startupPlayed, playingStartup, pageShown;
static void ScenarioStart(void);
static void StartupStart(void);

static void LogResponse(const wchar_t *uri, Response *r) {
  Line l;
  Begin(&l, "served");
  Str(&l, "uri", uri);
  if (!r) {
    Key(&l, "response");
    AppendText(&l.b, "null");
    End(&l);
    return;
  }
  Num(&l, "status", r->status);
  Str(&l, "reason", r->reason);
  Str(&l, "headers", r->headers);
  Buffer bytes = {0};
  if (r->content) {
    LARGE_INTEGER zero = {0};
    IStream_Seek(r->content, zero, STREAM_SEEK_SET, NULL);
    char chunk[4096];
    ULONG n = 0;
    while (SUCCEEDED(IStream_Read(r->content, chunk, sizeof chunk, &n)) && n > 0) Append(&bytes, chunk, n);
    IStream_Seek(r->content, zero, STREAM_SEEK_SET, NULL);
  }
  Base64(&l, "bytes", (const unsigned char *)(bytes.data ? bytes.data : ""), bytes.length);
  free(bytes.data);
  End(&l);
}

enum { NEW_ENTRY = -1, RELOAD = -2 }; /* else the history entry gone to */
typedef struct {
  WebView *view; /* owned */
  wchar_t *uri;
  BOOL userInitiated;
  int target;
  UINT64 id;
  BOOL cancelled;
} Navigation;

/* The scenario goes on once they have run their course, as a user's next
 * step would. */
static int navigationsUnderWay;

static void NavigationFree(Navigation *n) {
  --navigationsUnderWay;
  ObjRelease(&n->view->o);
  free(n->uri);
  free(n);
}

static void NavigationCompleted(void *context);
static void NavigationCommits(void *context);

/* NavigationStarting; unless cancelled, the page's own request (answered by
 * the program where a filter matches) and its content loading; then
 * NavigationCompleted, each in a message of its own. */
static BOOL StartRenderer(void);
static void RunNavigation(void *context) {
  Navigation *n = context;
  WebView *w = Dead(n->view) ? NULL : n->view;
  if (!w) goto done;
  /* The runtime starts the page's render process for its documents. */
  StartRenderer();
  Canonicalise(n->uri);
  UINT64 id = ++w->navigationId;
  Args *start = NewArgs(navStartingVtbl, navStartingIids, n->uri);
  start->userInitiated = n->userInitiated;
  start->navigationId = id;
  Raise(EV_NAV_STARTING, w, start);
  BOOL cancelled = start->flag;
  Line l;
  Begin(&l, "navigationStarting");
  Str(&l, "uri", n->uri);
  Num(&l, "id", (double)id);
  Bool(&l, "userInitiated", n->userInitiated);
  Bool(&l, "history", n->target >= 0);
  Bool(&l, "cancel", cancelled);
  End(&l);
  ObjRelease(&start->o);
  n->id = id;
  n->cancelled = cancelled;
  Post(cancelled ? NavigationCompleted : NavigationCommits, n);
  return;
done:
  NavigationFree(n);
}

static void Commit(WebView *w, Navigation *n) {
  free(w->source);
  w->source = Dup(n->uri);
  if (n->target == RELOAD) return;
  if (n->target >= 0) {
    w->historyIndex = n->target;
    return;
  }
  int at = w->historyLength ? w->historyIndex + 1 : 0;
  if (at >= MAX_HISTORY) at = MAX_HISTORY - 1;
  for (int i = at; i < w->historyLength; ++i) free(w->history[i]);
  w->history[at] = Dup(n->uri);
  w->historyLength = at + 1;
  w->historyIndex = at;
}

/* The last of a navigation: its completion, and the scenario once the first
 * page is there. */
static void NavigationCompleted(void *context) {
  Navigation *n = context;
  WebView *w = n->view;
  if (!Dead(w)) {
    BOOL success = !n->cancelled;
    Args *end = NewArgs(navCompletedVtbl, navCompletedIids, n->uri);
    end->navigationId = n->id;
    end->success = success;
    end->status = success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                          : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
    Raise(EV_NAV_COMPLETED, w, end);
    ObjRelease(&end->o);
    Line l;
    Begin(&l, "navigationCompleted");
    Str(&l, "uri", n->uri);
    Num(&l, "id", (double)n->id);
    Bool(&l, "success", success);
    if (w->controller) Num(&l, "zoom", w->controller->zoom);
    Bool(&l, "framesFailed", w->framesFailed);
    End(&l);
    if (success && !startupPlayed) StartupStart();
    if (success && wcscmp(n->uri, L"about:blank") != 0) {
      pageShown = TRUE;
      if (scenarioState == 0) ScenarioStart();
    }
  }
  NavigationFree(n);
}

/* The document's request (answered by the program where a filter matches),
 * the new address, and its content about to load. */
static void NavigationCommits(void *context) {
  Navigation *n = context;
  WebView *w = n->view;
  if (Dead(w)) {
    NavigationFree(n);
    return;
  }
  /* A render process that does not answer lets no document go or come,
   * until it ends. */
  if (w->hung) {
    PostLater(NavigationCommits, n, 100);
    return;
  }
  for (int i = 0; i < w->filterCount; ++i) {
    if (!Matches(w->filters[i], n->uri)) continue;
    Args *res = NewArgs(resourceVtbl, resourceIids, n->uri);
    Request *req = NewObj(sizeof(Request), requestVtbl, requestIids, RequestDestroy);
    req->uri = Dup(n->uri);
    res->request = req;
    Raise(EV_RESOURCE, w, res);
    LogResponse(n->uri, res->response);
    ObjRelease(&res->o);
    break;
  }
  /* The old document's bodies still on their way go with it. */
  EndArrival(NULL);
  BOOL changed = !w->source || wcscmp(w->source, n->uri) != 0;
  Commit(w, n);
  if (changed) {
    Args *a = NewArgs(sourceChangedVtbl, sourceChangedIids, n->uri);
    a->newDocument = TRUE;
    Raise(EV_SOURCE_CHANGED, w, a);
    ObjRelease(&a->o);
  }
  /* A new document: new frames, and the user's zoom is gone; what the
   * program set stays. */
  w->framesFailed = FALSE;
  Controller *c = w->controller;
  BOOL zoomReset = c && c->zoom != c->hostZoom;
  if (zoomReset) c->zoom = c->hostZoom;
  Args *a = NewArgs(contentLoadingVtbl, contentLoadingIids, n->uri);
  a->navigationId = n->id;
  Raise(EV_CONTENT_LOADING, w, a);
  ObjRelease(&a->o);
  Line l;
  Begin(&l, "contentLoading");
  Str(&l, "uri", n->uri);
  Num(&l, "id", (double)n->id);
  Num(&l, "scripts", w->scriptsReady);
  End(&l);
  if (zoomReset) ZoomChanged(c, "navigation");
  Post(NavigationCompleted, n);
}

static void StartNavigation(WebView *w, const wchar_t *uri, BOOL userInitiated, int target) {
  Navigation *n = calloc(1, sizeof *n);
  ++navigationsUnderWay;
  ObjAddRef(&w->o);
  n->view = w;
  n->uri = Dup(uri);
  n->userInitiated = userInitiated;
  n->target = target;
  Post(RunNavigation, n);
}

/* The mouse's back button, or the browser's key for it. */
static void GoBack(WebView *w) {
  Line l;
  Begin(&l, "back");
  Str(&l, "uri", w->historyIndex > 0 ? w->history[w->historyIndex - 1] : NULL);
  End(&l);
  if (w->historyIndex > 0) StartNavigation(w, w->history[w->historyIndex - 1], TRUE, w->historyIndex - 1);
}

/* A navigation that is not the page's ends unsuccessfully: the runtime
 * reports downloads and the new windows a handler took care of so. */
static void FailedCompletion(WebView *w) {
  Args *end = NewArgs(navCompletedVtbl, navCompletedIids, NULL);
  end->navigationId = ++w->navigationId;
  end->success = FALSE;
  end->status = COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
  Raise(EV_NAV_COMPLETED, w, end);
  Line l;
  Begin(&l, "navigationCompleted");
  Num(&l, "id", (double)end->navigationId);
  Bool(&l, "success", FALSE);
  End(&l);
  ObjRelease(&end->o);
}

/* ---------------------------------------------------------------- web view */

static void WebViewDestroy(Obj *o) {
  WebView *w = (WebView *)o;
  free(w->source);
  for (int i = 0; i < w->filterCount; ++i) free(w->filters[i]);
  for (int i = 0; i < w->historyLength; ++i) free(w->history[i]);
  UnkRelease(w->settings);
  if (theWebView == w) theWebView = NULL;
}

static HRESULT STDMETHODCALLTYPE WvGetSettings(WebView *w, void **out) {
  LIVE_OR_FAIL(w);
  UnkAddRef(w->settings);
  *out = w->settings;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvGetSource(WebView *w, LPWSTR *out) {
  LIVE_OR_FAIL(w);
  *out = CoString(w->source ? w->source : L"");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvNavigate(WebView *w, LPCWSTR uri) {
  Line l;
  Begin(&l, "navigate");
  Str(&l, "uri", uri);
  Bool(&l, "dead", Dead(w));
  End(&l);
  LIVE_OR_FAIL(w);
  if (!uri) return E_INVALIDARG;
  if (ChromiumNavigate(w, uri)) return S_OK;
  StartNavigation(w, uri, TRUE, NEW_ENTRY);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvReload(WebView *w) {
  Line l;
  Begin(&l, "reload");
  Str(&l, "uri", w->source);
  Bool(&l, "dead", Dead(w));
  End(&l);
  LIVE_OR_FAIL(w);
  if (ChromiumReload(w)) return S_OK;
  if (w->source) StartNavigation(w, w->source, TRUE, RELOAD);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvStop(WebView *w) {
  (void)w;
  Note("stop");
  ChromiumStop();
  return S_OK;
}
static HRESULT AddFilter(WebView *w, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, BOOL withKinds,
                         UINT32 kinds) {
  Line l;
  Begin(&l, "filter");
  Str(&l, "uri", uri);
  Num(&l, "context", context);
  if (withKinds) Num(&l, "sourceKinds", kinds);
  End(&l);
  if (!uri) return E_INVALIDARG;
  if (w->filterCount < 16) w->filters[w->filterCount++] = Dup(uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvAddFilter(WebView *w, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT c) {
  return AddFilter(w, uri, c, FALSE, 0);
}
static HRESULT STDMETHODCALLTYPE WvAddFilterKinds(WebView *w, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT c,
                                                  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
  return AddFilter(w, uri, c, TRUE, (UINT32)kinds);
}

typedef struct {
  WebView *view; /* owned */
  void *handler;  /* owned, may be NULL */
  int id;
  BOOL failed; /* completes with an error; no document runs it */
} ScriptDone;
/* The script is in place: documents created from now on run it. A browser
 * that exited meanwhile completes nothing. */
static void RunScriptDone(void *context) {
  ScriptDone *d = context;
  if (!Dead(d->view) && d->failed) {
    Line l;
    Begin(&l, "scriptFailed");
    Num(&l, "id", d->id);
    End(&l);
    if (d->handler) Complete(d->handler, E_FAIL, NULL);
  } else if (!Dead(d->view)) {
    ++d->view->scriptsReady;
    Line l;
    Begin(&l, "scriptReady");
    Num(&l, "id", d->id);
    End(&l);
    if (d->handler) {
      wchar_t id[16];
      swprintf(id, 16, L"%d", d->id);
      Complete(d->handler, S_OK, (void *)id);
    }
  }
  UnkRelease(d->handler);
  ObjRelease(&d->view->o);
  free(d);
}
static HRESULT STDMETHODCALLTYPE WvAddScript(WebView *w, LPCWSTR script, void *handler) {
  static int lastScript;
  LIVE_OR_FAIL(w);
  Line l;
  Begin(&l, "script");
  Num(&l, "id", ++lastScript);
  Bool(&l, "handler", handler != NULL);
  Str(&l, "source", script);
  End(&l);
  ScriptDone *d = malloc(sizeof *d);
  ObjAddRef(&w->o);
  UnkAddRef(handler);
  d->view = w;
  d->handler = handler;
  d->id = lastScript;
  const wchar_t *fail = _wgetenv(L"WV2STANDIN_FAIL");
  d->failed = fail && wcscmp(fail, L"script") == 0;
  if (ChromiumAddScript(d, script)) return S_OK;
  const wchar_t *delay = _wgetenv(L"WV2STANDIN_SCRIPT_DELAY");
  if (delay && _wtoi(delay) > 0) PostLater(RunScriptDone, d, (UINT)_wtoi(delay));
  else Post(RunScriptDone, d);
  return S_OK;
}

#define EVENT(Name, EV)                                                                          \
  static HRESULT STDMETHODCALLTYPE WvAdd##Name(void *self, void *h, EventRegistrationToken *t) { \
    LIVE_OR_FAIL(self);                                                                          \
    return AddHandler(EV, h, t);                                                                 \
  }                                                                                              \
  static HRESULT STDMETHODCALLTYPE WvRemove##Name(void *self, EventRegistrationToken t) {        \
    (void)self;                                                                                  \
    return RemoveHandler(EV, t);                                                                 \
  }
EVENT(NavigationStarting, EV_NAV_STARTING)
EVENT(NavigationCompleted, EV_NAV_COMPLETED)
EVENT(NewWindowRequested, EV_NEW_WINDOW)
EVENT(PermissionRequested, EV_PERMISSION)
EVENT(ProcessFailed, EV_PROCESS_FAILED)
EVENT(WebResourceRequested, EV_RESOURCE)
EVENT(WebResourceResponseReceived, EV_RESPONSE_RECEIVED)
EVENT(WebMessageReceived, EV_MESSAGE)
EVENT(DownloadStarting, EV_DOWNLOAD)
EVENT(ContextMenuRequested, EV_CONTEXT_MENU)
EVENT(AcceleratorKeyPressed, EV_ACCELERATOR)
EVENT(SourceChanged, EV_SOURCE_CHANGED)
EVENT(ContentLoading, EV_CONTENT_LOADING)
EVENT(SaveAsUIShowing, EV_SAVE_AS)
EVENT(ZoomFactorChanged, EV_ZOOM_CHANGED)
EVENT(ProcessInfosChanged, EV_PROCESS_INFOS_CHANGED)

static HRESULT STDMETHODCALLTYPE WvGetProfile(WebView *w, void **out);

static void *webViewVtbl[SLOTS(ICoreWebView2_25Vtbl)];
/* One table for ICoreWebView2 up to _25: each extends the one before. */
static const IID *const webViewIids[] = {
    &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
    &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
    &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
    &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
    &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
    &IID_ICoreWebView2_21, &IID_ICoreWebView2_22, &IID_ICoreWebView2_23, &IID_ICoreWebView2_24,
    &IID_ICoreWebView2_25, NULL};

/* -------------------------------------------------------------- controller */

static LRESULT CALLBACK ViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  LRESULT handled;
  if (ChromiumViewMessage(hwnd, msg, wp, lp, &handled)) return handled;
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH brush = CreateSolidBrush(RGB(0x20, 0x21, 0x23)); /* the page's background */
    FillRect((HDC)wp, &r, brush);
    DeleteObject(brush);
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

static void ControllerDestroy(Obj *o) {
  Controller *c = (Controller *)o;
  if (c->view) DestroyWindow(c->view);
  if (c->webView) ObjRelease(&c->webView->o);
}

static HRESULT STDMETHODCALLTYPE CtGetVisible(Controller *c, BOOL *v) {
  *v = c->visible;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtPutVisible(Controller *c, BOOL v) {
  LIVE_OR_FAIL(c);
  c->visible = v;
  if (c->view) ShowWindow(c->view, v ? SW_SHOWNA : SW_HIDE);
  Line l;
  Begin(&l, "visible");
  Bool(&l, "value", v);
  End(&l);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtGetBounds(Controller *c, RECT *v) {
  *v = c->bounds;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtPutBounds(Controller *c, RECT r) {
  LIVE_OR_FAIL(c);
  c->bounds = r;
  if (c->view) SetWindowPos(c->view, NULL, r.left, r.top, r.right - r.left, r.bottom - r.top,
                            SWP_NOZORDER | SWP_NOACTIVATE);
  Line l;
  Begin(&l, "bounds");
  Num(&l, "left", r.left);
  Num(&l, "top", r.top);
  Num(&l, "right", r.right);
  Num(&l, "bottom", r.bottom);
  End(&l);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtGetZoom(Controller *c, double *v) {
  *v = c->zoom;
  return S_OK;
}
/* The program's zoom is the default from now on: it outlasts navigations,
 * and raises no ZoomFactorChanged. */
static HRESULT STDMETHODCALLTYPE CtPutZoom(Controller *c, double v) {
  if (v <= 0) return E_INVALIDARG;
  c->zoom = c->hostZoom = v;
  Line l;
  Begin(&l, "zoom");
  Num(&l, "value", v);
  End(&l);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtNotifyMoved(Controller *c) {
  (void)c;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtClose(Controller *c) {
  Note("close");
  if (c->view) DestroyWindow(c->view);
  c->view = NULL;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE CtGetWebView(Controller *c, void **out) {
  LIVE_OR_FAIL(c);
  if (!c->webView) return E_FAIL;
  ObjAddRef(&c->webView->o);
  *out = c->webView;
  return S_OK;
}

static void *controllerVtbl[SLOTS(ICoreWebView2ControllerVtbl)];
static const IID *const controllerIids[] = {&IID_ICoreWebView2Controller, NULL};

/* ------------------------------------------------------------- environment */

typedef struct {
  void *handler;
  HWND parent;
} ControllerJob;

static void RunControllerJob(void *context) {
  ControllerJob *job = context;
  const wchar_t *fail = _wgetenv(L"WV2STANDIN_FAIL");
  if (fail && wcscmp(fail, L"controller") == 0) {
    Note("controllerFailed");
    Complete(job->handler, E_FAIL, NULL);
  } else {
    Controller *c = NewObj(sizeof(Controller), controllerVtbl, controllerIids, ControllerDestroy);
    c->parent = job->parent;
    c->zoom = c->hostZoom = 1.0;
    WebView *w = NewObj(sizeof(WebView), webViewVtbl, webViewIids, WebViewDestroy);
    w->controller = c;
    Settings *s = NewObj(sizeof(Settings), settingsVtbl, settingsIids, NULL);
    for (int i = 0; i < S_COUNT; ++i) s->values[i] = TRUE;
    w->settings = s;
    c->webView = w;
    theWebView = w;
    c->view = CreateWindowExW(0, L"WebView2StandInView", L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                              job->parent, NULL, module, NULL);
    ChromiumControllerCreated(c);
    Note("controllerCreated");
    Complete(job->handler, S_OK, c);
    ObjRelease(&c->o);
  }
  UnkRelease(job->handler);
  free(job);
}

static HRESULT STDMETHODCALLTYPE EnvCreateController(Environment *e, HWND parent, void *handler) {
  Line l;
  Begin(&l, "createController");
  Bool(&l, "parentIsWindow", IsWindow(parent));
  Bool(&l, "dead", Dead(e));
  End(&l);
  LIVE_OR_FAIL(e);
  if (!handler) return E_POINTER;
  ControllerJob *job = malloc(sizeof *job);
  UnkAddRef(handler);
  job->handler = handler;
  job->parent = parent;
  const wchar_t *delay = _wgetenv(L"WV2STANDIN_CONTROLLER_DELAY");
  if (delay && _wtoi(delay) > 0) PostLater(RunControllerJob, job, (UINT)_wtoi(delay));
  else Post(RunControllerJob, job);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE EnvCreateResponse(Environment *e, IStream *content, int status, LPCWSTR reason,
                                                   LPCWSTR headers, void **out) {
  (void)e;
  if (!out) return E_POINTER;
  Response *r = NewObj(sizeof(Response), responseVtbl, responseIids, ResponseDestroy);
  if (content) IStream_AddRef(content);
  r->content = content;
  r->status = status;
  r->reason = Dup(reason);
  r->headers = Dup(headers);
  *out = r;
  return S_OK;
}

/* The page's render process: a real one (rundll32 running this DLL's
 * StandinRenderer, which only waits), started when the runtime's process
 * information is first asked for, so that the program can end it as it
 * would the real one. Its end is reported as the runtime does:
 * ProcessFailed, RENDER_PROCESS_EXITED (in the Chromium mode, Chromium's
 * renderer of the page ends with it and Chromium reports that). It ends with
 * the program (its process id on the command line) if not before. */
__declspec(dllexport) void CALLBACK StandinRenderer(HWND window, HINSTANCE instance, LPSTR line, int show) {
  (void)window, (void)instance, (void)show;
  HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)strtoul(line ? line : "0", NULL, 10));
  if (parent) WaitForSingleObject(parent, INFINITE);
}

static PROCESS_INFORMATION renderer;
static HANDLE rendererGrow;    /* the event "grow" sets, for a probe renderer */
static HANDLE rendererSandbox; /* the job the renderer is kept in, as the runtime's sandbox does */
static BOOL rendererUiLimits;  /* that job sets UI limits, as a locked-down sandbox's does */
static HANDLE rendererBounded; /* set once the program put the probe renderer in a job */
static int renderersStarted;

static void ProcessFailed(WebView *w, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

static void RaiseProcessInfosChanged(void *unused) {
  (void)unused;
  if (!theEnvironment) return;
  Note("processInfosChanged");
  Raise(EV_PROCESS_INFOS_CHANGED, theEnvironment, NULL);
}

static BOOL StartRenderer(void) {
  if (renderer.hProcess) return TRUE;
  wchar_t system[MAX_PATH], dll[MAX_PATH], line[6 * MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  GetModuleFileNameW(module, dll, MAX_PATH);
  swprintf(line, 6 * MAX_PATH, L"\"%ls\\rundll32.exe\" \"%ls\",StandinRenderer %lu", system, dll,
           GetCurrentProcessId());
  const wchar_t *probe = _wgetenv(L"WV2STANDIN_RENDERER_PROBE");
  if (probe && *probe) {
    wchar_t event[64], bounded[64], log[MAX_PATH * 2];
    swprintf(event, 64, L"WV2StandinGrow-%lu-%d", GetCurrentProcessId(), ++renderersStarted);
    swprintf(bounded, 64, L"WV2StandinBounded-%lu-%d", GetCurrentProcessId(), renderersStarted);
    if (rendererGrow) CloseHandle(rendererGrow);
    rendererGrow = CreateEventW(NULL, TRUE, FALSE, event);
    if (rendererBounded) CloseHandle(rendererBounded);
    rendererBounded = CreateEventW(NULL, TRUE, FALSE, bounded);
    LogPath(log, MAX_PATH * 2);
    swprintf(line, 6 * MAX_PATH, L"\"%ls\" %lu %ls %ls \"%ls.memory\"", probe, GetCurrentProcessId(), event,
             bounded, log);
  }
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  /* The child loads this DLL too: it records nothing. */
  SetEnvironmentVariableW(L"WV2STANDIN_RENDERER", L"1");
  BOOL started = CreateProcessW(NULL, line, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &startup, &renderer);
  SetEnvironmentVariableW(L"WV2STANDIN_RENDERER", NULL);
  if (!started) {
    memset(&renderer, 0, sizeof renderer);
    return FALSE;
  }
  CloseHandle(renderer.hThread);
  /* The runtime's sandbox keeps each render process in a job of its own. */
  if (rendererSandbox) CloseHandle(rendererSandbox);
  rendererSandbox = CreateJobObjectW(NULL, NULL);
  /* Chromium's sandbox sets UI limits on its renderers' jobs. */
  const wchar_t *ui = _wgetenv(L"WV2STANDIN_SANDBOX_UI");
  rendererUiLimits = !(ui && wcscmp(ui, L"0") == 0);
  if (rendererSandbox && rendererUiLimits) {
    JOBOBJECT_BASIC_UI_RESTRICTIONS limits = {
        JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD | JOB_OBJECT_UILIMIT_WRITECLIPBOARD |
        JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
        JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS};
    SetInformationJobObject(rendererSandbox, JobObjectBasicUIRestrictions, &limits, sizeof limits);
  }
  BOOL sandboxed = rendererSandbox && AssignProcessToJobObject(rendererSandbox, renderer.hProcess);
  Line l;
  Begin(&l, "rendererStarted");
  Num(&l, "pid", renderer.dwProcessId);
  Bool(&l, "sandboxed", sandboxed);
  Bool(&l, "uiLimits", rendererUiLimits);
  End(&l);
  SetTimer(queueWindow, RENDERER_TIMER, 100, NULL);
  Post(RaiseProcessInfosChanged, NULL);
  return TRUE;
}

static void RendererWatch(void) {
  if (!renderer.hProcess || WaitForSingleObject(renderer.hProcess, 0) != WAIT_OBJECT_0) return;
  KillTimer(queueWindow, RENDERER_TIMER);
  DWORD code = 0;
  GetExitCodeProcess(renderer.hProcess, &code);
  CloseHandle(renderer.hProcess);
  memset(&renderer, 0, sizeof renderer);
  Line l;
  Begin(&l, "rendererExited");
  Num(&l, "code", code);
  End(&l);
  Post(RaiseProcessInfosChanged, NULL);
  /* In the Chromium mode the page runs in Chromium's renderer: it ends
   * now, and Chromium reports its end. */
  if (ChromiumRendererEnded()) return;
  if (theWebView) {
    theWebView->hung = FALSE;
    ProcessFailed(theWebView, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  }
}

typedef struct {
  Obj o;
  INT32 pid;
  COREWEBVIEW2_PROCESS_KIND kind;
} ProcessInfo;
static HRESULT STDMETHODCALLTYPE InfoGetPid(ProcessInfo *p, INT32 *v) {
  *v = p->pid;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE InfoGetKind(ProcessInfo *p, COREWEBVIEW2_PROCESS_KIND *v) {
  *v = p->kind;
  return S_OK;
}
static void *processInfoVtbl[SLOTS(ICoreWebView2ProcessInfoVtbl)];
static const IID *const processInfoIids[] = {&IID_ICoreWebView2ProcessInfo, NULL};

typedef struct {
  Obj o;
  ProcessInfo *renderer; /* owned, may be NULL */
} ProcessInfos;
static void InfosDestroy(Obj *o) {
  ProcessInfos *list = (ProcessInfos *)o;
  if (list->renderer) ObjRelease(&list->renderer->o);
}
static HRESULT STDMETHODCALLTYPE InfosGetCount(ProcessInfos *list, UINT32 *v) {
  *v = list->renderer ? 1 : 0;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE InfosGetAt(ProcessInfos *list, UINT32 index, void **v) {
  if (index != 0 || !list->renderer) return E_INVALIDARG;
  ObjAddRef(&list->renderer->o);
  *v = list->renderer;
  return S_OK;
}
static void *processInfosVtbl[SLOTS(ICoreWebView2ProcessInfoCollectionVtbl)];
static const IID *const processInfosIids[] = {&IID_ICoreWebView2ProcessInfoCollection, NULL};

static HRESULT STDMETHODCALLTYPE EnvGetProcessInfos(Environment *e, void **out) {
  LIVE_OR_FAIL(e);
  if (!out) return E_POINTER;
  ProcessInfos *list = NewObj(sizeof(ProcessInfos), processInfosVtbl, processInfosIids, InfosDestroy);
  if (theWebView && StartRenderer()) {
    list->renderer = NewObj(sizeof(ProcessInfo), processInfoVtbl, processInfoIids, NULL);
    list->renderer->pid = (INT32)renderer.dwProcessId;
    list->renderer->kind = COREWEBVIEW2_PROCESS_KIND_RENDERER;
  }
  Line l;
  Begin(&l, "processInfos");
  Num(&l, "renderer", list->renderer ? list->renderer->pid : 0);
  End(&l);
  *out = list;
  return S_OK;
}

static void *environmentVtbl[SLOTS(ICoreWebView2Environment8Vtbl)];
static const IID *const environmentIids[] = {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                                             &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                                             &IID_ICoreWebView2Environment5, &IID_ICoreWebView2Environment6,
                                             &IID_ICoreWebView2Environment7, &IID_ICoreWebView2Environment8,
                                             NULL};

/* ------------------------------------------------ permissions, downloads */

/* A permission request: the state is what the runtime acts on, read when
 * the handlers have run or, where one took the deferral, when it completes. */
typedef struct {
  Obj o;
  int id;
  wchar_t *uri;
  COREWEBVIEW2_PERMISSION_KIND kind;
  BOOL userInitiated;
  COREWEBVIEW2_PERMISSION_STATE state;
  BOOL deferred;
  BOOL handled;
  BOOL savesInProfile; /* runtime 110 and later: TRUE unless set */
} Permission;
typedef struct {
  Obj o;
  Permission *request;
  int completions;
} Deferral;

static const char *StateName(COREWEBVIEW2_PERMISSION_STATE state) {
  return state == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
         : state == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                       : "default";
}

static void PermissionDestroy(Obj *o) { free(((Permission *)o)->uri); }
static HRESULT STDMETHODCALLTYPE PermGetUri(Permission *p, LPWSTR *v) {
  if (!v) return E_POINTER;
  *v = CoString(p->uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermGetKind(Permission *p, COREWEBVIEW2_PERMISSION_KIND *v) {
  *v = p->kind;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermGetUserInitiated(Permission *p, BOOL *v) {
  *v = p->userInitiated;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermGetState(Permission *p, COREWEBVIEW2_PERMISSION_STATE *v) {
  *v = p->state;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermPutState(Permission *p, COREWEBVIEW2_PERMISSION_STATE v) {
  p->state = v;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermGetHandled(Permission *p, BOOL *v) {
  *v = p->handled;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermPutHandled(Permission *p, BOOL v) {
  p->handled = v;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermGetSaves(Permission *p, BOOL *v) {
  *v = p->savesInProfile;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PermPutSaves(Permission *p, BOOL v) {
  p->savesInProfile = v;
  return S_OK;
}

static void StateJson(Line *l, const char *key, COREWEBVIEW2_PERMISSION_STATE state) {
  Key(l, key);
  AppendText(&l->b, "\"");
  AppendText(&l->b, StateName(state));
  AppendText(&l->b, "\"");
}

static void KeepInProfile(COREWEBVIEW2_PERMISSION_KIND kind, const wchar_t *uri,
                          COREWEBVIEW2_PERMISSION_STATE state);

/* What the runtime does with the answer once it is final. */
static void Answered(Permission *p) {
  if (p->savesInProfile && p->state != COREWEBVIEW2_PERMISSION_STATE_DEFAULT)
    KeepInProfile(p->kind, p->uri, p->state);
}

static void DeferralDestroy(Obj *o) {
  Deferral *d = (Deferral *)o;
  if (!d->completions) {
    /* Dropped unanswered: the page would wait forever. */
    Line l;
    Begin(&l, "permissionAbandoned");
    Num(&l, "id", d->request->id);
    End(&l);
  }
  ObjRelease(&d->request->o);
}
static HRESULT STDMETHODCALLTYPE DeferralComplete(Deferral *d) {
  ++d->completions;
  if (d->completions == 1) Answered(d->request);
  Line l;
  Begin(&l, "permissionCompleted");
  Num(&l, "id", d->request->id);
  StateJson(&l, "state", d->request->state);
  Bool(&l, "savesInProfile", d->request->savesInProfile);
  Num(&l, "completions", d->completions);
  End(&l);
  return d->completions == 1 ? S_OK : E_UNEXPECTED;
}

static void *permissionVtbl[SLOTS(ICoreWebView2PermissionRequestedEventArgs3Vtbl)];
static void *deferralVtbl[SLOTS(ICoreWebView2DeferralVtbl)];
static const IID *const permissionIids[] = {&IID_ICoreWebView2PermissionRequestedEventArgs,
                                            &IID_ICoreWebView2PermissionRequestedEventArgs2,
                                            &IID_ICoreWebView2PermissionRequestedEventArgs3, NULL};
static const IID *const deferralIids[] = {&IID_ICoreWebView2Deferral, NULL};

static HRESULT STDMETHODCALLTYPE PermGetDeferral(Permission *p, void **out) {
  if (!out) return E_POINTER;
  Deferral *d = NewObj(sizeof(Deferral), deferralVtbl, deferralIids, DeferralDestroy);
  ObjAddRef(&p->o);
  d->request = p;
  p->deferred = TRUE;
  *out = d;
  return S_OK;
}

static COREWEBVIEW2_PERMISSION_KIND PermissionKindNamed(const wchar_t *name) {
  static const struct {
    const wchar_t *name;
    COREWEBVIEW2_PERMISSION_KIND kind;
  } kinds[] = {{L"microphone", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE},
               {L"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA},
               {L"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
               {L"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS},
               {L"clipboard", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ},
               {L"downloads", COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS}};
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i)
    if (wcscmp(kinds[i].name, name) == 0) return kinds[i].kind;
  return (COREWEBVIEW2_PERMISSION_KIND)_wtoi(name);
}

/* ------------------------------------------------------- the browser profile */

/* Permission answers the profile keeps, as the runtime keeps them between
 * runs: in a file of the user-data folder. */
typedef struct {
  COREWEBVIEW2_PERMISSION_KIND kind;
  wchar_t origin[256];
  COREWEBVIEW2_PERMISSION_STATE state;
} Kept;
#define MAX_KEPT 64
static Kept kept[MAX_KEPT];
static int keptCount;
static wchar_t profileFile[MAX_PATH * 2];

/* scheme://host[:port] of `uri`. */
static void OriginOf(const wchar_t *uri, wchar_t *origin, size_t size) {
  const wchar_t *host = wcsstr(uri, L"://");
  const wchar_t *end = host ? wcschr(host + 3, L'/') : NULL;
  size_t n = end ? (size_t)(end - uri) : wcslen(uri);
  if (n >= size) n = size - 1;
  wmemcpy(origin, uri, n);
  origin[n] = 0;
}

static void SaveProfile(void) {
  if (!profileFile[0]) return;
  FILE *f = _wfopen(profileFile, L"wb");
  if (!f) return;
  for (int i = 0; i < keptCount; ++i) {
    char *origin = Utf8(kept[i].origin);
    fprintf(f, "%d %s %s\n", (int)kept[i].kind, origin, StateName(kept[i].state));
    free(origin);
  }
  fclose(f);
}

static void LoadProfile(const wchar_t *userDataFolder) {
  keptCount = 0;
  profileFile[0] = 0;
  if (!userDataFolder || !*userDataFolder) return;
  _snwprintf(profileFile, MAX_PATH * 2 - 1, L"%ls\\standin-permissions.txt", userDataFolder);
  FILE *f = _wfopen(profileFile, L"rb");
  if (!f) return;
  char line[512];
  while (keptCount < MAX_KEPT && fgets(line, sizeof line, f)) {
    wchar_t wide[512], kind[64], origin[256], state[16];
    if (!MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 512)) continue;
    if (swscanf(wide, L"%63ls %255ls %15ls", kind, origin, state) != 3) continue;
    Kept *k = &kept[keptCount++];
    k->kind = PermissionKindNamed(kind);
    wcscpy(k->origin, origin);
    k->state = wcscmp(state, L"allow") == 0 ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
               : wcscmp(state, L"deny") == 0 ? COREWEBVIEW2_PERMISSION_STATE_DENY
                                              : COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  }
  fclose(f);
}

static COREWEBVIEW2_PERMISSION_STATE KeptInProfile(COREWEBVIEW2_PERMISSION_KIND kind, const wchar_t *uri) {
  wchar_t origin[256];
  OriginOf(uri, origin, 256);
  for (int i = 0; i < keptCount; ++i)
    if (kept[i].kind == kind && _wcsicmp(kept[i].origin, origin) == 0) return kept[i].state;
  return COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
}

/* DEFAULT forgets the answer. */
static void SetKept(COREWEBVIEW2_PERMISSION_KIND kind, const wchar_t *origin, COREWEBVIEW2_PERMISSION_STATE state) {
  int i = 0;
  while (i < keptCount && !(kept[i].kind == kind && _wcsicmp(kept[i].origin, origin) == 0)) ++i;
  if (state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT) {
    if (i < keptCount) kept[i] = kept[--keptCount];
  } else if (i < MAX_KEPT) {
    if (i == keptCount) ++keptCount;
    kept[i].kind = kind;
    lstrcpynW(kept[i].origin, origin, 256);
    kept[i].state = state;
  }
  SaveProfile();
}

static void KeepInProfile(COREWEBVIEW2_PERMISSION_KIND kind, const wchar_t *uri, COREWEBVIEW2_PERMISSION_STATE state) {
  wchar_t origin[256];
  OriginOf(uri, origin, 256);
  SetKept(kind, origin, state);
  Line l;
  Begin(&l, "keptInProfile");
  Num(&l, "kind", kind);
  Str(&l, "origin", origin);
  StateJson(&l, "state", state);
  End(&l);
}

/* ICoreWebView2Profile4's permission settings: one kind, origin and state. */
typedef struct {
  Obj o;
  Kept value;
} Setting;
static HRESULT STDMETHODCALLTYPE SettingGetKind(Setting *s, COREWEBVIEW2_PERMISSION_KIND *v) {
  *v = s->value.kind;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE SettingGetOrigin(Setting *s, LPWSTR *v) {
  *v = CoString(s->value.origin);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE SettingGetState(Setting *s, COREWEBVIEW2_PERMISSION_STATE *v) {
  *v = s->value.state;
  return S_OK;
}

typedef struct {
  Obj o;
  Kept values[MAX_KEPT];
  int count;
} SettingList;
static void *settingVtbl[SLOTS(ICoreWebView2PermissionSettingVtbl)];
static const IID *const settingIids[] = {&IID_ICoreWebView2PermissionSetting, NULL};
static HRESULT STDMETHODCALLTYPE ListGetAt(SettingList *list, UINT32 index, void **v) {
  if (index >= (UINT32)list->count) return E_INVALIDARG;
  Setting *s = NewObj(sizeof(Setting), settingVtbl, settingIids, NULL);
  s->value = list->values[index];
  *v = s;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ListGetCount(SettingList *list, UINT32 *v) {
  *v = (UINT32)list->count;
  return S_OK;
}
static void *settingListVtbl[SLOTS(ICoreWebView2PermissionSettingCollectionViewVtbl)];
static const IID *const settingListIids[] = {&IID_ICoreWebView2PermissionSettingCollectionView, NULL};

typedef struct {
  Obj o;
} Profile;
static HRESULT STDMETHODCALLTYPE ProfileSetPermissionState(Profile *p, COREWEBVIEW2_PERMISSION_KIND kind,
                                                           LPCWSTR origin, COREWEBVIEW2_PERMISSION_STATE state,
                                                           void *handler) {
  LIVE_OR_FAIL(p);
  Line l;
  Begin(&l, "setPermissionState");
  Num(&l, "kind", kind);
  Str(&l, "origin", origin);
  StateJson(&l, "state", state);
  End(&l);
  if (!origin) return E_INVALIDARG;
  SetKept(kind, origin, state);
  CompleteLater(handler, S_OK, NULL);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ProfileGetNonDefault(Profile *p, void *handler) {
  LIVE_OR_FAIL(p);
  if (!handler) return E_POINTER;
  Note("getNonDefaultPermissionSettings");
  SettingList *list = NewObj(sizeof(SettingList), settingListVtbl, settingListIids, NULL);
  memcpy(list->values, kept, sizeof kept);
  list->count = keptCount;
  CompleteLater(handler, S_OK, list);
  return S_OK;
}
static void *profileVtbl[SLOTS(ICoreWebView2Profile4Vtbl)];
static const IID *const profileIids[] = {&IID_ICoreWebView2Profile, &IID_ICoreWebView2Profile2,
                                         &IID_ICoreWebView2Profile3, &IID_ICoreWebView2Profile4, NULL};

static HRESULT STDMETHODCALLTYPE WvGetProfile(WebView *w, void **out) {
  LIVE_OR_FAIL(w);
  *out = NewObj(sizeof(Profile), profileVtbl, profileIids, NULL);
  return S_OK;
}

/* "KIND URI [user]": the page (or a frame of it) asks. */
static void RequestPermission(WebView *w, wchar_t *arg) {
  static int lastId;
  wchar_t *uri = wcschr(arg, L' ');
  if (uri) *uri++ = 0;
  wchar_t *user = uri ? wcschr(uri, L' ') : NULL;
  if (user) *user++ = 0;
  Permission *p = NewObj(sizeof(Permission), permissionVtbl, permissionIids, PermissionDestroy);
  p->id = ++lastId;
  p->uri = Dup(uri ? uri : L"");
  p->kind = PermissionKindNamed(arg);
  p->userInitiated = user && wcscmp(user, L"user") == 0;
  p->savesInProfile = TRUE;
  /* An answer the profile keeps is given again, without asking anyone. */
  COREWEBVIEW2_PERMISSION_STATE kept = KeptInProfile(p->kind, p->uri);
  if (kept == COREWEBVIEW2_PERMISSION_STATE_DEFAULT) {
    Raise(EV_PERMISSION, w, p);
    if (!p->deferred) Answered(p);
  }
  Line l;
  Begin(&l, "permission");
  Num(&l, "id", p->id);
  Num(&l, "kind", p->kind);
  Str(&l, "uri", p->uri);
  Bool(&l, "userInitiated", p->userInitiated);
  Bool(&l, "deferred", p->deferred);
  StateJson(&l, "state", kept == COREWEBVIEW2_PERMISSION_STATE_DEFAULT ? p->state : kept);
  Bool(&l, "savesInProfile", p->savesInProfile);
  Bool(&l, "fromProfile", kept != COREWEBVIEW2_PERMISSION_STATE_DEFAULT);
  End(&l);
  ObjRelease(&p->o);
}

/* A download: unless a handler cancels it, the file lands in the user's
 * Downloads folder, as the runtime would save it. */
typedef struct {
  Obj o;
  wchar_t *uri;
} DownloadOperation;
typedef struct {
  Obj o;
  DownloadOperation *operation;
  BOOL cancel, handled;
  wchar_t *resultFilePath;
} Download;

static void OperationDestroy(Obj *o) { free(((DownloadOperation *)o)->uri); }
static HRESULT STDMETHODCALLTYPE OperationGetUri(DownloadOperation *d, LPWSTR *v) {
  if (!v) return E_POINTER;
  *v = CoString(d->uri);
  return S_OK;
}
static void DownloadDestroy(Obj *o) {
  Download *d = (Download *)o;
  ObjRelease(&d->operation->o);
  free(d->resultFilePath);
}
static HRESULT STDMETHODCALLTYPE DownloadGetOperation(Download *d, void **v) {
  ObjAddRef(&d->operation->o);
  *v = d->operation;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE DownloadGetCancel(Download *d, BOOL *v) {
  *v = d->cancel;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE DownloadPutCancel(Download *d, BOOL v) {
  d->cancel = v;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE DownloadGetHandled(Download *d, BOOL *v) {
  *v = d->handled;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE DownloadPutHandled(Download *d, BOOL v) {
  d->handled = v;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE DownloadGetPath(Download *d, LPWSTR *v) {
  *v = CoString(d->resultFilePath);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE DownloadPutPath(Download *d, LPCWSTR v) {
  if (!v) return E_INVALIDARG;
  free(d->resultFilePath);
  d->resultFilePath = Dup(v);
  return S_OK;
}

static void *operationVtbl[SLOTS(ICoreWebView2DownloadOperationVtbl)];
static void *downloadVtbl[SLOTS(ICoreWebView2DownloadStartingEventArgsVtbl)];
static const IID *const operationIids[] = {&IID_ICoreWebView2DownloadOperation, NULL};
static const IID *const downloadIids[] = {&IID_ICoreWebView2DownloadStartingEventArgs, NULL};

static void StartDownload(WebView *w, const wchar_t *uri) {
  Download *d = NewObj(sizeof(Download), downloadVtbl, downloadIids, DownloadDestroy);
  d->operation = NewObj(sizeof(DownloadOperation), operationVtbl, operationIids, OperationDestroy);
  d->operation->uri = Dup(uri);
  wchar_t folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", folder, MAX_PATH - 16);
  if (n == 0 || n >= MAX_PATH - 16) wcscpy(folder, L"C:");
  wcscat(folder, L"\\Downloads");
  const wchar_t *name = wcsrchr(uri, L'/');
  name = name && name[1] ? name + 1 : L"download";
  size_t size = wcslen(folder) + wcslen(name) + 2;
  d->resultFilePath = malloc(size * sizeof(wchar_t));
  _snwprintf(d->resultFilePath, size, L"%ls\\%ls", folder, name);
  Raise(EV_DOWNLOAD, w, d);
  Line l;
  Begin(&l, "download");
  Str(&l, "uri", uri);
  Bool(&l, "cancel", d->cancel);
  Bool(&l, "handled", d->handled);
  Str(&l, "resultFilePath", d->resultFilePath);
  End(&l);
  if (!d->cancel) {
    CreateDirectoryW(folder, NULL);
    HANDLE file = CreateFileW(d->resultFilePath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written;
      WriteFile(file, "#!/bin/sh\n", 10, &written, NULL);
      CloseHandle(file);
    }
    Begin(&l, "downloaded");
    Str(&l, "path", d->resultFilePath);
    End(&l);
  }
  ObjRelease(&d->o);
}

static void RaiseArgs(int ev, void *sender, Args *a) { Raise(ev, sender, a); }

/* ------------------------------------------- the user, the browser's own UI */

/* Lets the thread's messages run for `ms`: what the system makes of a
 * pointer placed by the program arrives before the next input. */
static void Settle(DWORD ms) {
  DWORD start = GetTickCount();
  MSG msg;
  while (GetTickCount() - start < ms) {
    MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

/* A click in the page: the left button pressed and released where the
 * pointer rests, input events of the system's, as GetLastInputInfo and raw
 * input report them. The pointer is first brought over the view's centre
 * when it is elsewhere, as a user's hand would, well before the press. A
 * person's clicks are never a millisecond apart. */
static void Click(void) {
  static DWORD last;
  RECT r;
  POINT at;
  HWND view = theWebView && theWebView->controller ? theWebView->controller->view : NULL;
  if (view && GetWindowRect(view, &r) && GetCursorPos(&at)) {
    POINT centre = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    if (at.x != centre.x || at.y != centre.y) {
      SetCursorPos(centre.x, centre.y);
      Settle(300);
      Note("pointerPlaced");
    }
  }
  while (GetTickCount() == last) Sleep(1);
  INPUT input[2] = {0};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof *input);
  last = GetTickCount();
  Note("click");
}

/* The pointer moved, or the wheel turned: input events of the system's that
 * are no click. */
static void Pointer(DWORD flags, LONG dx, DWORD data, const char *what) {
  INPUT input = {0};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  input.mi.dx = dx;
  input.mi.mouseData = data;
  SendInput(1, &input, sizeof input);
  Note(what);
}

/* A key typed in the page: an input event of the system's too. */
static void Type(WORD virtualKey) {
  INPUT input[2] = {0};
  input[0].type = input[1].type = INPUT_KEYBOARD;
  input[0].ki.wVk = input[1].ki.wVk = virtualKey;
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof *input);
  Note("typed");
}

typedef struct {
  WebView *view; /* owned */
  wchar_t *uri;
  BOOL userInitiated;
} WindowRequest;

static void RunWindowRequest(void *context) {
  WindowRequest *r = context;
  if (!Dead(r->view)) {
    Args *a = NewArgs(newWindowVtbl, newWindowIids, r->uri);
    a->userInitiated = r->userInitiated;
    Raise(EV_NEW_WINDOW, r->view, a);
    Line l;
    Begin(&l, "newWindow");
    Str(&l, "uri", r->uri);
    Bool(&l, "userInitiated", a->userInitiated);
    Bool(&l, "handled", a->flag);
    End(&l);
    ObjRelease(&a->o);
  }
  ObjRelease(&r->view->o);
  free(r->uri);
  free(r);
}

/* The page opens `uri` in a new window, each request in a message of its
 * own. */
static void RequestWindow(WebView *w, const wchar_t *uri, BOOL userInitiated) {
  WindowRequest *r = malloc(sizeof *r);
  ObjAddRef(&w->o);
  r->view = w;
  r->uri = Dup(uri);
  r->userInitiated = userInitiated;
  Post(RunWindowRequest, r);
}

/* Save As: unless a handler cancels it, the page lands in Downloads. */
typedef struct {
  Obj o;
  BOOL cancel;
} SaveAs;
static HRESULT STDMETHODCALLTYPE SaveAsGetMime(SaveAs *a, LPWSTR *v) {
  (void)a;
  *v = CoString(L"text/html");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE SaveAsGetCancel(SaveAs *a, BOOL *v) {
  *v = a->cancel;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE SaveAsPutCancel(SaveAs *a, BOOL v) {
  a->cancel = v;
  return S_OK;
}
static void *saveAsVtbl[SLOTS(ICoreWebView2SaveAsUIShowingEventArgsVtbl)];
static const IID *const saveAsIids[] = {&IID_ICoreWebView2SaveAsUIShowingEventArgs, NULL};

static void ShowSaveAs(WebView *w) {
  SaveAs *a = NewObj(sizeof(SaveAs), saveAsVtbl, saveAsIids, NULL);
  Raise(EV_SAVE_AS, w, a);
  Line l;
  Begin(&l, "saveAs");
  Bool(&l, "cancel", a->cancel);
  End(&l);
  if (!a->cancel) {
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", path, MAX_PATH - 32);
    if (n == 0 || n >= MAX_PATH - 32) wcscpy(path, L"C:");
    wcscat(path, L"\\Downloads");
    CreateDirectoryW(path, NULL);
    wcscat(path, L"\\Nolva.html");
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    Begin(&l, "savedAs");
    Str(&l, "path", path);
    End(&l);
  }
  ObjRelease(&a->o);
}

/* "[ctrl+|alt+|shift+]VK": the program may take the key; if it does not,
 * the browser's own keys act while they are on. */
static void PressKey(WebView *w, const wchar_t *arg) {
  BOOL ctrl = FALSE, alt = FALSE, shift = FALSE;
  for (;;) {
    if (wcsncmp(arg, L"ctrl+", 5) == 0) ctrl = TRUE, arg += 5;
    else if (wcsncmp(arg, L"alt+", 4) == 0) alt = TRUE, arg += 4;
    else if (wcsncmp(arg, L"shift+", 6) == 0) shift = TRUE, arg += 6;
    else break;
  }
  Args *a = NewArgs(acceleratorVtbl, acceleratorIids, NULL);
  a->key = (UINT)_wtoi(arg);
  RaiseArgs(EV_ACCELERATOR, w->controller, a);
  BOOL handled = a->flag;
  UINT key = a->key;
  ObjRelease(&a->o);
  const char *action = NULL;
  if (!handled && ((Settings *)w->settings)->values[S_BROWSER_KEYS]) {
    if (ctrl && !alt && key == 'S') action = "saveAs";
    else if (ctrl && !alt && key == 'P') action = "print";
    else if (ctrl && !alt && key == 'F') action = "find";
    else if ((alt && !ctrl && key == VK_LEFT) || key == VK_BROWSER_BACK) action = "back";
  }
  Line l;
  Begin(&l, "acceleratorKey");
  Num(&l, "key", key);
  Bool(&l, "ctrl", ctrl);
  Bool(&l, "alt", alt);
  Bool(&l, "shift", shift);
  Bool(&l, "handled", handled);
  Key(&l, "browserAction");
  if (action) AppendUtf8Json(&l.b, action, strlen(action));
  else AppendText(&l.b, "null");
  End(&l);
  if (action && strcmp(action, "saveAs") == 0) ShowSaveAs(w);
  if (action && strcmp(action, "back") == 0) GoBack(w);
}

/* Ctrl with the mouse wheel over the page, while the engine's zoom control
 * is on: one of the engine's own zoom steps a notch, each its own
 * ZoomFactorChanged. It holds for the document shown only. */
static const double engineZoomSteps[] = {0.25, 1.0 / 3, 0.5, 2.0 / 3, 0.75, 0.8, 0.9,  1.0, 1.1,
                                         1.25, 1.5,     1.75, 2.0,    2.5,  3.0, 4.0, 5.0};
typedef struct {
  Controller *controller; /* owned */
  int direction;
} Notch;

static void RunNotch(void *context) {
  Notch *n = context;
  Controller *c = n->controller;
  if (!Dead(c) && c->webView && ((Settings *)c->webView->settings)->values[S_ZOOM_CONTROL]) {
    const int count = (int)(sizeof engineZoomSteps / sizeof engineZoomSteps[0]);
    double next = c->zoom;
    for (int i = 0; i < count; ++i) {
      const double step = engineZoomSteps[n->direction > 0 ? i : count - 1 - i];
      if (n->direction > 0 ? step > c->zoom + 1e-6 : step < c->zoom - 1e-6) {
        next = step;
        break;
      }
    }
    if (next != c->zoom) {
      c->zoom = next;
      ZoomChanged(c, "user");
    }
  }
  ObjRelease(&c->o);
  free(n);
}

/* `notches` towards the user (zoom in), or away when negative. */
static void WheelZoom(WebView *w, int notches) {
  Line l;
  Begin(&l, "ctrlWheel");
  Num(&l, "notches", notches);
  End(&l);
  for (int i = 0; w->controller && i < abs(notches); ++i) {
    Notch *n = malloc(sizeof *n);
    ObjAddRef(&w->controller->o);
    n->controller = w->controller;
    n->direction = notches > 0 ? 1 : -1;
    Post(RunNotch, n);
  }
}

/* The page changes its address within the document: history.pushState
 * (`push`), replaceState, or a fragment. Nothing starts or loads;
 * SourceChanged says it is no new document. `arg` counts from the address
 * shown: "#..." and "?..." replace those parts, a name without a scheme the
 * path's last segment. */
static void ChangeWithinDocument(WebView *w, const wchar_t *arg, BOOL push) {
  if (!w->source) return;
  const wchar_t *shown = w->source;
  size_t keep = 0;
  if (arg[0] == L'#') {
    keep = wcscspn(shown, L"#");
  } else if (arg[0] == L'?') {
    keep = wcscspn(shown, L"?#");
  } else if (!wcsstr(arg, L"://")) {
    keep = wcscspn(shown, L"?#");
    while (keep > 0 && shown[keep - 1] != L'/') --keep;
  }
  wchar_t *uri = malloc((keep + wcslen(arg) + 1) * sizeof(wchar_t));
  wmemcpy(uri, shown, keep);
  wcscpy(uri + keep, arg);
  BOOL changed = wcscmp(shown, uri) != 0;
  Navigation n = {.uri = uri, .target = push ? NEW_ENTRY : RELOAD};
  Commit(w, &n);
  if (!push && w->historyLength) {
    free(w->history[w->historyIndex]);
    w->history[w->historyIndex] = Dup(uri);
  }
  Line l;
  Begin(&l, "sameDocument");
  Str(&l, "uri", uri);
  Bool(&l, "push", push);
  End(&l);
  if (changed) {
    Args *a = NewArgs(sourceChangedVtbl, sourceChangedIids, uri);
    a->newDocument = FALSE;
    Raise(EV_SOURCE_CHANGED, w, a);
    ObjRelease(&a->o);
  }
  free(uri);
}

static void ProcessFailed(WebView *w, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  Args *a = NewArgs(processFailedVtbl, processFailedIids, NULL);
  a->kind = kind;
  Line l;
  Begin(&l, "processFailed");
  Num(&l, "kind", kind);
  End(&l);
  RaiseArgs(EV_PROCESS_FAILED, w, a);
  ObjRelease(&a->o);
}

/* The browser process exits: everything made so far dies with it, and the
 * program must make a new environment to go on. */
static void BrowserExit(WebView *w) {
  ++browserGeneration;
  /* Its render process goes with it, reported as the browser's exit only. */
  if (renderer.hProcess) {
    KillTimer(queueWindow, RENDERER_TIMER);
    TerminateProcess(renderer.hProcess, 1);
    CloseHandle(renderer.hProcess);
    memset(&renderer, 0, sizeof renderer);
  }
  EndArrival(NULL);
  ProcessFailed(w, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  ForgetHandlers();
  if (theEnvironment) ObjRelease(&theEnvironment->o);
  theEnvironment = NULL;
  theWebView = NULL;
}

/* ---------------------------------------------------------------- scenario */

static wchar_t *scenario; /* remaining steps, one a line */
static wchar_t *scenarioCursor;

static void Play(const wchar_t *steps, const char *note) {
  scenarioState = 1;
  free(scenario);
  scenario = Dup(steps);
  scenarioCursor = scenario;
  Note(note);
  Post(ScenarioStep, NULL);
}

static void ScenarioStart(void) {
  const wchar_t *text = _wgetenv(L"WV2STANDIN_SCENARIO");
  Play(text ? text : L"", "scenarioStarted");
}

/* The steps before the page; the scenario follows once the page is there. */
static void StartupStart(void) {
  startupPlayed = TRUE;
  const wchar_t *text = _wgetenv(L"WV2STANDIN_STARTUP");
  if (!text || !*text) return;
  playingStartup = TRUE;
  Play(text, "startupStarted");
}

/* The page's request for `uri` gets its response; the body follows. */
static void ResponseReceived(WebView *w, const wchar_t *uri) {
  ResponseView *r = NewObj(sizeof(ResponseView), responseViewVtbl, responseViewIids, ResponseViewDestroy);
  r->uri = Dup(uri);
  for (int i = 0; i < MAX_ARRIVING; ++i) {
    if (!arriving[i]) {
      ObjAddRef(&r->o);
      arriving[i] = r;
      break;
    }
  }
  Args *a = NewArgs(responseReceivedVtbl, responseReceivedIids, uri);
  Request *req = NewObj(sizeof(Request), requestVtbl, requestIids, RequestDestroy);
  req->uri = Dup(uri);
  a->request = req;
  a->response = r;
  Raise(EV_RESPONSE_RECEIVED, w, a);
  ObjRelease(&a->o);
  Line l;
  Begin(&l, "response");
  Str(&l, "uri", uri);
  End(&l);
}

static void ScenarioNext(void) {
  if (scenarioState != 1) return;
  /* Between a browser's exit and the program's new web view, or while a
   * navigation is under way: later. */
  if (!theWebView || navigationsUnderWay > 0) {
    SetTimer(queueWindow, WAIT_TIMER, 50, NULL);
    return;
  }
  while (scenarioCursor && *scenarioCursor) {
    wchar_t *line = scenarioCursor;
    wchar_t *end = wcschr(line, L'\n');
    if (end) {
      *end = 0;
      scenarioCursor = end + 1;
    } else {
      scenarioCursor = line + wcslen(line);
    }
    if (*line && line[wcslen(line) - 1] == L'\r') line[wcslen(line) - 1] = 0;
    if (!*line) continue;
    wchar_t *arg = wcschr(line, L' ');
    if (arg) *arg++ = 0;
    else arg = line + wcslen(line);

    WebView *w = theWebView;
    Line l;
    if (wcscmp(line, L"wait") == 0) {
      SetTimer(queueWindow, WAIT_TIMER, (UINT)_wtoi(arg), NULL);
      return;
    }
    if (wcscmp(line, L"hold") == 0) {
      lstrcpynW(holdPath, arg, MAX_PATH * 2);
      Begin(&l, "hold");
      Str(&l, "path", arg);
      End(&l);
      SetTimer(queueWindow, HOLD_TIMER, 50, NULL);
      return;
    }
    if (wcscmp(line, L"message") == 0) {
      Args *a = NewArgs(messageVtbl, messageIids, arg);
      RaiseArgs(EV_MESSAGE, w, a);
      ObjRelease(&a->o);
      Begin(&l, "message");
      Str(&l, "text", arg);
      End(&l);
    } else if (wcscmp(line, L"click") == 0) {
      Click();
    } else if (wcscmp(line, L"move") == 0) {
      Pointer(MOUSEEVENTF_MOVE, _wtoi(arg), 0, "moved");
    } else if (wcscmp(line, L"wheel") == 0) {
      Pointer(MOUSEEVENTF_WHEEL, 0, (DWORD)(_wtoi(arg) * WHEEL_DELTA), "wheel");
    } else if (wcscmp(line, L"newwindow") == 0) {
      Click();
      RequestWindow(w, arg, TRUE);
    } else if (wcscmp(line, L"typed") == 0) {
      wchar_t *uri = wcschr(arg, L' ');
      Type((WORD)_wtoi(arg));
      if (uri) RequestWindow(w, uri + 1, TRUE);
    } else if (wcscmp(line, L"newwindows") == 0) {
      wchar_t *uri = wcschr(arg, L' ');
      Click();
      for (int i = _wtoi(arg); uri && i > 0; --i) RequestWindow(w, uri + 1, TRUE);
    } else if (wcscmp(line, L"popup") == 0) {
      RequestWindow(w, arg, FALSE);
    } else if (wcscmp(line, L"gesturepopup") == 0) {
      RequestWindow(w, arg, TRUE);
    } else if (wcscmp(line, L"navigate") == 0) {
      Click();
      StartNavigation(w, arg, TRUE, NEW_ENTRY);
    } else if (wcscmp(line, L"scriptnav") == 0) {
      StartNavigation(w, wcscmp(arg, L"self") == 0 && w->source ? w->source : arg, FALSE, NEW_ENTRY);
    } else if (wcscmp(line, L"back") == 0) {
      Click();
      GoBack(w);
    } else if (wcscmp(line, L"failedcompletion") == 0) {
      FailedCompletion(w);
    } else if (wcscmp(line, L"crash") == 0) {
      ProcessFailed(w, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    } else if (wcscmp(line, L"framecrash") == 0) {
      w->framesFailed = TRUE;
      ProcessFailed(w, COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED);
    } else if (wcscmp(line, L"wheelzoom") == 0) {
      WheelZoom(w, _wtoi(arg));
    } else if (wcscmp(line, L"pushstate") == 0 || wcscmp(line, L"replacestate") == 0) {
      ChangeWithinDocument(w, arg, line[0] == L'p');
    } else if (wcscmp(line, L"unresponsive") == 0) {
      StartRenderer();
      w->hung = TRUE;
      ProcessFailed(w, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    } else if (wcscmp(line, L"grow") == 0) {
      Begin(&l, "grow");
      Num(&l, "pid", renderer.dwProcessId);
      End(&l);
      if (renderer.hProcess && rendererGrow) SetEvent(rendererGrow);
    } else if (wcscmp(line, L"browserexit") == 0) {
      BrowserExit(w);
    } else if (wcscmp(line, L"key") == 0) {
      PressKey(w, arg);
    } else if (wcscmp(line, L"saveas") == 0) {
      ShowSaveAs(w);
    } else if (wcscmp(line, L"permission") == 0) {
      RequestPermission(w, arg);
    } else if (wcscmp(line, L"download") == 0) {
      StartDownload(w, arg);
    } else if (wcscmp(line, L"response") == 0) {
      ResponseReceived(w, arg);
    } else if (wcscmp(line, L"content") == 0) {
      EndArrival(arg);
    } else if (wcscmp(line, L"mark") == 0) {
      Begin(&l, "mark");
      Str(&l, "text", arg);
      End(&l);
    } else {
      Begin(&l, "unknownStep");
      Str(&l, "step", line);
      End(&l);
    }
    /* One step a message: what the program does in response comes first. */
    Post(ScenarioStep, NULL);
    return;
  }
  if (playingStartup) {
    playingStartup = FALSE;
    scenarioState = 0;
    Note("startupDone");
    if (pageShown) ScenarioStart();
    return;
  }
  scenarioState = 2;
  Note("scenarioDone");
}

/* ------------------------------------------------------------------ tables */

static void InitTables(void) {
  InitTable(settingsVtbl, SLOTS(settingsVtbl));
#define S(N)                                                                \
  SET(settingsVtbl, ICoreWebView2SettingsVtbl, get_##N, Get##N);            \
  SET(settingsVtbl, ICoreWebView2SettingsVtbl, put_##N, Put##N)
  S(IsScriptEnabled);
  S(IsWebMessageEnabled);
  S(AreDefaultScriptDialogsEnabled);
  S(IsStatusBarEnabled);
  S(AreDevToolsEnabled);
  S(AreDefaultContextMenusEnabled);
  S(AreHostObjectsAllowed);
  S(IsZoomControlEnabled);
  S(IsBuiltInErrorPageEnabled);
#undef S
  SET(settingsVtbl, ICoreWebView2Settings3Vtbl, get_AreBrowserAcceleratorKeysEnabled,
      GetAreBrowserAcceleratorKeysEnabled);
  SET(settingsVtbl, ICoreWebView2Settings3Vtbl, put_AreBrowserAcceleratorKeysEnabled,
      PutAreBrowserAcceleratorKeysEnabled);

  InitTable(navStartingVtbl, SLOTS(navStartingVtbl));
  SET(navStartingVtbl, ICoreWebView2NavigationStartingEventArgsVtbl, get_Uri, ArgsGetUri);
  SET(navStartingVtbl, ICoreWebView2NavigationStartingEventArgsVtbl, get_IsUserInitiated, ArgsGetUserInitiated);
  SET(navStartingVtbl, ICoreWebView2NavigationStartingEventArgsVtbl, get_IsRedirected, ArgsGetIsRedirected);
  SET(navStartingVtbl, ICoreWebView2NavigationStartingEventArgsVtbl, get_Cancel, ArgsGetFlag);
  SET(navStartingVtbl, ICoreWebView2NavigationStartingEventArgsVtbl, put_Cancel, ArgsPutFlag);
  SET(navStartingVtbl, ICoreWebView2NavigationStartingEventArgsVtbl, get_NavigationId, ArgsGetNavigationId);

  InitTable(navCompletedVtbl, SLOTS(navCompletedVtbl));
  SET(navCompletedVtbl, ICoreWebView2NavigationCompletedEventArgsVtbl, get_IsSuccess, ArgsGetSuccess);
  SET(navCompletedVtbl, ICoreWebView2NavigationCompletedEventArgsVtbl, get_WebErrorStatus, ArgsGetErrorStatus);
  SET(navCompletedVtbl, ICoreWebView2NavigationCompletedEventArgsVtbl, get_NavigationId, ArgsGetNavigationId);

  InitTable(newWindowVtbl, SLOTS(newWindowVtbl));
  SET(newWindowVtbl, ICoreWebView2NewWindowRequestedEventArgsVtbl, get_Uri, ArgsGetUri);
  SET(newWindowVtbl, ICoreWebView2NewWindowRequestedEventArgsVtbl, get_IsUserInitiated, ArgsGetUserInitiated);
  SET(newWindowVtbl, ICoreWebView2NewWindowRequestedEventArgsVtbl, get_Handled, ArgsGetFlag);
  SET(newWindowVtbl, ICoreWebView2NewWindowRequestedEventArgsVtbl, put_Handled, ArgsPutFlag);

  InitTable(processFailedVtbl, SLOTS(processFailedVtbl));
  SET(processFailedVtbl, ICoreWebView2ProcessFailedEventArgsVtbl, get_ProcessFailedKind, ArgsGetFailedKind);

  InitTable(messageVtbl, SLOTS(messageVtbl));
  SET(messageVtbl, ICoreWebView2WebMessageReceivedEventArgsVtbl, get_Source, ArgsGetSource);
  SET(messageVtbl, ICoreWebView2WebMessageReceivedEventArgsVtbl, get_WebMessageAsJson, ArgsGetMessageJson);
  SET(messageVtbl, ICoreWebView2WebMessageReceivedEventArgsVtbl, TryGetWebMessageAsString, ArgsGetMessageString);

  InitTable(acceleratorVtbl, SLOTS(acceleratorVtbl));
  SET(acceleratorVtbl, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_KeyEventKind, ArgsGetKeyKind);
  SET(acceleratorVtbl, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_VirtualKey, ArgsGetVirtualKey);
  SET(acceleratorVtbl, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_KeyEventLParam, ArgsGetLParam);
  SET(acceleratorVtbl, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_PhysicalKeyStatus, ArgsGetPhysical);
  SET(acceleratorVtbl, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, get_Handled, ArgsGetFlag);
  SET(acceleratorVtbl, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl, put_Handled, ArgsPutFlag);

  InitTable(sourceChangedVtbl, SLOTS(sourceChangedVtbl));
  SET(sourceChangedVtbl, ICoreWebView2SourceChangedEventArgsVtbl, get_IsNewDocument, ArgsGetNewDocument);

  InitTable(contentLoadingVtbl, SLOTS(contentLoadingVtbl));
  SET(contentLoadingVtbl, ICoreWebView2ContentLoadingEventArgsVtbl, get_IsErrorPage, ArgsGetFalse);
  SET(contentLoadingVtbl, ICoreWebView2ContentLoadingEventArgsVtbl, get_NavigationId, ArgsGetNavigationId);

  InitTable(resourceVtbl, SLOTS(resourceVtbl));
  SET(resourceVtbl, ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Request, ArgsGetRequest);
  SET(resourceVtbl, ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Response, ArgsGetResponse);
  SET(resourceVtbl, ICoreWebView2WebResourceRequestedEventArgsVtbl, put_Response, ArgsPutResponse);
  SET(resourceVtbl, ICoreWebView2WebResourceRequestedEventArgsVtbl, get_ResourceContext, ArgsGetContext);

  InitTable(requestVtbl, SLOTS(requestVtbl));
  SET(requestVtbl, ICoreWebView2WebResourceRequestVtbl, get_Uri, RequestGetUri);
  SET(requestVtbl, ICoreWebView2WebResourceRequestVtbl, get_Method, RequestGetMethod);

  InitTable(responseVtbl, SLOTS(responseVtbl));
  SET(responseVtbl, ICoreWebView2WebResourceResponseVtbl, get_Content, ResponseGetContent);
  SET(responseVtbl, ICoreWebView2WebResourceResponseVtbl, get_StatusCode, ResponseGetStatus);

  InitTable(responseViewVtbl, SLOTS(responseViewVtbl));
  SET(responseViewVtbl, ICoreWebView2WebResourceResponseViewVtbl, GetContent, ResponseViewGetContent);
  SET(responseViewVtbl, ICoreWebView2WebResourceResponseViewVtbl, get_StatusCode, ResponseViewGetStatus);
  InitTable(responseReceivedVtbl, SLOTS(responseReceivedVtbl));
  SET(responseReceivedVtbl, ICoreWebView2WebResourceResponseReceivedEventArgsVtbl, get_Request, ArgsGetRequest);
  SET(responseReceivedVtbl, ICoreWebView2WebResourceResponseReceivedEventArgsVtbl, get_Response, ArgsGetResponse);

  InitTable(webViewVtbl, SLOTS(webViewVtbl));
#define W(name, fn) SET(webViewVtbl, ICoreWebView2_25Vtbl, name, fn)
  W(get_Settings, WvGetSettings);
  W(get_Source, WvGetSource);
  W(Navigate, WvNavigate);
  W(Reload, WvReload);
  W(Stop, WvStop);
  W(AddWebResourceRequestedFilter, WvAddFilter);
  W(AddWebResourceRequestedFilterWithRequestSourceKinds, WvAddFilterKinds);
  W(AddScriptToExecuteOnDocumentCreated, WvAddScript);
#define E(Name)                     \
  W(add_##Name, WvAdd##Name);       \
  W(remove_##Name, WvRemove##Name)
  E(NavigationStarting);
  E(NavigationCompleted);
  E(NewWindowRequested);
  E(PermissionRequested);
  E(ProcessFailed);
  E(WebResourceRequested);
  E(WebMessageReceived);
  E(DownloadStarting);
  E(ContextMenuRequested);
  E(SourceChanged);
  E(ContentLoading);
  E(SaveAsUIShowing);
  E(WebResourceResponseReceived);
  W(get_Profile, WvGetProfile);
#undef W

  InitTable(controllerVtbl, SLOTS(controllerVtbl));
#define C(name, fn) SET(controllerVtbl, ICoreWebView2ControllerVtbl, name, fn)
  C(get_IsVisible, CtGetVisible);
  C(put_IsVisible, CtPutVisible);
  C(get_Bounds, CtGetBounds);
  C(put_Bounds, CtPutBounds);
  C(get_ZoomFactor, CtGetZoom);
  C(put_ZoomFactor, CtPutZoom);
  C(NotifyParentWindowPositionChanged, CtNotifyMoved);
  C(Close, CtClose);
  C(get_CoreWebView2, CtGetWebView);
  C(add_AcceleratorKeyPressed, WvAddAcceleratorKeyPressed);
  C(remove_AcceleratorKeyPressed, WvRemoveAcceleratorKeyPressed);
  C(add_ZoomFactorChanged, WvAddZoomFactorChanged);
  C(remove_ZoomFactorChanged, WvRemoveZoomFactorChanged);
#undef C
#undef E

  InitTable(environmentVtbl, SLOTS(environmentVtbl));
  SET(environmentVtbl, ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller, EnvCreateController);
  SET(environmentVtbl, ICoreWebView2EnvironmentVtbl, CreateWebResourceResponse, EnvCreateResponse);
  SET(environmentVtbl, ICoreWebView2Environment8Vtbl, GetProcessInfos, EnvGetProcessInfos);
  SET(environmentVtbl, ICoreWebView2Environment8Vtbl, add_ProcessInfosChanged, WvAddProcessInfosChanged);
  SET(environmentVtbl, ICoreWebView2Environment8Vtbl, remove_ProcessInfosChanged, WvRemoveProcessInfosChanged);
  InitTable(processInfoVtbl, SLOTS(processInfoVtbl));
  SET(processInfoVtbl, ICoreWebView2ProcessInfoVtbl, get_ProcessId, InfoGetPid);
  SET(processInfoVtbl, ICoreWebView2ProcessInfoVtbl, get_Kind, InfoGetKind);
  InitTable(processInfosVtbl, SLOTS(processInfosVtbl));
  SET(processInfosVtbl, ICoreWebView2ProcessInfoCollectionVtbl, get_Count, InfosGetCount);
  SET(processInfosVtbl, ICoreWebView2ProcessInfoCollectionVtbl, GetValueAtIndex, InfosGetAt);

  InitTable(permissionVtbl, SLOTS(permissionVtbl));
#define P(name, fn) SET(permissionVtbl, ICoreWebView2PermissionRequestedEventArgsVtbl, name, fn)
  P(get_Uri, PermGetUri);
  P(get_PermissionKind, PermGetKind);
  P(get_IsUserInitiated, PermGetUserInitiated);
  P(get_State, PermGetState);
  P(put_State, PermPutState);
  P(GetDeferral, PermGetDeferral);
#undef P
#define P(name, fn) SET(permissionVtbl, ICoreWebView2PermissionRequestedEventArgs3Vtbl, name, fn)
  P(get_Handled, PermGetHandled);
  P(put_Handled, PermPutHandled);
  P(get_SavesInProfile, PermGetSaves);
  P(put_SavesInProfile, PermPutSaves);
#undef P
  InitTable(deferralVtbl, SLOTS(deferralVtbl));
  SET(deferralVtbl, ICoreWebView2DeferralVtbl, Complete, DeferralComplete);

  InitTable(profileVtbl, SLOTS(profileVtbl));
  SET(profileVtbl, ICoreWebView2Profile4Vtbl, SetPermissionState, ProfileSetPermissionState);
  SET(profileVtbl, ICoreWebView2Profile4Vtbl, GetNonDefaultPermissionSettings, ProfileGetNonDefault);
  InitTable(settingListVtbl, SLOTS(settingListVtbl));
  SET(settingListVtbl, ICoreWebView2PermissionSettingCollectionViewVtbl, GetValueAtIndex, ListGetAt);
  SET(settingListVtbl, ICoreWebView2PermissionSettingCollectionViewVtbl, get_Count, ListGetCount);
  InitTable(settingVtbl, SLOTS(settingVtbl));
  SET(settingVtbl, ICoreWebView2PermissionSettingVtbl, get_PermissionKind, SettingGetKind);
  SET(settingVtbl, ICoreWebView2PermissionSettingVtbl, get_PermissionOrigin, SettingGetOrigin);
  SET(settingVtbl, ICoreWebView2PermissionSettingVtbl, get_PermissionState, SettingGetState);

  InitTable(saveAsVtbl, SLOTS(saveAsVtbl));
  SET(saveAsVtbl, ICoreWebView2SaveAsUIShowingEventArgsVtbl, get_ContentMimeType, SaveAsGetMime);
  SET(saveAsVtbl, ICoreWebView2SaveAsUIShowingEventArgsVtbl, get_Cancel, SaveAsGetCancel);
  SET(saveAsVtbl, ICoreWebView2SaveAsUIShowingEventArgsVtbl, put_Cancel, SaveAsPutCancel);

  InitTable(operationVtbl, SLOTS(operationVtbl));
  SET(operationVtbl, ICoreWebView2DownloadOperationVtbl, get_Uri, OperationGetUri);
  InitTable(downloadVtbl, SLOTS(downloadVtbl));
#define D(name, fn) SET(downloadVtbl, ICoreWebView2DownloadStartingEventArgsVtbl, name, fn)
  D(get_DownloadOperation, DownloadGetOperation);
  D(get_Cancel, DownloadGetCancel);
  D(put_Cancel, DownloadPutCancel);
  D(get_ResultFilePath, DownloadGetPath);
  D(put_ResultFilePath, DownloadPutPath);
  D(get_Handled, DownloadGetHandled);
  D(put_Handled, DownloadPutHandled);
#undef D
}

/* ------------------------------------------------------------------ export */

typedef struct {
  void *handler;
} EnvironmentJob;

static void RunEnvironmentJob(void *context) {
  EnvironmentJob *job = context;
  const wchar_t *fail = _wgetenv(L"WV2STANDIN_FAIL");
  if (fail && wcscmp(fail, L"environment") == 0) {
    Note("environmentFailed");
    Complete(job->handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), NULL);
  } else {
    if (!theEnvironment) theEnvironment = NewObj(sizeof(Environment), environmentVtbl, environmentIids, NULL);
    Note("environmentCreated");
    Complete(job->handler, S_OK, theEnvironment);
  }
  UnkRelease(job->handler);
  free(job);
}

static void LogOption(Line *l, const char *key, HRESULT (*get)(ICoreWebView2EnvironmentOptions *, LPWSTR *),
                      ICoreWebView2EnvironmentOptions *options) {
  LPWSTR value = NULL;
  if (SUCCEEDED(get(options, &value))) {
    Str(l, key, value);
    CoTaskMemFree(value);
  } else {
    Key(l, key);
    AppendText(&l->b, "\"(failed)\"");
  }
}
static HRESULT GetTarget(ICoreWebView2EnvironmentOptions *o, LPWSTR *v) {
  return o->lpVtbl->get_TargetCompatibleBrowserVersion(o, v);
}
static HRESULT GetArguments(ICoreWebView2EnvironmentOptions *o, LPWSTR *v) {
  return o->lpVtbl->get_AdditionalBrowserArguments(o, v);
}
static HRESULT GetLanguage(ICoreWebView2EnvironmentOptions *o, LPWSTR *v) {
  return o->lpVtbl->get_Language(o, v);
}

/* Whether the calling thread shows any window yet: the program may start
   the engine before its window is on screen. */
static BOOL CALLBACK FindShown(HWND window, LPARAM found) {
  if (IsWindowVisible(window)) {
    *(BOOL *)found = TRUE;
    return FALSE;
  }
  return TRUE;
}
static BOOL ThreadShowsWindow(void) {
  BOOL found = FALSE;
  EnumThreadWindows(GetCurrentThreadId(), FindShown, (LPARAM)&found);
  return found;
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions *options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) {
  Line l;
  Begin(&l, "createEnvironment");
  Str(&l, "browserFolder", browserFolder);
  Str(&l, "userDataFolder", userDataFolder);
  if (options) {
    LogOption(&l, "targetCompatibleBrowserVersion", GetTarget, options);
    LogOption(&l, "additionalBrowserArguments", GetArguments, options);
    LogOption(&l, "language", GetLanguage, options);
    BOOL sso = TRUE;
    if (SUCCEEDED(options->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &sso)))
      Bool(&l, "allowSingleSignOnUsingOSPrimaryAccount", sso);
  } else {
    Key(&l, "options");
    AppendText(&l.b, "null");
  }
  DWORD threadId = GetCurrentThreadId();
  Num(&l, "thread", threadId);
  Bool(&l, "windowShown", ThreadShowsWindow());
  End(&l);
  if (!handler) return E_POINTER;
  if (!EnsureQueue()) return HRESULT_FROM_WIN32(GetLastError());
  /* As the runtime does: the user-data folder is made when it is missing. */
  if (userDataFolder && *userDataFolder) CreateDirectoryW(userDataFolder, NULL);
  LoadProfile(userDataFolder);
  static int asked;
  const wchar_t *never = _wgetenv(L"WV2STANDIN_ENVIRONMENT_NEVER");
  if (never && _wtoi(never) == ++asked) {
    Note("environmentNever");
    return S_OK;
  }
  EnvironmentJob *job = malloc(sizeof *job);
  UnkAddRef(handler);
  job->handler = handler;
  Post(RunEnvironmentJob, job);
  return S_OK;
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) {
  return CreateCoreWebView2EnvironmentWithOptions(NULL, NULL, NULL, handler);
}

/* ------------------------------------------------ the program's jobs */

/* The program's calls that bound its render processes, recorded on their
 * way to kernel32: Wine answers a job's limits with zeros and does not
 * enforce them, so the record is where a test sees them. */
typedef BOOL(WINAPI *SetJobInformationFn)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
typedef BOOL(WINAPI *AssignToJobFn)(HANDLE, HANDLE);
static SetJobInformationFn realSetJobInformation;
static AssignToJobFn realAssignToJob;

static BOOL WINAPI RecordSetJobInformation(HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID info, DWORD size) {
  Line l;
  Begin(&l, "jobLimit");
  Num(&l, "class", kind);
  if (kind == JobObjectExtendedLimitInformation && info && size >= sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
    const JOBOBJECT_EXTENDED_LIMIT_INFORMATION *limits = info;
    Num(&l, "flags", limits->BasicLimitInformation.LimitFlags);
    Num(&l, "processMemoryLimit", (double)limits->ProcessMemoryLimit);
    Num(&l, "jobMemoryLimit", (double)limits->JobMemoryLimit);
  }
  End(&l);
  return realSetJobInformation(job, kind, info, size);
}

/* A process in a job joins another only where neither sets UI limits
 * (Microsoft's "Nested jobs"); Wine takes it all the same, so the
 * render process in a sandbox job with UI limits is refused here. */
static BOOL WINAPI RecordAssignToJob(HANDLE job, HANDLE process) {
  const DWORD pid = GetProcessId(process);
  const BOOL refused = renderer.hProcess && pid == renderer.dwProcessId && rendererUiLimits;
  BOOL assigned = FALSE;
  if (refused) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    assigned = realAssignToJob(job, process);
  }
  const DWORD error = GetLastError();
  if (assigned && renderer.hProcess && pid == renderer.dwProcessId && rendererBounded) SetEvent(rendererBounded);
  Line l;
  Begin(&l, "jobAssigned");
  Num(&l, "pid", pid);
  Bool(&l, "ok", assigned);
  Bool(&l, "refused", refused);
  End(&l);
  SetLastError(error);
  return assigned;
}

/* Points the program's import of `name` at `to`; `*from` gets the import. */
static void Redirect(const char *name, void *to, void **from) {
  BYTE *base = (BYTE *)GetModuleHandleW(NULL);
  IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return;
  for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + imports.VirtualAddress); d->Name; ++d) {
    if (!d->OriginalFirstThunk) continue;
    IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME *byName = (IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
      if (strcmp((const char *)byName->Name, name) != 0) continue;
      DWORD protection;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) return;
      *from = (void *)slots->u1.Function;
      slots->u1.Function = (ULONG_PTR)to;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
    }
  }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    module = instance;
    DisableThreadLibraryCalls(instance);
    InitTables();
    if (!_wgetenv(L"WV2STANDIN_RENDERER")) {
      Note("loaded");
      Redirect("SetInformationJobObject", (void *)RecordSetJobInformation, (void **)&realSetJobInformation);
      Redirect("AssignProcessToJobObject", (void *)RecordAssignToJob, (void **)&realAssignToJob);
    }
  }
  return TRUE;
}

#include "chromium.c"
