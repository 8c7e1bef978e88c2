/* A render process that grows: the stand-in loader starts it as the page's
 * renderer (WV2STANDIN_RENDERER_PROBE) with
 *   memory.exe PARENT_PID EVENT BOUNDED RECORD
 * It waits until the process PARENT_PID ends (and ends with it) or the event
 * named EVENT is set (the scenario's "grow"). Then it appends to RECORD, one
 * JSON object a line, the job it finds itself in:
 *   {"event":"job","inJob":B,"limitFlags":N,"processMemoryLimit":N}
 * (QueryInformationJobObject of its own immediate job), and commits 64 MB
 * more at a time, as a page that keeps memory would, until an allocation
 * fails, noting each 256 MB it holds ({"event":"committed","committed":N}):
 *   {"event":"allocationFailed","committed":N}  exit code 0xC0000017 (no memory)
 * or, where nothing stops it, until it has 2 GB, twice the bound:
 *   {"event":"unbounded","committed":N}         exit code 3
 * at once where the program put it in a job (the event named BOUNDED is
 * set: Wine does not enforce the job's limit), else once its parent ends or
 * a minute has passed, holding the memory for whatever watches it to end
 * it. Each page is touched: Wine counts a process's private memory by the
 * pages it holds, not by what it committed. */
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
  if (argc != 5) return 1;
  record = argv[4];
  HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)wcstoul(argv[1], NULL, 10));
  HANDLE grow = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  HANDLE bounded = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
  if (!parent || !grow || !bounded) return 2;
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
    volatile char *pages = VirtualAlloc(NULL, STEP, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!pages) {
      snprintf(line, sizeof line, "{\"event\":\"allocationFailed\",\"committed\":%llu}\n", committed);
      Append(line);
      ExitProcess(0xC0000017);
    }
    for (size_t at = 0; at < STEP; at += 4096) pages[at] = 1;
    committed += STEP;
    if (committed % (256ull << 20) == 0) {
      snprintf(line, sizeof line, "{\"event\":\"committed\",\"committed\":%llu}\n", committed);
      Append(line);
    }
    Sleep(100);
  }
  snprintf(line, sizeof line, "{\"event\":\"unbounded\",\"committed\":%llu}\n", committed);
  Append(line);
  HANDLE ends[2] = {parent, bounded};
  WaitForMultipleObjects(2, ends, FALSE, 60000);
  return 3;
}
