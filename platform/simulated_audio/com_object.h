// Reference counting and QueryInterface shared by the simulated COM objects, and the count of
// those alive in the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/win_base.h"
#include "platform/win_unknwn.h"

namespace korvel::platform::simulation {

// Simulated COM objects alive in the process.
std::atomic<std::size_t>& liveObjectCount();

// Implements IUnknown for one interface; the object starts with one reference.
template <typename Interface, const IID& kInterfaceId>
class ComObject : public Interface {
  public:
    ComObject() { ++liveObjectCount(); }
    virtual ~ComObject() { --liveObjectCount(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, kInterfaceId)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

// Hands a new object (created with one reference) to an out parameter.
template <typename Interface>
HRESULT handOut(Interface* object, Interface** out) {
    *out = object;
    return S_OK;
}

// A copy of the text in task memory, which the caller frees with CoTaskMemFree; null when out
// of memory.
LPWSTR taskString(const std::wstring& text);

}  // namespace korvel::platform::simulation
