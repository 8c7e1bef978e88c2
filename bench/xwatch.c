/* X helpers for the bench, on $DISPLAY.
 *
 *   xwatch watch
 *     Prints "ready" once listening, then for every managed top-level window
 *     that gets mapped (the window manager maps its frame) one line
 *     "map <CLOCK_MONOTONIC ns> <client window> <_NET_WM_PID>", at the moment
 *     the X server reports it. Event driven: it costs nothing while waiting.
 *
 *   xwatch ping WINDOW COUNT INTERVAL_MS TIMEOUT_MS
 *     Sends WINDOW COUNT _NET_WM_PING requests, one every INTERVAL_MS, and
 *     prints each round trip in milliseconds ("timeout" when no answer came
 *     within TIMEOUT_MS). A client answers pings from its event loop, so
 *     this shows how fast the window reacts to the desktop. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Windows come and go while we look at them. */
static int ignore_errors(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  (void)e;
  return 0;
}

static long wm_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1) {
    pid = (long)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return pid;
}

/* The client inside a frame: the first window down the tree that carries a
 * _NET_WM_PID. */
static Window find_client(Display* dpy, Window w, Atom pid_atom, int depth, long* pid) {
  *pid = wm_pid(dpy, w, pid_atom);
  if (*pid >= 0) return w;
  if (depth == 0) return None;
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  Window found = None;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found == None; i++) {
      found = find_client(dpy, children[i], pid_atom, depth - 1, pid);
    }
    if (children) XFree(children);
  }
  return found;
}

static int watch(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  printf("ready\n");
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != MapNotify || ev.xmap.event != root || ev.xmap.override_redirect) continue;
    const long long at = now_ns();
    long pid = -1;
    Window client = find_client(dpy, ev.xmap.window, pid_atom, 3, &pid);
    printf("map %lld %lu %ld\n", at, (unsigned long)(client != None ? client : ev.xmap.window), pid);
  }
  return 0;
}

static int ping(Display* dpy, Window target, int count, int interval_ms, int timeout_ms) {
  Window root = DefaultRootWindow(dpy);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom net_ping = XInternAtom(dpy, "_NET_WM_PING", False);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  const int fd = ConnectionNumber(dpy);
  for (int i = 0; i < count; i++) {
    const long stamp = 0x4e000000L + i;  /* ours, told apart from the window manager's */
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)net_ping;
    ev.xclient.data.l[1] = stamp;
    ev.xclient.data.l[2] = (long)target;
    const long long sent = now_ns();
    XSendEvent(dpy, target, False, NoEventMask, &ev);
    XFlush(dpy);
    long long answered = -1;
    const long long deadline = sent + (long long)timeout_ms * 1000000LL;
    while (answered < 0) {
      while (XPending(dpy)) {
        XNextEvent(dpy, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
            (Atom)ev.xclient.data.l[0] == net_ping && ev.xclient.data.l[1] == stamp) {
          answered = now_ns();
        }
      }
      if (answered >= 0) break;
      const long long left = deadline - now_ns();
      if (left <= 0) break;
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, (int)(left / 1000000LL) + 1);
    }
    if (answered >= 0) {
      printf("%.3f\n", (answered - sent) / 1e6);
    } else {
      printf("timeout\n");
    }
    fflush(stdout);
    if (i + 1 < count) {
      struct timespec pause = {interval_ms / 1000, (long)(interval_ms % 1000) * 1000000L};
      nanosleep(&pause, NULL);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xwatch: cannot open display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  if (argc == 2 && strcmp(argv[1], "watch") == 0) return watch(dpy);
  if (argc == 6 && strcmp(argv[1], "ping") == 0) {
    return ping(dpy, (Window)strtoul(argv[2], NULL, 0), atoi(argv[3]), atoi(argv[4]),
                atoi(argv[5]));
  }
  fprintf(stderr, "usage: xwatch watch | xwatch ping WINDOW COUNT INTERVAL_MS TIMEOUT_MS\n");
  return 2;
}
