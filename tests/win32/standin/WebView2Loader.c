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
 *                        address but about:blank) has loaded:
 *                          message TEXT       the page posts TEXT
 *                          newwindow URI      a user's click opens a window
 *                          popup URI          the page opens one by itself
 *                          navigate URI       a user's click navigates away
 *                          crash              the render process exits
 *                          key VK             a key press (decimal code)
 *                          wait MS            a pause
 *                          mark TEXT          a line in the record
 *                          hold PATH          goes on once the file PATH exists
 *                          permission KIND URI [user]
 *                                             the page asks (KIND: microphone,
 *                                             camera, geolocation, ... or the
 *                                             SDK's number)
 *                          download URI       a download starts
 *   WV2STANDIN_FAIL      "environment": creation fails in its completion;
 *                        "controller": the controller's creation fails.
 */
#define COBJMACROS
#include <windows.h>
#include <objidl.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#include "WebView2.h"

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
} Obj;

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
  EV_COUNT
};
static const char *const eventNames[EV_COUNT] = {
    "NavigationStarting", "NavigationCompleted", "NewWindowRequested",  "PermissionRequested",
    "ProcessFailed",      "WebResourceRequested", "WebMessageReceived", "DownloadStarting",
    "ContextMenuRequested", "AcceleratorKeyPressed"};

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
enum { WAIT_TIMER = 1, HOLD_TIMER = 2 };
static wchar_t holdPath[MAX_PATH * 2];
#define WM_TASK (WM_APP + 1)

static void Post(void (*run)(void *), void *context) {
  Task *t = malloc(sizeof *t);
  t->run = run;
  t->context = context;
  if (!PostMessageW(queueWindow, WM_TASK, 0, (LPARAM)t)) free(t);
}

static void ScenarioNext(void);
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

struct WebView {
  Obj o;
  Controller *controller; /* not owned */
  wchar_t *source;
  wchar_t *filters[16];
  int filterCount;
  void *settings;
  UINT64 navigationId;
};

struct Controller {
  Obj o;
  WebView *webView;
  HWND parent, view;
  RECT bounds;
  BOOL visible;
  double zoom;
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
  S_COUNT
};
static const char *const settingNames[S_COUNT] = {
    "IsScriptEnabled",       "IsWebMessageEnabled",     "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",      "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled",    "IsBuiltInErrorPageEnabled"};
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

static void *settingsVtbl[SLOTS(ICoreWebView2SettingsVtbl)];
static const IID *const settingsIids[] = {&IID_ICoreWebView2Settings, NULL};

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

static const IID *const navStartingIids[] = {&IID_ICoreWebView2NavigationStartingEventArgs, NULL};
static const IID *const navCompletedIids[] = {&IID_ICoreWebView2NavigationCompletedEventArgs, NULL};
static const IID *const newWindowIids[] = {&IID_ICoreWebView2NewWindowRequestedEventArgs, NULL};
static const IID *const processFailedIids[] = {&IID_ICoreWebView2ProcessFailedEventArgs, NULL};
static const IID *const messageIids[] = {&IID_ICoreWebView2WebMessageReceivedEventArgs, NULL};
static const IID *const acceleratorIids[] = {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs, NULL};
static const IID *const resourceIids[] = {&IID_ICoreWebView2WebResourceRequestedEventArgs, NULL};
static const IID *const requestIids[] = {&IID_ICoreWebView2WebResourceRequest, NULL};
static const IID *const responseIids[] = {&IID_ICoreWebView2WebResourceResponse, NULL};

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

static int scenarioState; /* 0 not started, 1 playing, 2 done */
static void ScenarioStart(void);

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

typedef struct {
  wchar_t *uri;
  BOOL userInitiated;
} Navigation;

/* NavigationStarting, then the page's own request (answered by the program
 * where a filter matches), then NavigationCompleted. */
static void RunNavigation(void *context) {
  Navigation *n = context;
  WebView *w = theWebView;
  if (!w) goto done;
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
  Bool(&l, "userInitiated", n->userInitiated);
  Bool(&l, "cancel", cancelled);
  End(&l);
  ObjRelease(&start->o);

  if (!cancelled) {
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
    free(w->source);
    w->source = Dup(n->uri);
  }

  Args *end = NewArgs(navCompletedVtbl, navCompletedIids, n->uri);
  end->navigationId = id;
  end->success = !cancelled;
  end->status = cancelled ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
                          : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  Raise(EV_NAV_COMPLETED, w, end);
  ObjRelease(&end->o);
  Begin(&l, "navigationCompleted");
  Str(&l, "uri", n->uri);
  Bool(&l, "success", !cancelled);
  End(&l);

  if (!cancelled && scenarioState == 0 && wcscmp(n->uri, L"about:blank") != 0) ScenarioStart();
done:
  free(n->uri);
  free(n);
}

static void StartNavigation(const wchar_t *uri, BOOL userInitiated) {
  Navigation *n = malloc(sizeof *n);
  n->uri = Dup(uri);
  n->userInitiated = userInitiated;
  Post(RunNavigation, n);
}

/* ---------------------------------------------------------------- web view */

static void WebViewDestroy(Obj *o) {
  WebView *w = (WebView *)o;
  free(w->source);
  for (int i = 0; i < w->filterCount; ++i) free(w->filters[i]);
  UnkRelease(w->settings);
  if (theWebView == w) theWebView = NULL;
}

static HRESULT STDMETHODCALLTYPE WvGetSettings(WebView *w, void **out) {
  UnkAddRef(w->settings);
  *out = w->settings;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvGetSource(WebView *w, LPWSTR *out) {
  *out = CoString(w->source ? w->source : L"");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvNavigate(WebView *w, LPCWSTR uri) {
  (void)w;
  Line l;
  Begin(&l, "navigate");
  Str(&l, "uri", uri);
  End(&l);
  if (!uri) return E_INVALIDARG;
  StartNavigation(uri, FALSE);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvReload(WebView *w) {
  Note("reload");
  if (w->source) StartNavigation(w->source, FALSE);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE WvStop(WebView *w) {
  (void)w;
  Note("stop");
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
  void *handler;
} ScriptDone;
static void RunScriptDone(void *context) {
  ScriptDone *d = context;
  Complete(d->handler, S_OK, (void *)L"1");
  UnkRelease(d->handler);
  free(d);
}
static HRESULT STDMETHODCALLTYPE WvAddScript(WebView *w, LPCWSTR script, void *handler) {
  (void)w;
  Line l;
  Begin(&l, "script");
  Str(&l, "source", script);
  End(&l);
  if (handler) {
    ScriptDone *d = malloc(sizeof *d);
    UnkAddRef(handler);
    d->handler = handler;
    Post(RunScriptDone, d);
  }
  return S_OK;
}

#define EVENT(Name, EV)                                                                          \
  static HRESULT STDMETHODCALLTYPE WvAdd##Name(void *self, void *h, EventRegistrationToken *t) { \
    (void)self;                                                                                  \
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
EVENT(WebMessageReceived, EV_MESSAGE)
EVENT(DownloadStarting, EV_DOWNLOAD)
EVENT(ContextMenuRequested, EV_CONTEXT_MENU)
EVENT(AcceleratorKeyPressed, EV_ACCELERATOR)

static void *webViewVtbl[SLOTS(ICoreWebView2_22Vtbl)];
/* One table for ICoreWebView2 up to _22: each extends the one before. */
static const IID *const webViewIids[] = {
    &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
    &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
    &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
    &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
    &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
    &IID_ICoreWebView2_21, &IID_ICoreWebView2_22, NULL};

/* -------------------------------------------------------------- controller */

static LRESULT CALLBACK ViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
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
static HRESULT STDMETHODCALLTYPE CtPutZoom(Controller *c, double v) {
  c->zoom = v;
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
    c->zoom = 1.0;
    WebView *w = NewObj(sizeof(WebView), webViewVtbl, webViewIids, WebViewDestroy);
    w->controller = c;
    Settings *s = NewObj(sizeof(Settings), settingsVtbl, settingsIids, NULL);
    for (int i = 0; i < S_COUNT; ++i) s->values[i] = TRUE;
    w->settings = s;
    c->webView = w;
    theWebView = w;
    c->view = CreateWindowExW(0, L"WebView2StandInView", L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                              job->parent, NULL, module, NULL);
    Note("controllerCreated");
    Complete(job->handler, S_OK, c);
    ObjRelease(&c->o);
  }
  UnkRelease(job->handler);
  free(job);
}

static HRESULT STDMETHODCALLTYPE EnvCreateController(Environment *e, HWND parent, void *handler) {
  (void)e;
  Line l;
  Begin(&l, "createController");
  Bool(&l, "parentIsWindow", IsWindow(parent));
  End(&l);
  if (!handler) return E_POINTER;
  ControllerJob *job = malloc(sizeof *job);
  UnkAddRef(handler);
  job->handler = handler;
  job->parent = parent;
  Post(RunControllerJob, job);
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

static void *environmentVtbl[SLOTS(ICoreWebView2EnvironmentVtbl)];
static const IID *const environmentIids[] = {&IID_ICoreWebView2Environment, NULL};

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
  Line l;
  Begin(&l, "permissionCompleted");
  Num(&l, "id", d->request->id);
  Key(&l, "state");
  AppendText(&l.b, "\"");
  AppendText(&l.b, StateName(d->request->state));
  AppendText(&l.b, "\"");
  Num(&l, "completions", d->completions);
  End(&l);
  return d->completions == 1 ? S_OK : E_UNEXPECTED;
}

static void *permissionVtbl[SLOTS(ICoreWebView2PermissionRequestedEventArgsVtbl)];
static void *deferralVtbl[SLOTS(ICoreWebView2DeferralVtbl)];
static const IID *const permissionIids[] = {&IID_ICoreWebView2PermissionRequestedEventArgs, NULL};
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
               {L"clipboard", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}};
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i)
    if (wcscmp(kinds[i].name, name) == 0) return kinds[i].kind;
  return (COREWEBVIEW2_PERMISSION_KIND)_wtoi(name);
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
  Raise(EV_PERMISSION, w, p);
  Line l;
  Begin(&l, "permission");
  Num(&l, "id", p->id);
  Num(&l, "kind", p->kind);
  Str(&l, "uri", p->uri);
  Bool(&l, "userInitiated", p->userInitiated);
  Bool(&l, "deferred", p->deferred);
  Key(&l, "state");
  AppendText(&l.b, "\"");
  AppendText(&l.b, StateName(p->state));
  AppendText(&l.b, "\"");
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

/* ---------------------------------------------------------------- scenario */

static wchar_t *scenario; /* remaining steps, one a line */
static wchar_t *scenarioCursor;

static void ScenarioStart(void) {
  scenarioState = 1;
  const wchar_t *text = _wgetenv(L"WV2STANDIN_SCENARIO");
  scenario = Dup(text ? text : L"");
  scenarioCursor = scenario;
  Note("scenarioStarted");
  Post(ScenarioStep, NULL);
}

static void RaiseArgs(int ev, void *sender, Args *a) {
  Raise(ev, sender, a);
}

static void ScenarioNext(void) {
  if (scenarioState != 1) return;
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
    if (!w) break;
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
    } else if (wcscmp(line, L"newwindow") == 0 || wcscmp(line, L"popup") == 0) {
      Args *a = NewArgs(newWindowVtbl, newWindowIids, arg);
      a->userInitiated = wcscmp(line, L"newwindow") == 0;
      RaiseArgs(EV_NEW_WINDOW, w, a);
      Begin(&l, "newWindow");
      Str(&l, "uri", arg);
      Bool(&l, "userInitiated", a->userInitiated);
      Bool(&l, "handled", a->flag);
      End(&l);
      ObjRelease(&a->o);
    } else if (wcscmp(line, L"navigate") == 0) {
      Navigation *n = malloc(sizeof *n);
      n->uri = Dup(arg);
      n->userInitiated = TRUE;
      RunNavigation(n);
    } else if (wcscmp(line, L"crash") == 0) {
      Args *a = NewArgs(processFailedVtbl, processFailedIids, NULL);
      a->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
      Note("processFailed");
      RaiseArgs(EV_PROCESS_FAILED, w, a);
      ObjRelease(&a->o);
    } else if (wcscmp(line, L"key") == 0) {
      Args *a = NewArgs(acceleratorVtbl, acceleratorIids, NULL);
      a->key = (UINT)_wtoi(arg);
      RaiseArgs(EV_ACCELERATOR, w->controller, a);
      Begin(&l, "acceleratorKey");
      Num(&l, "key", a->key);
      Bool(&l, "handled", a->flag);
      End(&l);
      ObjRelease(&a->o);
    } else if (wcscmp(line, L"permission") == 0) {
      RequestPermission(w, arg);
    } else if (wcscmp(line, L"download") == 0) {
      StartDownload(w, arg);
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

  InitTable(webViewVtbl, SLOTS(webViewVtbl));
#define W(name, fn) SET(webViewVtbl, ICoreWebView2_22Vtbl, name, fn)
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
#undef C
#undef E

  InitTable(environmentVtbl, SLOTS(environmentVtbl));
  SET(environmentVtbl, ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller, EnvCreateController);
  SET(environmentVtbl, ICoreWebView2EnvironmentVtbl, CreateWebResourceResponse, EnvCreateResponse);

  InitTable(permissionVtbl, SLOTS(permissionVtbl));
#define P(name, fn) SET(permissionVtbl, ICoreWebView2PermissionRequestedEventArgsVtbl, name, fn)
  P(get_Uri, PermGetUri);
  P(get_PermissionKind, PermGetKind);
  P(get_IsUserInitiated, PermGetUserInitiated);
  P(get_State, PermGetState);
  P(put_State, PermPutState);
  P(GetDeferral, PermGetDeferral);
#undef P
  InitTable(deferralVtbl, SLOTS(deferralVtbl));
  SET(deferralVtbl, ICoreWebView2DeferralVtbl, Complete, DeferralComplete);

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
  End(&l);
  if (!handler) return E_POINTER;
  if (!EnsureQueue()) return HRESULT_FROM_WIN32(GetLastError());
  /* As the runtime does: the user-data folder is made when it is missing. */
  if (userDataFolder && *userDataFolder) CreateDirectoryW(userDataFolder, NULL);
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

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    module = instance;
    DisableThreadLibraryCalls(instance);
    InitTables();
    Note("loaded");
  }
  return TRUE;
}
