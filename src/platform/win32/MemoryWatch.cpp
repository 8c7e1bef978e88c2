#include "platform/win32/MemoryWatch.h"

#include <psapi.h>

#include <algorithm>
#include <string>
#include <utility>

namespace nolva::platform::win32 {

namespace {

// As often as WebKit measures its web process on Linux.
constexpr DWORD kLookInterval = 5000;
// The code a process ended here exits with, as one out of memory.
constexpr UINT kEndedCode = 0xC0000017;  // STATUS_NO_MEMORY

}  // namespace

MemoryWatch::MemoryWatch(SIZE_T limit) : limit_(limit) {}

MemoryWatch::~MemoryWatch() {
  Stop();
}

void MemoryWatch::Watch(std::vector<std::shared_ptr<void>> processes) {
  const bool none = processes.empty();
  AcquireSRWLockExclusive(&lock_);
  processes_.swap(processes);
  ReleaseSRWLockExclusive(&lock_);
  // The handles given before are closed here, outside the lock, once the
  // thread no longer holds them either.
  processes.clear();
  if (none) {
    Stop();
    return;
  }
  if (thread_) return;
  stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_) return;
  thread_.reset(CreateThread(nullptr, 0, &MemoryWatch::Run, this, 0, nullptr));
}

void MemoryWatch::Stop() {
  if (!thread_) return;
  SetEvent(stop_.get());
  WaitForSingleObject(thread_.get(), INFINITE);
  thread_.reset();
  stop_.reset();
}

DWORD WINAPI MemoryWatch::Run(void* self) {
  auto* watch = static_cast<MemoryWatch*>(self);
  while (WaitForSingleObject(watch->stop_.get(), kLookInterval) == WAIT_TIMEOUT) watch->Look();
  return 0;
}

void MemoryWatch::Look() {
  AcquireSRWLockShared(&lock_);
  const std::vector<std::shared_ptr<void>> processes = processes_;
  ReleaseSRWLockShared(&lock_);
  for (const auto& process : processes) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
      continue;
    }
    // Windows gives the process's commit charge in both; Wine fills only
    // PagefileUsage, with the private memory it holds.
    const SIZE_T committed = std::max(counters.PrivateUsage, counters.PagefileUsage);
    if (committed <= limit_) continue;
    // The runtime reports its end (RENDER_PROCESS_EXITED): a crash, after
    // which the page is loaded again.
    if (TerminateProcess(process.get(), kEndedCode)) {
      const std::wstring text = L"Nolva: render process " +
                                std::to_wstring(GetProcessId(process.get())) + L" ended at " +
                                std::to_wstring(committed >> 20) + L" MB committed\n";
      OutputDebugStringW(text.c_str());
    }
  }
}

}  // namespace nolva::platform::win32
