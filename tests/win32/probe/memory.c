/* A render process that grows: the stand-in loader starts it as the page's
 * renderer (WV2STANDIN_RENDERER_PROBE) with
 *   memory.exe PARENT_PID EVENT RECORD
 * It waits until the process PARENT_PID ends (and ends with it) or the event
 * named EVENT is set (the scenario's "grow"). Then it appends to RECORD, one
 * JSON object a line, the job it finds itself in:
 *   {"event":"job","inJob":B,"limitFlags":N,"processMemoryLimit":N}
 * (QueryInformationJobObject of its own immediate job), and commits 64 MB
 * more at a time, as a page that keeps memory would, until an allocation
 * fails:
 *   {"event":"allocationFailed","committed":N}  exit code 0xC0000017 (no memory)
 * or, where nothing stops it, until it has 2 GB, twice the bound:
 *   {"event":"unbounded","committed":N}         exit code 3
 * The memory is committed, not touched: the bound counts commitment, and the
 * machine the tests share keeps its pages. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#define STEP (64ull << 20)
#define CAP (2048ull << 20)

static const wchar_t *record;

static void Append(const char *text) {
  HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, (DWORD)strlen(text), &written, NULL);
  CloseHandle(file);
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 4) return 1;
  record = argv[3];
  HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)wcstoul(argv[1], NULL, 10));
  HANDLE grow = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (!parent || !grow) return 2;
  HANDLE waits[2] = {parent, grow};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;

  BOOL inJob = FALSE;
  IsProcessInJob(GetCurrentProcess(), NULL, &inJob);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  memset(&limits, 0, sizeof limits);
  if (inJob) QueryInformationJobObject(NULL, JobObjectExtendedLimitInformation, &limits, sizeof limits, NULL);
  char line[256];
  snprintf(line, sizeof line, "{\"event\":\"job\",\"inJob\":%s,\"limitFlags\":%lu,\"processMemoryLimit\":%llu}\n",
           inJob ? "true" : "false", (unsigned long)limits.BasicLimitInformation.LimitFlags,
           (unsigned long long)limits.ProcessMemoryLimit);
  Append(line);

  unsigned long long committed = 0;
  while (committed < CAP) {
    if (!VirtualAlloc(NULL, STEP, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) {
      snprintf(line, sizeof line, "{\"event\":\"allocationFailed\",\"committed\":%llu}\n", committed);
      Append(line);
      ExitProcess(0xC0000017);
    }
    committed += STEP;
    Sleep(10);
  }
  snprintf(line, sizeof line, "{\"event\":\"unbounded\",\"committed\":%llu}\n", committed);
  Append(line);
  return 3;
}
