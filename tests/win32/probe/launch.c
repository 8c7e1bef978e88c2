/* Starts a program as a host does, with CreateProcessW, an application name
 * and a raw command line, and optionally a show state:
 *   launch.exe SHOW APPLICATION COMMAND-LINE [FOLDER]
 * SHOW is STARTUPINFO.wShowWindow as a number (with STARTF_USESHOWWINDOW),
 * or "-" for none; FOLDER is the program's current folder (default: the
 * launcher's own, as with a host that passes none). Wine's own start rewrites a command line whose program
 * path has blanks and no quotes; this one reaches the program as given.
 * Waits for the program and exits with its exit code. */
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 4 && argc != 5) return 101;
  STARTUPINFOW startup = {.cb = sizeof startup};
  if (wcscmp(argv[1], L"-") != 0) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = (WORD)_wtoi(argv[1]);
  }
  PROCESS_INFORMATION process;
  wchar_t *line = _wcsdup(argv[3]); /* CreateProcessW may write to it */
  const wchar_t *folder = argc == 5 ? argv[4] : NULL;
  if (!CreateProcessW(argv[2], line, NULL, NULL, FALSE, 0, NULL, folder, &startup, &process)) return 102;
  free(line);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 103;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return (int)code;
}
