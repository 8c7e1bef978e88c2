/* Another program that has the focus while the user types into it:
 *   elsewhere.exe VK DONE
 * shows a window of its own, waits until it is in front, types the key VK
 * (decimal code) there as the user would, and then creates the file DONE.
 * Exits 0, or 2 when its window never came to the front. */
#include <windows.h>

#include <stdlib.h>

static void Pump(DWORD ms) {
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

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) return 1;
  WNDCLASSW wc = {0};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.lpszClassName = L"NolvaTestElsewhere";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Alt program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                300, 200, NULL, NULL, wc.hInstance, NULL);
  if (!window) return 1;
  SetForegroundWindow(window);
  for (int i = 0; i < 200 && GetForegroundWindow() != window; ++i) {
    Pump(50);
    SetForegroundWindow(window);
  }
  if (GetForegroundWindow() != window) return 2;
  Pump(300);
  INPUT input[2] = {0};
  input[0].type = input[1].type = INPUT_KEYBOARD;
  input[0].ki.wVk = input[1].ki.wVk = (WORD)_wtoi(argv[1]);
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof *input);
  Pump(100);
  HANDLE done = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (done != INVALID_HANDLE_VALUE) CloseHandle(done);
  Pump(1500);
  DestroyWindow(window);
  return 0;
}
