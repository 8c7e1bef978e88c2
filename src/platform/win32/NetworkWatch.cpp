/*
 * Reports when the internet becomes reachable again, using the network list manager's connectivity
 * events. The constructor reads the current state, finds the events' connection point and advises
 * a Sink that tracks the last state; any failure leaves the watch silent. The destructor forgets
 * the callback before unadvising and releasing.
 */
#include "platform/win32/NetworkWatch.h"

#include <netlistmgr.h>
#include <ocidl.h>

#include <utility>

namespace nolva::platform::win32 {

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class NetworkWatch::Sink final : public ComObject<INetworkListManagerEvents> {
 public:
  Sink(bool online, std::function<void()> back)
      : ComObject(IID_INetworkListManagerEvents), online_(online), back_(std::move(back)) {}

  HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) override {
    const bool online =
        (connectivity & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET)) != 0;
    // Only an offline-to-online change calls back; a second online event finds online_ already
    // true.
    const bool back = online && !online_;
    online_ = online;
    if (back && back_) back_();
    return S_OK;
  }

  void Forget() { back_ = nullptr; }

 private:
  bool online_;
  std::function<void()> back_;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

NetworkWatch::NetworkWatch(std::function<void()> back) {
  ComPtr<INetworkListManager> manager;
  if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                              IID_INetworkListManager,
                              reinterpret_cast<void**>(manager.GetAddressOf())))) {
    return;
  }
  // If the query fails, the state stays online, so no call comes before an offline event.
  VARIANT_BOOL online = VARIANT_TRUE;
  manager->IsConnectedToInternet(&online);
  const auto container =
      Query<IConnectionPointContainer>(manager.Get(), IID_IConnectionPointContainer);
  if (!container || FAILED(container->FindConnectionPoint(IID_INetworkListManagerEvents,
                                                          point_.GetAddressOf()))) {
    return;
  }
  sink_ = new Sink(online != VARIANT_FALSE, std::move(back));
  // On failure the point is cleared so the destructor skips Unadvise; sink_ keeps its one
  // reference until then.
  if (FAILED(point_->Advise(sink_, &cookie_))) {
    cookie_ = 0;
    point_.Reset();
  }
}

NetworkWatch::~NetworkWatch() {
  if (sink_ != nullptr) sink_->Forget();
  if (point_ && cookie_ != 0) point_->Unadvise(cookie_);
  if (sink_ != nullptr) sink_->Release();
}

}  // namespace nolva::platform::win32
