/* Stands in for the browser and every other program the system would open:
 * appends the command line it was started with, one line, to opened.txt
 * beside itself. */
#include <windows.h>
#include <wchar.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  wchar_t path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  wchar_t *slash = wcsrchr(path, L'\\');
  if (n == 0 || !slash) return 2;
  wcscpy(slash + 1, L"opened.txt");
  char line[8192];
  int length = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, line, sizeof line - 2, NULL, NULL);
  if (length <= 0) return 3;
  line[length - 1] = '\n';
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written;
  WriteFile(file, line, (DWORD)length, &written, NULL);
  CloseHandle(file);
  return 0;
}
