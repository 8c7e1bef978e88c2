/* Closes the top-level window with the given caption as a host program or
 * taskkill does, with WM_CLOSE:
 *   close.exe CAPTION
 * While a modal question disables the window, Wine drops the window
 * manager's close request and the system close command for it, so a test
 * cannot close it through X. */
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 1;
  HWND window = FindWindowW(NULL, argv[1]);
  if (!window) return 2;
  return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 3;
}
