/* A panel for window tests: `dock SIDE SIZE` reserves SIZE pixels along one
 * screen edge the way desktop panels do, so the window manager shrinks the
 * work area. Prints "ready" once the new work area is published, then stays
 * until killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum side { SIDE_LEFT, SIDE_RIGHT, SIDE_TOP, SIDE_BOTTOM };

static int parse_side(const char* s, enum side* out) {
  static const char* names[] = {"left", "right", "top", "bottom"};
  for (int i = 0; i < 4; i++) {
    if (strcmp(s, names[i]) == 0) {
      *out = (enum side)i;
      return 1;
    }
  }
  return 0;
}

/* True when the published work area no longer covers the reserved edge. */
static int workarea_reserved(Display* dpy, Window root, Atom workarea, enum side side, long size,
                             long screen_w, long screen_h) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, root, workarea, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      data == NULL)
    return 0;
  int ok = 0;
  if (type == XA_CARDINAL && format == 32 && count >= 4) {
    const long* wa = (const long*)data; /* format 32 comes back as longs */
    switch (side) {
      case SIDE_LEFT:
        ok = wa[0] >= size;
        break;
      case SIDE_RIGHT:
        ok = wa[0] + wa[2] <= screen_w - size;
        break;
      case SIDE_TOP:
        ok = wa[1] >= size;
        break;
      case SIDE_BOTTOM:
        ok = wa[1] + wa[3] <= screen_h - size;
        break;
    }
  }
  XFree(data);
  return ok;
}

int main(int argc, char** argv) {
  enum side side;
  char* end = NULL;
  long size = argc == 3 ? strtol(argv[2], &end, 10) : 0;
  if (argc != 3 || !parse_side(argv[1], &side) || *end != '\0' || size <= 0) {
    fprintf(stderr, "usage: %s bottom|left|top|right SIZE\n", argv[0]);
    return 2;
  }

  Display* dpy = XOpenDisplay(NULL);
  if (dpy == NULL) {
    fprintf(stderr, "dock: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  long sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);

  long x = 0, y = 0, w = sw, h = sh;
  /* left, right, top, bottom, then start/end pairs for each edge */
  long strut[12] = {0};
  switch (side) {
    case SIDE_LEFT:
      w = size;
      strut[0] = size, strut[4] = 0, strut[5] = sh - 1;
      break;
    case SIDE_RIGHT:
      x = sw - size, w = size;
      strut[1] = size, strut[6] = 0, strut[7] = sh - 1;
      break;
    case SIDE_TOP:
      h = size;
      strut[2] = size, strut[8] = 0, strut[9] = sw - 1;
      break;
    case SIDE_BOTTOM:
      y = sh - size, h = size;
      strut[3] = size, strut[10] = 0, strut[11] = sw - 1;
      break;
  }

  XSetWindowAttributes attrs;
  attrs.background_pixel = 0x202020;
  attrs.event_mask = StructureNotifyMask;
  Window win = XCreateWindow(dpy, root, (int)x, (int)y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);

  Atom wm_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom type_dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  Atom strut_partial = XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False);
  Atom strut_full = XInternAtom(dpy, "_NET_WM_STRUT", False);
  Atom workarea = XInternAtom(dpy, "_NET_WORKAREA", False);

  XChangeProperty(dpy, win, wm_type, XA_ATOM, 32, PropModeReplace, (unsigned char*)&type_dock, 1);
  XChangeProperty(dpy, win, strut_partial, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)strut,
                  12);
  XChangeProperty(dpy, win, strut_full, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)strut, 4);

  /* Ask to stay exactly where created; some managers place windows otherwise. */
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | PPosition | USSize | PSize;
  hints->x = (int)x, hints->y = (int)y, hints->width = (int)w, hints->height = (int)h;
  XSetWMNormalHints(dpy, win, hints);
  XFree(hints);
  XClassHint cls = {"nolva-test-dock", "NolvaTestDock"};
  XSetClassHint(dpy, win, &cls);
  XStoreName(dpy, win, "nolva-test-dock");

  /* Watch the root before mapping so the work area change cannot be missed. */
  XSelectInput(dpy, root, PropertyChangeMask);
  XMapWindow(dpy, win);

  int mapped = 0, announced = 0;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == win) mapped = 1;
    if (!announced && mapped && workarea_reserved(dpy, root, workarea, side, size, sw, sh)) {
      puts("ready");
      fflush(stdout);
      announced = 1;
    }
  }
}
