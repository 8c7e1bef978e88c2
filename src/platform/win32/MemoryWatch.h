// Ends a render process that commits more than its bound, where Windows
// would not put it in a job that bounds it. A thread of its own looks at
// the processes it is given every few seconds; it runs only while it has
// some, and the main thread never wakes for it.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "platform/win32/Win32Support.h"

namespace nolva::platform::win32 {

class MemoryWatch {
 public:
  // A process is ended once what it commits passes `limit` bytes.
  explicit MemoryWatch(SIZE_T limit);
  // Stops the thread and waits for it.
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // The processes to look at from now on, instead of those before (handles
  // with PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_TERMINATE); none
  // stops the thread.
  void Watch(std::vector<std::shared_ptr<void>> processes);

 private:
  static DWORD WINAPI Run(void* self);
  void Look();
  void Stop();

  const SIZE_T limit_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<std::shared_ptr<void>> processes_;  // under lock_
  UniqueHandle stop_;                             // set to end the thread
  UniqueHandle thread_;                           // none while there is nothing to look at
};

}  // namespace nolva::platform::win32
