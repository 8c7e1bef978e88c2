/* Sends a window the window manager's ping (_NET_WM_PING) and waits for its
 * answer, which only the window's own main loop gives.
 *
 *   nolva-test-ping WINDOW-ID WAIT-MS
 *
 * Prints "answered MS" (milliseconds from the ping to its answer) or
 * "unanswered WAIT-MS", and exits 0 either way; 2 on a usage or X error.
 * With WAIT-MS above a second, an answer after a second is still reported,
 * with its time, so a slow answer is told apart from none. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s WINDOW-ID WAIT-MS\n", argv[0]);
    return 2;
  }
  Window win = (Window)strtoul(argv[1], NULL, 0);
  long wait = strtol(argv[2], NULL, 10);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "cannot open display\n");
    return 2;
  }
  Window root = DefaultRootWindow(dpy);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  /* The answer goes to the root window, to those who listen there. */
  XSelectInput(dpy, root, SubstructureNotifyMask);
  /* A time stamp of our own, to know our answer from others. */
  Time stamp = (Time)(now_ms() & 0x7fffffff);

  XEvent ev = {0};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)ping;
  ev.xclient.data.l[1] = (long)stamp;
  ev.xclient.data.l[2] = (long)win;
  long long start = now_ms();
  XSendEvent(dpy, win, False, NoEventMask, &ev);
  XFlush(dpy);

  struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
  for (;;) {
    while (XPending(dpy)) {
      XEvent got;
      XNextEvent(dpy, &got);
      if (got.type == ClientMessage && got.xclient.window == root && got.xclient.message_type == protocols &&
          (Atom)got.xclient.data.l[0] == ping && (Time)got.xclient.data.l[1] == stamp) {
        printf("answered %lld\n", now_ms() - start);
        XCloseDisplay(dpy);
        return 0;
      }
    }
    long long left = start + wait - now_ms();
    if (left <= 0) break;
    poll(&pfd, 1, (int)left);
  }
  printf("unanswered %ld\n", wait);
  XCloseDisplay(dpy);
  return 0;
}
