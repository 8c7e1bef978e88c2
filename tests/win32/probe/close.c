/* Sends the top-level window with the given caption the system's close
 * command, as the taskbar does:
 *   close.exe CAPTION
 * Wine drops the window manager's close request for a window that a modal
 * dialog has disabled, so a test cannot close such a window through X. */
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 1;
  HWND window = FindWindowW(NULL, argv[1]);
  if (!window) return 2;
  return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 3;
}
