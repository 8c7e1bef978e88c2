/* What the system reports of the desktop and of one window, one JSON object:
 *   workarea.exe [CAPTION]
 * the primary monitor's work area and, for the top-level window with that
 * caption, its window rectangle, its visible frame as DWM reports it (null
 * where DWM reports none) and its client area, in screen coordinates. */
#include <windows.h>
#include <dwmapi.h>
#include <stdio.h>
#include <string.h>

static void PrintRect(const char *name, const RECT *r) {
  printf(",\"%s\":[%ld,%ld,%ld,%ld]", name, r->left, r->top, r->right - r->left, r->bottom - r->top);
}

int wmain(int argc, wchar_t **argv) {
  POINT origin = {0, 0};
  MONITORINFO info;
  memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info)) return 1;
  printf("{\"dummy\":0");
  PrintRect("workArea", &info.rcWork);
  if (argc > 1) {
    HWND window = FindWindowW(NULL, argv[1]);
    if (!window) return 2;
    RECT r;
    GetWindowRect(window, &r);
    PrintRect("window", &r);
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r)) && r.right > r.left)
      PrintRect("dwmFrame", &r);
    else
      printf(",\"dwmFrame\":null");
    GetClientRect(window, &r);
    MapWindowPoints(window, NULL, (POINT *)&r, 2);
    PrintRect("client", &r);
  }
  printf("}\n");
  return 0;
}
