// Tells when the system finds its way to the internet again, from the
// network list manager's connectivity events. Where the system has no such
// service, it simply never tells.
#pragma once

#include <ocidl.h>
#include <windows.h>

#include <functional>

#include "platform/win32/ComObjects.h"

namespace nolva::platform::win32 {

class NetworkWatch {
 public:
  // `back` runs on this thread's message loop each time the internet is
  // reachable again after it was not.
  explicit NetworkWatch(std::function<void()> back);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

 private:
  class Sink;
  ComPtr<IConnectionPoint> point_;
  Sink* sink_ = nullptr;  // one reference of ours
  DWORD cookie_ = 0;
};

}  // namespace nolva::platform::win32
