// COM objects the backend hands to WebView2: completion and event handlers
// around a std::function, and the environment options. IUnknown is written
// out by hand: mingw-w64 has ComPtr but no WRL RuntimeClass or Callback.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <utility>

#include "WebView2.h"

namespace nolva::platform::win32 {

using Microsoft::WRL::ComPtr;

// `object` as `Interface`, or null where it does not implement it (an older
// runtime). __uuidof does not reach the SDK's interfaces under mingw, hence
// the explicit IID.
template <typename Interface>
ComPtr<Interface> Query(IUnknown* object, REFIID iid) {
  ComPtr<Interface> result;
  if (object != nullptr)
    object->QueryInterface(iid, reinterpret_cast<void**>(result.GetAddressOf()));
  return result;
}

// COM interfaces have no virtual destructor: objects delete themselves in
// Release, never through an interface pointer.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// Base of the objects below: reference counting and QueryInterface for
// IUnknown and one further interface.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(REFIID iid) : iid_(iid) {}
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  IID iid_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface, typename Invoke = decltype(&Interface::Invoke)>
class Handler;

// A handler whose Invoke calls `function` with the same arguments.
template <typename Interface, typename Class, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> final
    : public ComObject<Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;
  Handler(REFIID iid, Function function)
      : ComObject<Interface>(iid), function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  Function function_;
};

// A new handler with one reference, owned by the ComPtr returned.
template <typename Interface, typename Function>
ComPtr<Interface> MakeHandler(REFIID iid, Function&& function) {
  ComPtr<Interface> handler;
  handler.Attach(new Handler<Interface>(iid, std::forward<Function>(function)));
  return handler;
}

// The environment's settings, fixed: the browser version the page was made
// for, no single sign-on, Romanian (the chat's language, whatever the system
// speaks; kPageLanguages) and the runtime's own arguments.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(IID_ICoreWebView2EnvironmentOptions) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return Null(value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return Copy(L"ro-RO", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return Copy(L"117.0.2045.28", value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  static HRESULT Null(LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return S_OK;
  }
  // The caller frees it with CoTaskMemFree.
  static HRESULT Copy(const wchar_t* text, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*value, text, bytes);
    return S_OK;
  }
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace nolva::platform::win32
