/*
 * Serves the endpoint set through IMMDeviceEnumerator. The enumerator looks endpoints up under the
 * set's mutex and wraps each in a new Device, and collections hold a snapshot of the endpoints
 * that matched. A Device activates audio clients and opens property stores that copy its name at
 * that moment. Methods count themselves with enterCall, so injected failures can replace their
 * results. Notification clients are registered with the set's hub under the enumerator, which
 * removes them all when it is destroyed.
 */
#include "platform/simulated_audio/device_enumerator.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/simulated_audio/audio_stream.h"
#include "platform/simulated_audio/com_object.h"
#include "platform/simulated_audio/endpoint_set.h"
#include "platform/win_audioclient.h"
#include "platform/win_mmdeviceapi.h"
#include "platform/win_propsys.h"

namespace korvel::platform::simulation {
namespace {

class PropertyStore : public ComObject<IPropertyStore, IID_IPropertyStore> {
  public:
    PropertyStore(std::wstring endpointId, NameProperty kind, std::wstring name)
        : endpointId_(std::move(endpointId)), kind_(kind), name_(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        // PropVariantInit runs first, so every failure and every absent name leaves a VT_EMPTY
        // value.
        PropVariantInit(value);
        if (const HRESULT hr = enterCall(SimulatedCall::GetValue, endpointId_); FAILED(hr)) {
            return hr;
        }
        // Any other key, or a name marked Missing, succeeds with the value left empty.
        if (!(key == PKEY_Device_FriendlyName) || kind_ == NameProperty::Missing) {
            return S_OK;
        }
        if (kind_ == NameProperty::NotText) {
            value->vt = VT_UI4;
            value->ulVal = 7;
            return S_OK;
        }
        // vt is set only after the copy succeeds, so out of memory leaves the value VT_EMPTY.
        value->pwszVal = taskString(name_);
        if (value->pwszVal == nullptr) {
            return E_OUTOFMEMORY;
        }
        value->vt = VT_LPWSTR;
        return S_OK;
    }

  private:
    const std::wstring endpointId_;
    const NameProperty kind_;
    const std::wstring name_;
};

class Device : public ComObject<IMMDevice, IID_IMMDevice> {
  public:
    explicit Device(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    // Only IAudioClient can be activated, and only while the endpoint is present and active. The
    // client takes a reference on the endpoint.
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (const HRESULT hr = enterCall(SimulatedCall::Activate, id()); FAILED(hr)) {
            return hr;
        }
        if (!IsEqualGUID(iid, IID_IAudioClient)) {
            return E_NOINTERFACE;
        }
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!endpoint_->usable()) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *object = createAudioClient(endpoint_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** properties) override {
        if (properties == nullptr) {
            return E_POINTER;
        }
        *properties = nullptr;
        if (const HRESULT hr = enterCall(SimulatedCall::OpenPropertyStore, id()); FAILED(hr)) {
            return hr;
        }
        // The name and its kind are copied under the set's mutex, so a store opened before a
        // rename keeps the old name.
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> lock(state.mutex);
        return handOut<IPropertyStore>(
            new PropertyStore(id(), endpoint_->spec.nameProperty, endpoint_->spec.name),
            properties);
    }

    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (const HRESULT hr = enterCall(SimulatedCall::GetId, id()); FAILED(hr)) {
            return hr;
        }
        *out = taskString(id());
        return *out == nullptr ? E_OUTOFMEMORY : S_OK;
    }

  private:
    const std::wstring& id() const { return endpoint_->spec.id; }

    const std::shared_ptr<Endpoint> endpoint_;
};

// Holds the endpoints that matched at EnumAudioEndpoints time; later changes to the set do not
// change its count.
class Collection : public ComObject<IMMDeviceCollection, IID_IMMDeviceCollection> {
  public:
    explicit Collection(std::vector<std::shared_ptr<Endpoint>> endpoints)
        : endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        if (const HRESULT hr = enterCall(SimulatedCall::GetCount, {}); FAILED(hr)) {
            return hr;
        }
        *count = static_cast<UINT>(endpoints_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (device == nullptr) {
            return E_POINTER;
        }
        *device = nullptr;
        // An out-of-range index is refused before enterCall, so it is neither counted nor open to
        // injected failures.
        if (index >= endpoints_.size()) {
            return E_INVALIDARG;
        }
        const auto& endpoint = endpoints_[index];
        if (const HRESULT hr = enterCall(SimulatedCall::Item, endpoint->spec.id); FAILED(hr)) {
            return hr;
        }
        // Each call makes a new Device, so two Item calls for one index give two objects for the
        // same endpoint.
        return handOut<IMMDevice>(new Device(endpoint), device);
    }

  private:
    const std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

class Enumerator : public ComObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
  public:
    // Drops the registrations this enumerator made, which releases the hub's references to their
    // clients.
    ~Enumerator() override { endpointSet().hub.removeAll(this); }

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (devices == nullptr) {
            return E_POINTER;
        }
        *devices = nullptr;
        if (flow != eRender && flow != eCapture) {
            return E_INVALIDARG;
        }
        if (const HRESULT hr = enterCall(SimulatedCall::EnumAudioEndpoints, {}); FAILED(hr)) {
            return hr;
        }
        std::vector<std::shared_ptr<Endpoint>> matching;
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& endpoint : state.endpoints) {
            // Only capture endpoints match, so eRender always yields an empty collection. An
            // endpoint matches when its state shares a bit with stateMask.
            if (flow == eCapture && (endpoint->spec.state & stateMask) != 0) {
                matching.push_back(endpoint);
            }
        }
        return handOut<IMMDeviceCollection>(new Collection(std::move(matching)), devices);
    }

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                      IMMDevice** endpoint) override {
        if (endpoint == nullptr) {
            return E_POINTER;
        }
        *endpoint = nullptr;
        // The lookup comes before enterCall so that a failure injected for the default endpoint's
        // id applies. With no usable default the id is empty, and only failures without an
        // endpoint id apply.
        std::shared_ptr<Endpoint> found;
        {
            EndpointSet& state = endpointSet();
            std::lock_guard<std::mutex> lock(state.mutex);
            // A render request, or a default that is missing, not present or not active, ends in
            // E_NOTFOUND below.
            found = flow == eCapture ? state.find(state.defaultId) : nullptr;
            if (found && !found->usable()) {
                found = nullptr;
            }
        }
        const std::wstring id = found ? found->spec.id : std::wstring();
        if (const HRESULT hr = enterCall(SimulatedCall::GetDefaultAudioEndpoint, id); FAILED(hr)) {
            return hr;
        }
        if (!found) {
            return E_NOTFOUND;
        }
        return handOut<IMMDevice>(new Device(std::move(found)), endpoint);
    }

    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (id == nullptr || device == nullptr) {
            return E_POINTER;
        }
        *device = nullptr;
        if (const HRESULT hr = enterCall(SimulatedCall::GetDevice, id); FAILED(hr)) {
            return hr;
        }
        std::shared_ptr<Endpoint> found;
        {
            EndpointSet& state = endpointSet();
            std::lock_guard<std::mutex> lock(state.mutex);
            // A device is returned by id whatever its state; Activate checks usability later.
            found = state.find(id);
        }
        if (!found) {
            return E_NOTFOUND;
        }
        return handOut<IMMDevice>(new Device(std::move(found)), device);
    }

    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) {
            return E_POINTER;
        }
        // The hub takes its own reference to the client; an injected failure registers nothing.
        const HRESULT hr = enterCall(SimulatedCall::RegisterEndpointNotificationCallback, {});
        if (SUCCEEDED(hr)) {
            endpointSet().hub.add(this, client);
        }
        return hr;
    }

    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) {
            return E_POINTER;
        }
        // Not counted and not open to injected failures. A client registered through any
        // enumerator is found; one never registered gives E_NOTFOUND.
        return endpointSet().hub.remove(client);
    }
};

}  // namespace

// QueryInterface adds a reference for the caller and Release drops the construction one. For an
// unsupported iid the count reaches 0, the enumerator is deleted and *object is null.
HRESULT createDeviceEnumerator(REFIID iid, void** object) {
    if (const HRESULT hr = enterCall(SimulatedCall::CoCreateInstance, {}); FAILED(hr)) {
        return hr;
    }
    auto* enumerator = new Enumerator();
    const HRESULT hr = enumerator->QueryInterface(iid, object);
    enumerator->Release();
    return hr;
}

}  // namespace korvel::platform::simulation
