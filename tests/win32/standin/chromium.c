/* The stand-in loader's Chromium mode (see chromium.h): what the program asks
 * of the web view goes to the bridge, one JSON object a line over a TCP
 * socket on loopback, and what the engine does comes back the same way and
 * is raised as the runtime's events, in messages of the stand-in's loop.
 * Included at the end of WebView2Loader.c: it uses the stand-in's objects,
 * arguments and record as they are. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <olectl.h>

static SOCKET bridge = INVALID_SOCKET;
/* Set only by BridgeConnect, and once it is nonzero the connection is never tried again, so a
   failed connect stays failed for the rest of the run. */
static int bridgeState; /* 0 not tried, 1 connected, 2 failed */

/* Chromium mode is on whenever the variable is set and not empty; BridgeConnect reads the same
   value again as the HOST:PORT to dial. */
static BOOL ChromiumActive(void) {
  const wchar_t *v = _wgetenv(L"NOLVA_STANDIN_BRIDGE");
  return v && *v;
}

/* ------------------------------------------------------------ JSON, small */

/* The bridge sends flat objects: strings, numbers, booleans, null. */
static const char *JsonSkipString(const char *p) {
  /* p starts on the opening quote; a backslash steps over the character after it, so an escaped
     quote does not end the string. */
  for (++p; *p && *p != '"'; ++p)
    if (*p == '\\' && p[1]) ++p;
  /* Returns the position just past the closing quote, or the terminating NUL if the string never
     closes. */
  return *p ? p + 1 : p;
}
/* Returns where the value at p ends: just past a string, or at the comma or closer that follows
   the value at depth zero, so JsonFind can resume at the next key. */
static const char *JsonSkipValue(const char *p) {
  while (*p == ' ') ++p;
  if (*p == '"') return JsonSkipString(p);
  /* Counts brackets opened inside the value, so commas and closers nested in arrays or objects do
     not end it. */
  int depth = 0;
  for (; *p; ++p) {
    if (*p == '"') {
      /* One before the string's end, because the loop's ++p then lands just past it. */
      p = JsonSkipString(p) - 1;
      continue;
    }
    if (*p == '{' || *p == '[') ++depth;
    else if (*p == '}' || *p == ']') {
      /* A closer with no open bracket of the value's own belongs to the enclosing object and ends
         the value. */
      if (depth-- == 0) return p;
    } else if (*p == ',' && depth == 0) return p;
  }
  return p;
}
/* The value of top-level `key`, or NULL. */
static const char *JsonFind(const char *line, const char *key) {
  /* Keys are looked for only after the first brace and only at the top level, since each value,
     nested or not, is skipped whole. */
  const char *p = strchr(line, '{');
  if (!p) return NULL;
  ++p;
  size_t n = strlen(key);
  for (;;) {
    while (*p == ' ' || *p == ',') ++p;
    /* Anything but a quote here, such as the closing brace or the end of the text, means the key
       is absent. */
    if (*p != '"') return NULL;
    const char *name = p + 1;
    const char *after = JsonSkipString(p);
    /* The name runs from after its opening quote to before its closing one; for the name "id" and
       key "id" that span is 2, equal to n, and the bytes compare equal. */
    BOOL match = (size_t)(after - 1 - name) == n && strncmp(name, key, n) == 0;
    p = after;
    while (*p == ' ' || *p == ':') ++p;
    /* Points at the value's first character, e.g. the 7 in {"id":7}. */
    if (match) return p;
    p = JsonSkipValue(p);
  }
}
/* Encodes one code point as 1 to 4 UTF-8 bytes; e.g. U+00E9 is at least 0x80 and below 0x800,
   giving 0xC0|3 = C3 and 0x80|0x29 = A9. */
static void PutUtf8(Buffer *b, unsigned cp) {
  char s[4];
  size_t n;
  if (cp < 0x80) s[0] = (char)cp, n = 1;
  else if (cp < 0x800) s[0] = (char)(0xC0 | cp >> 6), s[1] = (char)(0x80 | (cp & 63)), n = 2;
  else if (cp < 0x10000)
    s[0] = (char)(0xE0 | cp >> 12), s[1] = (char)(0x80 | (cp >> 6 & 63)), s[2] = (char)(0x80 | (cp & 63)), n = 3;
  else
    s[0] = (char)(0xF0 | cp >> 18), s[1] = (char)(0x80 | (cp >> 12 & 63)), s[2] = (char)(0x80 | (cp >> 6 & 63)),
    s[3] = (char)(0x80 | (cp & 63)), n = 4;
  Append(b, s, n);
}
/* A JSON string at `p`, decoded to UTF-8 (owned), or NULL. */
static char *JsonDecode(const char *p) {
  if (!p || *p != '"') return NULL;
  Buffer b = {0};
  /* The empty append comes before any character, so a string with no characters still ends with a
     buffer to return. */
  Append(&b, "", 0);
  for (++p; *p && *p != '"'; ++p) {
    if (*p != '\\') {
      Append(&b, p, 1);
      continue;
    }
    ++p;
    switch (*p) {
      case 'n': Append(&b, "\n", 1); break;
      case 't': Append(&b, "\t", 1); break;
      case 'r': Append(&b, "\r", 1); break;
      case 'b': Append(&b, "\b", 1); break;
      case 'f': Append(&b, "\f", 1); break;
      case 'u': {
        unsigned cp = (unsigned)strtoul((char[5]){p[1], p[2], p[3], p[4], 0}, NULL, 16);
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && p[1] == '\\' && p[2] == 'u') {
          unsigned lo = (unsigned)strtoul((char[5]){p[3], p[4], p[5], p[6], 0}, NULL, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          p += 6;
        }
        PutUtf8(&b, cp);
        break;
      }
      default: Append(&b, p, 1);
    }
  }
  /* Owned by the caller, who frees it. */
  return b.data;
}
/* Converts UTF-8 to a malloc'd wide string; the -1 length makes n count the terminator. Only NULL
   input gives NULL, and text that fails to convert gives an empty string. */
static wchar_t *Wide(const char *utf8) {
  if (!utf8) return NULL;
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
  wchar_t *w = malloc((n > 0 ? n : 1) * sizeof(wchar_t));
  if (n <= 0 || !MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, n)) w[0] = 0;
  return w;
}
/* A missing key or a value that is not a string gives NULL, because JsonDecode and Wide both pass
   NULL through. */
static wchar_t *JsonWide(const char *line, const char *key) {
  char *s = JsonDecode(JsonFind(line, key));
  wchar_t *w = Wide(s);
  free(s);
  return w;
}
/* A missing key reads as 0, so an event without an id carries navigation id 0. */
static double JsonNumber(const char *line, const char *key) {
  const char *p = JsonFind(line, key);
  return p ? strtod(p, NULL) : 0;
}
/* Only a literal true counts; an absent key, false, or the string "true" (which starts with a
   quote) all read as FALSE. */
static BOOL JsonTrue(const char *line, const char *key) {
  const char *p = JsonFind(line, key);
  return p && strncmp(p, "true", 4) == 0;
}

/* --------------------------------------------------------------- the link */

static void BridgeSend(Line *l) {
  /* Closes the object Op opened and ends the line, since the bridge takes one object per newline.
     Send repeats for partial writes, and an error drops the rest; the buffer is freed either way. */
  AppendText(&l->b, "}\n");
  if (bridge != INVALID_SOCKET) {
    const char *p = l->b.data;
    size_t left = l->b.length;
    while (left > 0) {
      int n = send(bridge, p, (int)left, 0);
      if (n <= 0) break;
      p += n;
      left -= (size_t)n;
    }
  }
  free(l->b.data);
}
/* Starts a line with its op field; callers add fields and then BridgeSend closes, sends and frees
   it. */
static void Op(Line *l, const char *op) {
  memset(l, 0, sizeof *l);
  AppendText(&l->b, "{\"op\":");
  AppendUtf8Json(&l->b, op, strlen(op));
}

static void ChromiumEvent(void *context);

static DWORD WINAPI BridgeReader(void *unused) {
  (void)unused;
  Buffer pending = {0};
  char chunk[65536];
  for (;;) {
    int n = recv(bridge, chunk, sizeof chunk, 0);
    /* The socket's close or an error ends the thread, and with it every event from the engine. */
    if (n <= 0) break;
    Append(&pending, chunk, (size_t)n);
    char *start = pending.data, *nl;
    while ((nl = memchr(start, '\n', pending.length - (size_t)(start - pending.data)))) {
      *nl = 0;
      Post(ChromiumEvent, _strdup(start));
      start = nl + 1;
    }
    /* The unfinished tail moves to the buffer's front, so the next recv appends to it. */
    size_t rest = pending.length - (size_t)(start - pending.data);
    memmove(pending.data, start, rest);
    pending.length = rest;
  }
  free(pending.data);
  return 0;
}

/* Connects at most once; every attempt is recorded as a "bridge" line with the address and whether
   it connected. */
static BOOL BridgeConnect(void) {
  if (bridgeState) return bridgeState == 1;
  bridgeState = 2;
  char *address = Utf8(_wgetenv(L"NOLVA_STANDIN_BRIDGE"));
  char *colon = strrchr(address, ':');
  Line l;
  Begin(&l, "bridge");
  Key(&l, "address");
  AppendUtf8Json(&l.b, address, strlen(address));
  WSADATA wsa;
  if (colon && WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
    *colon = 0;
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)atoi(colon + 1));
    /* inet_pton takes IPv4 dotted text only; when it fails, sin_addr keeps the zero it was
       initialised with. */
    inet_pton(AF_INET, address, &to.sin_addr);
    bridge = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (bridge != INVALID_SOCKET && connect(bridge, (struct sockaddr *)&to, sizeof to) == 0) {
      BOOL on = TRUE;
      /* Nagle's delay is turned off so each small line goes out at once. */
      setsockopt(bridge, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
      HANDLE reader = CreateThread(NULL, 0, BridgeReader, NULL, 0, NULL);
      /* The state becomes connected only once the reader thread exists; its handle is closed
         because the thread is never waited on. */
      if (reader) {
        CloseHandle(reader);
        bridgeState = 1;
      }
    }
  }
  Bool(&l, "connected", bridgeState == 1);
  End(&l);
  free(address);
  return bridgeState == 1;
}

/* ------------------------------------------------------ the program's calls */

static BOOL ChromiumNavigate(struct WebView *w, LPCWSTR uri) {
  (void)w;
  /* FALSE sends the caller down its scripted path, as every hook here does outside Chromium mode. */
  if (!ChromiumActive()) return FALSE;
  Line l;
  Op(&l, "navigate");
  Str(&l, "uri", uri);
  BridgeSend(&l);
  return TRUE;
}

static BOOL ChromiumReload(struct WebView *w) {
  (void)w;
  if (!ChromiumActive()) return FALSE;
  /* The page's render process is there only once the program asked for
   * it, to end it; the runtime's reload after that end loads in a new one.
   * Its end, which Wine completes a moment after TerminateProcess returns,
   * goes to Chromium first. */
  if (renderer.hProcess && WaitForSingleObject(renderer.hProcess, 5000) == WAIT_OBJECT_0) RendererWatch();
  Line l;
  Op(&l, "reload");
  BridgeSend(&l);
  return TRUE;
}

static BOOL ChromiumStop(void) {
  if (!ChromiumActive()) return FALSE;
  Line l;
  Op(&l, "stop");
  BridgeSend(&l);
  return TRUE;
}

#define MAX_SCRIPTS 32
/* A slot's index is the key sent to the bridge; the slot holds the ScriptDone until scriptAdded
   with that key returns and clears it, so at most 32 additions can be pending. */
static ScriptDone *scriptsAdding[MAX_SCRIPTS];

static BOOL ChromiumAddScript(void *done, LPCWSTR script) {
  if (!ChromiumActive()) return FALSE;
  int key = 0;
  while (key < MAX_SCRIPTS && scriptsAdding[key]) ++key;
  /* With every slot busy the hook answers FALSE, as in scripted mode. */
  if (key == MAX_SCRIPTS) return FALSE;
  scriptsAdding[key] = done;
  Line l;
  Op(&l, "script");
  Num(&l, "key", key);
  Str(&l, "source", script);
  BridgeSend(&l);
  return TRUE;
}

/* The page's size is the view's client area in pixels, sent when the controller is created and on
   each WM_SIZE. */
static void SendBounds(HWND view) {
  RECT r;
  GetClientRect(view, &r);
  Line l;
  Op(&l, "bounds");
  Num(&l, "width", r.right - r.left);
  Num(&l, "height", r.bottom - r.top);
  BridgeSend(&l);
}

static BOOL ChromiumRendererEnded(void) {
  /* Needs a live connection as well as the mode; if the bridge never connected, the caller handles
     the renderer's end itself. */
  if (!ChromiumActive() || bridgeState != 1) return FALSE;
  Line l;
  Op(&l, "endRenderer");
  BridgeSend(&l);
  return TRUE;
}

static void ChromiumControllerCreated(struct Controller *c) {
  /* The first created controller makes the connection; later ones find it cached by BridgeConnect. */
  if (!ChromiumActive() || !BridgeConnect()) return;
  if (c->view) SendBounds(c->view);
}

/* ----------------------------------------------- the page's pixels, input */

static IPicture *frame;

/* base64 points just past the opening quote of the jpeg value and runs to the line's end; decoding
   stops at the closing quote. */
static void ShowFrame(const char *base64) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t n = strlen(base64);
  /* Every four characters give at most three bytes; the extra three cover a tail. */
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, n / 4 * 3 + 3);
  if (!memory) return;
  unsigned char *out = GlobalLock(memory);
  size_t size = 0;
  unsigned v = 0;
  int bits = 0;
  for (size_t i = 0; i < n && base64[i] != '"'; ++i) {
    const char *at = strchr(abc, base64[i]);
    /* Characters outside the alphabet, such as the padding '=', are skipped. */
    if (!at || !base64[i]) continue;
    /* Each character adds 6 bits, and whenever 8 are held the top 8 become a byte; "TWFu" gives 24
       bits and the bytes "Man". */
    v = v << 6 | (unsigned)(at - abc);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[size++] = (unsigned char)(v >> bits);
    }
  }
  GlobalUnlock(memory);
  IStream *stream = NULL;
  /* With TRUE the stream takes the memory over and frees it with its last reference; the memory is
     freed here only when no stream was made. */
  if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
    GlobalFree(memory);
    return;
  }
  IPicture *picture = NULL;
  /* size is the decoded byte count rather than the allocation, so only the image bytes are read. */
  HRESULT loaded = OleLoadPicture(stream, (LONG)size, FALSE, &IID_IPicture, (void **)&picture);
  static int told;
  /* Records the first frame and every failure, not each later success. */
  if (told++ < 1 || FAILED(loaded)) {
    Line l;
    Begin(&l, "frame");
    Num(&l, "bytes", (double)size);
    Num(&l, "result", (double)loaded);
    End(&l);
  }
  /* The new picture replaces the held one, which is released; invalidating without erasing makes
     WM_PAINT draw it. */
  if (SUCCEEDED(loaded) && picture) {
    if (frame) frame->lpVtbl->Release(frame);
    frame = picture;
    if (theWebView && theWebView->controller && theWebView->controller->view)
      InvalidateRect(theWebView->controller->view, NULL, FALSE);
  }
  IStream_Release(stream);
}

/* x and y are client pixels of the view; clicks and deltaY are zero for moves. */
static void SendMouse(const char *type, int x, int y, const char *button, int clicks, int deltaY) {
  Line l;
  Op(&l, "mouse");
  Key(&l, "type");
  AppendUtf8Json(&l.b, type, strlen(type));
  Num(&l, "x", x);
  Num(&l, "y", y);
  Key(&l, "button");
  AppendUtf8Json(&l.b, button, strlen(button));
  Num(&l, "clickCount", clicks);
  Num(&l, "deltaY", deltaY);
  BridgeSend(&l);
}

static void SendKey(const char *type, UINT vk, const wchar_t *text) {
  Line l;
  Op(&l, "key");
  Key(&l, "type");
  AppendUtf8Json(&l.b, type, strlen(type));
  Num(&l, "vk", vk);
  if (text) Str(&l, "text", text);
  BridgeSend(&l);
}

/* TRUE means the message was handled here with *result set; FALSE leaves it to the caller. Nothing
   is taken over without a live connection. */
static BOOL ChromiumViewMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT *result) {
  if (!ChromiumActive() || bridgeState != 1) return FALSE;
  *result = 0;
  /* The signed casts keep negative coordinates, which a captured mouse outside the window's left
     or top edge gives. */
  int x = (short)LOWORD(lp), y = (short)HIWORD(lp);
  switch (msg) {
    case WM_SIZE:
      SendBounds(hwnd);
      /* FALSE after sending the new size, so the caller still handles WM_SIZE itself. */
      return FALSE;
    case WM_ERASEBKGND:
      /* Before the first frame, erasing and painting stay the caller's; afterwards erase is
         reported done without painting, so no background is drawn under the frame. */
      if (!frame) return FALSE;
      *result = 1;
      return TRUE;
    case WM_PAINT: {
      if (!frame) return FALSE;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      OLE_XSIZE_HIMETRIC w = 0;
      OLE_YSIZE_HIMETRIC h = 0;
      frame->lpVtbl->get_Width(frame, &w);
      frame->lpVtbl->get_Height(frame, &h);
      /* HIMETRIC rows run bottom up, so the source starts at y = h with height -h, drawing the
         picture upright and stretched to the client area. */
      frame->lpVtbl->Render(frame, dc, 0, 0, r.right, r.bottom, 0, h, w, -h, NULL);
      EndPaint(hwnd, &ps);
      return TRUE;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      SetFocus(hwnd);
      /* Capture keeps moves and the release coming to the view while the pointer is outside it. */
      SetCapture(hwnd);
      SendMouse("mousePressed", x, y, msg == WM_LBUTTONDOWN ? "left" : "right", 1, 0);
      return TRUE;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      /* Not ReleaseCapture: Wine's sends a mouse move of its own (to catch
       * up with moves it may have missed), an input event Windows does not
       * make, which would stand after the user's click as the system's last
       * input. */
      if (GetCapture() == hwnd) SetCapture(NULL);
      /* The release goes to the page whether or not the view held the capture. */
      SendMouse("mouseReleased", x, y, msg == WM_LBUTTONUP ? "left" : "right", 1, 0);
      return TRUE;
    case WM_MOUSEMOVE:
      SendMouse("mouseMoved", x, y, "none", 0, 0);
      return TRUE;
    case WM_MOUSEWHEEL: {
      /* Wheel messages carry screen coordinates, unlike the other mouse messages. */
      POINT p = {x, y};
      ScreenToClient(hwnd, &p);
      /* The delta is sent negated: one notch forward, 120, goes as deltaY -120. */
      SendMouse("mouseWheel", p.x, p.y, "none", 0, -(short)HIWORD(wp));
      return TRUE;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      /* The host's accelerator handler first, as the runtime asks it. */
      if (theWebView && theWebView->controller) {
        /* a->flag is the handler's Handled answer; when it is set the key does not reach the page. */
        Args *a = NewArgs(acceleratorVtbl, acceleratorIids, NULL);
        a->key = (UINT)wp;
        RaiseArgs(EV_ACCELERATOR, theWebView->controller, a);
        BOOL handled = a->flag;
        ObjRelease(&a->o);
        /* Recorded whether or not the key was handled. */
        Line l;
        Begin(&l, "acceleratorKey");
        Num(&l, "key", (double)wp);
        Bool(&l, "handled", handled);
        End(&l);
        if (handled) return TRUE;
      }
      SendKey("rawKeyDown", (UINT)wp, NULL);
      return TRUE;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP:
      SendKey("keyUp", (UINT)wp, NULL);
      return TRUE;
    case WM_CHAR: {
      /* wParam here is one UTF-16 unit, sent as one-character text. */
      wchar_t text[2] = {(wchar_t)wp, 0};
      /* Control characters below space are dropped except Enter; Backspace, 0x08, reaches the page
         only as its rawKeyDown. */
      if (wp >= 0x20 || wp == '\r') SendKey("char", (UINT)wp, text);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

/* --------------------------------------------------------- the engine's events */

static COREWEBVIEW2_WEB_ERROR_STATUS StatusNamed(const char *name) {
  static const struct {
    const char *name;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
  } names[] = {
      {"OPERATION_CANCELED", COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED},
      {"HOST_NAME_NOT_RESOLVED", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED},
      {"CANNOT_CONNECT", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
      {"CONNECTION_RESET", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET},
      {"CONNECTION_ABORTED", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED},
      {"TIMEOUT", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT},
      {"DISCONNECTED", COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED},
      {"CERTIFICATE_IS_INVALID", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID},
      {"ERROR_HTTP_INVALID_SERVER_RESPONSE", COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE},
  };
  /* A missing name or any name not in the table maps to UNEXPECTED_ERROR. */
  for (size_t i = 0; name && i < sizeof names / sizeof *names; ++i)
    if (strcmp(names[i].name, name) == 0) return names[i].status;
  return COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR;
}

/* Raises NavigationCompleted and records it; a success also starts the startup steps once, and any
   success on a page other than about:blank marks the page shown and starts the scenario if it has
   not started. */
static void RaiseCompleted(WebView *w, const wchar_t *uri, UINT64 id, BOOL success,
                           COREWEBVIEW2_WEB_ERROR_STATUS status) {
  Args *end = NewArgs(navCompletedVtbl, navCompletedIids, uri);
  end->navigationId = id;
  end->success = success;
  end->status = status;
  Raise(EV_NAV_COMPLETED, w, end);
  ObjRelease(&end->o);
  Line l;
  Begin(&l, "navigationCompleted");
  Str(&l, "uri", uri);
  Num(&l, "id", (double)id);
  Bool(&l, "success", success);
  Num(&l, "status", status);
  Bool(&l, "chromium", TRUE);
  End(&l);
  if (success && !startupPlayed) StartupStart();
  if (success && uri && wcscmp(uri, L"about:blank") != 0) {
    pageShown = TRUE;
    if (scenarioState == 0) ScenarioStart();
  }
}

/* A cancelled navigation's completion, carried to a later message of the loop. */
typedef struct {
  wchar_t *uri;
  UINT64 id;
} Cancelled;
/* Runs after the decide line has gone out, so the program sees NavigationCompleted with
   OPERATION_CANCELED only after its NavigationStarting handler has returned; skipped if no view
   remains. */
static void RunCancelled(void *context) {
  Cancelled *c = context;
  if (theWebView) RaiseCompleted(theWebView, c->uri, c->id, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  free(c->uri);
  free(c);
}

/* A main-frame navigation before its request is sent: the program may cancel
 * it, and answers it from memory where its filter matches. */
static void NavigationStartingFromEngine(WebView *w, const char *line) {
  /* rid names the engine's request and goes back in the decide line so the bridge can pair the
     answer with it. */
  wchar_t *uri = JsonWide(line, "uri");
  char *rid = JsonDecode(JsonFind(line, "rid"));
  UINT64 id = (UINT64)JsonNumber(line, "id");
  BOOL cancel = FALSE;
  Line verdict;
  Op(&verdict, "decide");
  Key(&verdict, "rid");
  /* Without a rid an empty string is sent in its place. */
  AppendUtf8Json(&verdict.b, rid ? rid : "", rid ? strlen(rid) : 0);
  /* With no view no events are raised, and the decide line carries only the rid and a FALSE
     cancel. */
  if (w) {
    Args *start = NewArgs(navStartingVtbl, navStartingIids, uri);
    start->userInitiated = JsonTrue(line, "user");
    start->navigationId = id;
    Raise(EV_NAV_STARTING, w, start);
    /* flag is the program's Cancel answer. */
    cancel = start->flag;
    Line l;
    Begin(&l, "navigationStarting");
    Str(&l, "uri", uri);
    Num(&l, "id", (double)id);
    Bool(&l, "userInitiated", start->userInitiated);
    Bool(&l, "redirected", JsonTrue(line, "redirected"));
    Bool(&l, "cancel", cancel);
    Bool(&l, "chromium", TRUE);
    End(&l);
    ObjRelease(&start->o);
    /* Filters are matched against the request's own URI when the engine sends one, else against
       the navigation's URI. */
    wchar_t *request = JsonFind(line, "request") ? JsonWide(line, "request") : Dup(uri);
    /* Only the first matching filter raises the event; the loop breaks after it whether or not a
       response was set. */
    for (int i = 0; !cancel && i < w->filterCount; ++i) {
      if (!Matches(w->filters[i], request)) continue;
      Args *res = NewArgs(resourceVtbl, resourceIids, request);
      Request *req = NewObj(sizeof(Request), requestVtbl, requestIids, RequestDestroy);
      req->uri = Dup(request);
      res->request = req;
      Raise(EV_RESOURCE, w, res);
      LogResponse(request, res->response);
      Response *r = res->response;
      /* A response set by the handler answers the request: its status, headers and body in base64
         join the decide line. */
      if (r) {
        Buffer bytes = {0};
        Append(&bytes, "", 0);
        if (r->content) {
          LARGE_INTEGER zero = {0};
          /* Read from the start and rewound afterwards, so a later reader of the stream also
             starts at the beginning. */
          IStream_Seek(r->content, zero, STREAM_SEEK_SET, NULL);
          char chunk[4096];
          ULONG n = 0;
          while (SUCCEEDED(IStream_Read(r->content, chunk, sizeof chunk, &n)) && n > 0) Append(&bytes, chunk, n);
          IStream_Seek(r->content, zero, STREAM_SEEK_SET, NULL);
        }
        Num(&verdict, "status", r->status);
        Str(&verdict, "headers", r->headers ? r->headers : L"");
        Base64(&verdict, "body", (const unsigned char *)bytes.data, bytes.length);
        free(bytes.data);
      }
      ObjRelease(&res->o);
      break;
    }
    free(request);
  }
  Bool(&verdict, "cancel", cancel);
  BridgeSend(&verdict);
  /* Posted rather than raised now, so the completion follows the decide line and this handler's
     end. */
  if (cancel && w) {
    Cancelled *c = malloc(sizeof *c);
    c->uri = Dup(uri);
    c->id = id;
    Post(RunCancelled, c);
  }
  free(rid);
  free(uri);
}

/* Stores uri as the view's source and raises SourceChanged, except for a new document at the same
   URI; a change within the document is raised even when the URI is unchanged. */
static void SetSource(WebView *w, const wchar_t *uri, BOOL newDocument) {
  BOOL changed = !w->source || wcscmp(w->source, uri) != 0;
  free(w->source);
  w->source = Dup(uri);
  if (!changed && newDocument) return;
  Args *a = NewArgs(sourceChangedVtbl, sourceChangedIids, uri);
  a->newDocument = newDocument;
  Raise(EV_SOURCE_CHANGED, w, a);
  ObjRelease(&a->o);
  Line l;
  Begin(&l, "sourceChanged");
  Str(&l, "uri", uri);
  Bool(&l, "newDocument", newDocument);
  End(&l);
}

/* Runs in the loop for each line BridgeReader posted, owns the line and frees it; ev selects the
   handling. */
static void ChromiumEvent(void *context) {
  char *line = context;
  char *ev = JsonDecode(JsonFind(line, "ev"));
  WebView *w = theWebView;
  /* A line without an ev is dropped. */
  if (!ev) goto done;
  if (strcmp(ev, "navStarting") == 0) {
    /* Handled even without a view, so the engine still gets its decide line. */
    NavigationStartingFromEngine(w, line);
  } else if (!w) {
    /* between a browser's exit and the program's new view */
  } else if (strcmp(ev, "commit") == 0) {
    wchar_t *uri = JsonWide(line, "uri");
    UINT64 id = (UINT64)JsonNumber(line, "id");
    /* SourceChanged is raised before ContentLoading. */
    SetSource(w, uri, TRUE);
    Args *a = NewArgs(contentLoadingVtbl, contentLoadingIids, uri);
    a->navigationId = id;
    Raise(EV_CONTENT_LOADING, w, a);
    ObjRelease(&a->o);
    Line l;
    Begin(&l, "contentLoading");
    Str(&l, "uri", uri);
    Num(&l, "id", (double)id);
    Num(&l, "scripts", w->scriptsReady);
    End(&l);
    free(uri);
  } else if (strcmp(ev, "within") == 0) {
    wchar_t *uri = JsonWide(line, "uri");
    SetSource(w, uri, FALSE);
    free(uri);
  } else if (strcmp(ev, "completed") == 0) {
    char *status = JsonDecode(JsonFind(line, "status"));
    BOOL success = JsonTrue(line, "success");
    /* The completed URI is the view's source as the last commit or within left it. */
    RaiseCompleted(w, w->source, (UINT64)JsonNumber(line, "id"), success,
                   success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : StatusNamed(status));
    free(status);
  } else if (strcmp(ev, "message") == 0) {
    char *json = JsonDecode(JsonFind(line, "json"));
    /* A string posted is the message's string; anything else its JSON. */
    char *text = json && json[0] == '"' ? JsonDecode(json) : NULL;
    wchar_t *message = Wide(text ? text : json ? json : "null");
    Args *a = NewArgs(messageVtbl, messageIids, message);
    RaiseArgs(EV_MESSAGE, w, a);
    ObjRelease(&a->o);
    Line l;
    Begin(&l, "message");
    Str(&l, "text", message);
    Bool(&l, "chromium", TRUE);
    End(&l);
    free(message);
    free(text);
    free(json);
  } else if (strcmp(ev, "newWindow") == 0) {
    wchar_t *uri = JsonWide(line, "uri");
    RequestWindow(w, uri, JsonTrue(line, "user"));
    free(uri);
  } else if (strcmp(ev, "response") == 0) {
    wchar_t *uri = JsonWide(line, "uri");
    ResponseReceived(w, uri);
    free(uri);
  } else if (strcmp(ev, "arrived") == 0) {
    wchar_t *uri = JsonWide(line, "uri");
    EndArrival(uri);
    free(uri);
  } else if (strcmp(ev, "failed") == 0) {
    char *kind = JsonDecode(JsonFind(line, "kind"));
    /* Only the kinds render, unresponsive and browser are acted on; any other kind is ignored. */
    if (kind && strcmp(kind, "render") == 0) ProcessFailed(w, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    if (kind && strcmp(kind, "unresponsive") == 0)
      ProcessFailed(w, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    if (kind && strcmp(kind, "browser") == 0) BrowserExit(w);
    free(kind);
  } else if (strcmp(ev, "scriptAdded") == 0) {
    int key = (int)JsonNumber(line, "key");
    /* Out-of-range or already cleared keys are ignored, so a repeated scriptAdded runs its
       ScriptDone only once. */
    if (key >= 0 && key < MAX_SCRIPTS && scriptsAdding[key]) {
      ScriptDone *d = scriptsAdding[key];
      scriptsAdding[key] = NULL;
      RunScriptDone(d);
    }
  } else if (strcmp(ev, "title") == 0) {
    /* The title is recorded and raises no event. */
    wchar_t *title = JsonWide(line, "title");
    Line l;
    Begin(&l, "title");
    Str(&l, "title", title);
    End(&l);
    free(title);
  } else if (strcmp(ev, "frame") == 0) {
    const char *data = JsonFind(line, "jpeg");
    /* Skips the opening quote; ShowFrame stops at the closing one. */
    if (data && *data == '"') ShowFrame(data + 1);
  }
done:
  free(ev);
  free(line);
}
