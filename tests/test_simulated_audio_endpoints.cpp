/*
 * Exercises the simulated COM apartment, event and audio endpoint functions: apartment entry
 * counting, event signalling, device enumeration and properties, scripted call failures, the
 * capture stream protocol, and endpoint notification delivery. The fixture enters a multithreaded
 * apartment around each test. Tests then drive the simulation through audio(), adding endpoints,
 * feeding packets and changing state, while a client uses the COM interfaces. Ref releases each
 * interface at scope end. RecordingClient logs notifications under a mutex so a delivery can be
 * held open while another thread unregisters.
 */
#include "platform/simulated_audio/simulated_audio_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_audioclient.h"
#include "platform/win_combaseapi.h"
#include "platform/win_mmdeviceapi.h"
#include "platform/win_propsys.h"
#include "platform/win_synchapi.h"
#include "tests/support/audio/simulated_audio.h"

namespace korvel::platform {
namespace {

using ::testing::ElementsAre;
using testing::kAudioTimeout;
using testing::sampleBytes;

// Releases a raw COM reference at the end of a scope.
template <typename T>
struct Ref {
    // Null until an out-parameter call fills it; the destructor skips Release when nothing was
    // returned.
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr) {
            p->Release();
        }
    }
    T** out() { return &p; }
    // The same address typed void**, for Activate, GetService and CoCreateInstance, which return
    // the interface by IID.
    void** outVoid() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

class SimulatedEndpointsTest : public testing::SimulatedAudioTest {
  protected:
    // Entering COM after the base set-up and leaving it before the base tear-down keeps the
    // apartment inside the fixture's lifetime.
    void SetUp() override {
        SimulatedAudioTest::SetUp();
        // Demanding S_OK rather than S_FALSE proves no earlier test left this thread inside an
        // apartment.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        SimulatedAudioTest::TearDown();
    }

    static HRESULT createEnumerator(Ref<IMMDeviceEnumerator>& enumerator) {
        return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator, enumerator.outVoid());
    }

    // An initialised, started stream on the endpoint with its capture client and event.
    struct OpenStream {
        Ref<IMMDevice> device;
        Ref<IAudioClient> client;
        Ref<IAudioCaptureClient> capture;
        HANDLE event = nullptr;
        // The body runs before the members are destroyed, so the event is closed while the client
        // that was given it is still referenced.
        ~OpenStream() { CloseHandle(event); }
    };
    // Follows the shared-mode, event-driven order: get the device, activate a client, read the mix
    // format, initialise with it, set the event, get the capture service, start. A failed step
    // returns from open with a fatal failure recorded. The duration is in 100-ns units, so the
    // default is one second.
    void open(IMMDeviceEnumerator* enumerator, const std::wstring& id, OpenStream& stream,
              REFERENCE_TIME duration = 10000000) {
        ASSERT_EQ(enumerator->GetDevice(id.c_str(), stream.device.out()), S_OK);
        ASSERT_EQ(
            stream.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, stream.client.outVoid()),
            S_OK);
        WAVEFORMATEX* format = nullptr;
        ASSERT_EQ(stream.client->GetMixFormat(&format), S_OK);
        const HRESULT hr =
            stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                      duration, 0, format, nullptr);
        // The format is freed right after Initialize and before its result is checked, so a failed
        // initialise doesn't leak it.
        CoTaskMemFree(format);
        ASSERT_EQ(hr, S_OK);
        // Auto-reset and unsignalled at first, so each wait consumes one signal from the stream.
        stream.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(stream.client->SetEventHandle(stream.event), S_OK);
        ASSERT_EQ(stream.client->GetService(IID_IAudioCaptureClient, stream.capture.outVoid()),
                  S_OK);
        ASSERT_EQ(stream.client->Start(), S_OK);
    }
};

TEST(ComApartmentTest, EntriesArePerThreadAndKindsDoNotMix) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // RPC_E_CHANGED_MODE added no entry, so the two entries are the S_OK and S_FALSE calls.
        EXPECT_EQ(comApartmentEntries(), 2u);
        std::thread([] {
            // Entries are per thread, so the nested thread starts at zero and may choose a
            // different kind than its parent.
            EXPECT_EQ(comApartmentEntries(), 0u);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            CoUninitialize();
        }).join();
        CoUninitialize();
        // Two CoUninitialize calls balance the two entries; only then may this thread enter the
        // other kind of apartment.
        CoUninitialize();
        EXPECT_EQ(comApartmentEntries(), 0u);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST(ComApartmentTest, CreationNeedsAnApartmentAndAKnownClass) {
    std::thread([] {
        // Points object at itself so the check below shows CoCreateInstance clearing it on
        // failure.
        void* object = &object;
        EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  REGDB_E_CLASSNOTREG);
        // The enumerator class exists but doesn't offer an audio client interface.
        EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IAudioClient,
                                   &object),
                  E_NOINTERFACE);
        CoUninitialize();
    }).join();
    // No object from the failed paths outlives the thread.
    EXPECT_EQ(simulatedAudioEndpoints().liveObjects(), 0u);
}

TEST(EventTest, AutoResetEventReleasesOneWaitAndTimesOut) {
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    // An auto-reset event holds at most one signal: two sets release one wait, and the next wait
    // times out.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 1), WAIT_TIMEOUT);
    // The waiter may block before or after the set; either way it gets WAIT_OBJECT_0, because the
    // signal stays until consumed.
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0); });
    EXPECT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_TRUE(CloseHandle(event));
    // Once closed, the handle fails every call, including a second close.
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(event));
}

TEST(EventTest, ManualResetEventStaysSignalled) {
    // Manual reset, created signalled, so waits don't clear it.
    const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(SimulatedEndpointsTest, EnumeratesDevicesWithTheirProperties) {
    addEndpoint(L"a", L"Alpha");
    // A friendly name that isn't text, read back below as VT_UI4.
    ASSERT_TRUE(audio().addEndpoint({.id = L"b", .nameProperty = NameProperty::NotText}));
    // Adding is refused for a repeated id, an empty id, or a 10-byte mix format.
    EXPECT_FALSE(audio().addEndpoint({.id = L"a"}));
    EXPECT_FALSE(audio().addEndpoint({.id = L""}));
    EXPECT_FALSE(audio().addEndpoint({.id = L"c", .mixFormat = MixFormat(10)}));
    Ref<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(createEnumerator(enumerator), S_OK);
    Ref<IMMDeviceCollection> collection;
    ASSERT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.out()),
              S_OK);
    UINT count = 0;
    ASSERT_EQ(collection->GetCount(&count), S_OK);
    ASSERT_EQ(count, 2u);
    std::vector<VARTYPE> types;
    for (UINT i = 0; i < count; ++i) {
        Ref<IMMDevice> device;
        ASSERT_EQ(collection->Item(i, device.out()), S_OK);
        Ref<IPropertyStore> store;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.out()), S_OK);
        PROPVARIANT value;
        // PropVariantClear frees what GetValue allocated and resets vt to VT_EMPTY, as checked
        // below.
        PropVariantInit(&value);
        ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
        types.push_back(value.vt);
        if (value.vt == VT_LPWSTR) {
            EXPECT_EQ(std::wstring(value.pwszVal), L"Alpha");
        }
        PropVariantClear(&value);
        EXPECT_EQ(value.vt, VT_EMPTY);
    }
    // Items come back in the order the endpoints were added.
    EXPECT_THAT(types, ElementsAre(VT_LPWSTR, VT_UI4));
    Ref<IMMDevice> device;
    // Index 2 is one past the last of two items.
    EXPECT_EQ(collection->Item(2, device.out()), E_INVALIDARG);
    EXPECT_EQ(enumerator->GetDevice(L"zz", device.out()), E_NOTFOUND);
    // No default exists until setDefaultEndpoint names one.
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.out()), E_NOTFOUND);
    audio().setDefaultEndpoint(L"a");
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.out()), S_OK);
}

TEST_F(SimulatedEndpointsTest, FailuresApplyByEndpointAndCount) {
    addEndpoint(L"a", L"Alpha");
    addEndpoint(L"b", L"Beta");
    Ref<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(createEnumerator(enumerator), S_OK);
    // Fails only b's next 2 GetDevice calls: a is unaffected, b's third call succeeds, and all
    // four calls are counted.
    audio().failCall(SimulatedCall::GetDevice, E_OUTOFMEMORY, L"b", 2);
    std::vector<HRESULT> results;
    for (const wchar_t* id : {L"a", L"b", L"b", L"b"}) {
        Ref<IMMDevice> device;
        results.push_back(enumerator->GetDevice(id, device.out()));
    }
    EXPECT_THAT(results, ElementsAre(S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK));
    EXPECT_EQ(audio().callCount(SimulatedCall::GetDevice), 4u);
}

TEST_F(SimulatedEndpointsTest, StreamFollowsTheCaptureProtocol) {
    addEndpoint(L"a", L"Alpha", pcmMixFormat(1000, 1, 16));
    Ref<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(createEnumerator(enumerator), S_OK);
    OpenStream stream;
    open(enumerator.p, L"a", stream, 100000);  // 10 ms: 10 frames
    EXPECT_EQ(stream.client->Start(), AUDCLNT_E_NOT_STOPPED);

    // 3 bytes isn't a whole number of 2-byte mono frames.
    EXPECT_FALSE(audio().feedPacket(L"a", std::vector<BYTE>(3)));  // not whole frames
    EXPECT_TRUE(audio().feedPacket(L"a", sampleBytes<int16_t>({1, 2, 3, 4, 5, 6}),
                                   AUDCLNT_BUFFERFLAGS_SILENT));
    // 6 of the 10 frames are queued, so 5 more don't fit, and the refused packet is counted as
    // having no room.
    EXPECT_FALSE(audio().feedPacket(L"a", sampleBytes<int16_t>({7, 8, 9, 10, 11})));  // full
    EXPECT_EQ(audio().packetsWithoutRoom(L"a"), 1u);
    // The accepted packet signalled the stream event.
    EXPECT_EQ(WaitForSingleObject(stream.event, 0), WAIT_OBJECT_0);

    UINT32 next = 0;
    ASSERT_EQ(stream.capture->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(next, 6u);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(stream.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(frames, 6u);
    EXPECT_EQ(flags, AUDCLNT_BUFFERFLAGS_SILENT);
    // Samples are little-endian 16-bit, so byte 2 is the low byte of the second sample, 2.
    EXPECT_EQ(data[2], 2);
    // A second GetBuffer before ReleaseBuffer is refused.
    EXPECT_EQ(stream.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_OUT_OF_ORDER);
    // ReleaseBuffer must return exactly the 6 frames GetBuffer gave.
    EXPECT_EQ(stream.capture->ReleaseBuffer(5), E_INVALIDARG);
    EXPECT_EQ(stream.capture->ReleaseBuffer(6), S_OK);
    // Waits up to the test timeout for the endpoint to drain before the buffer is checked empty.
    EXPECT_TRUE(audio().waitForDrain(L"a", kAudioTimeout));
    EXPECT_EQ(stream.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(frames, 0u);

    // After invalidation the stream refuses capture calls and no longer counts as started.
    ASSERT_TRUE(audio().invalidateStreams(L"a"));
    EXPECT_EQ(stream.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(stream.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(audio().startedStreams(L"a"), 0u);
    EXPECT_FALSE(audio().feedPacket(L"a", sampleBytes<int16_t>({12})));
    EXPECT_EQ(audio().packetsWithoutRoom(L"a"), 1u) << "a stream that no longer runs is not full";
    // Stop still succeeds on an invalidated client; a second Stop gives S_FALSE.
    EXPECT_EQ(stream.client->Stop(), S_OK);
    EXPECT_EQ(stream.client->Stop(), S_FALSE);
}

TEST_F(SimulatedEndpointsTest, ClientAcceptsOnlyTheMixFormatAndUsableEndpoints) {
    addEndpoint(L"a", L"Alpha", floatMixFormat(48000, 2));
    Ref<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(createEnumerator(enumerator), S_OK);
    Ref<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(L"a", device.out()), S_OK);
    Ref<IAudioClient> client;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.outVoid()), S_OK);
    // Start before Initialize is refused.
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
    const MixFormat other = pcmMixFormat(48000, 2, 16);
    // Shared mode accepts only the endpoint's own mix format, here float stereo, so 16-bit PCM is
    // unsupported.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0,
                                 reinterpret_cast<const WAVEFORMATEX*>(other.data()), nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
    // Disabling the endpoint fails new activations on an existing device and drops it from the
    // active enumeration.
    ASSERT_TRUE(audio().setEndpointState(L"a", DEVICE_STATE_DISABLED));
    Ref<IAudioClient> second;
    EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, second.outVoid()),
              AUDCLNT_E_DEVICE_INVALIDATED);
    Ref<IMMDeviceCollection> collection;
    ASSERT_EQ(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.out()),
              S_OK);
    // Starts at 1 so a GetCount that wrote nothing would fail the check.
    UINT count = 1;
    ASSERT_EQ(collection->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Records notifications; a delivery can be held open to test unregistration.
class RecordingClient : public IMMNotificationClient {
  public:
    // Refuses every interface query and clears the out pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // refs only observes registration: it starts at 1 for the test's own ownership, and Release
    // never deletes the object.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        return record(std::wstring(L"state ") + id + L" " + std::to_wstring(state));
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        return record(std::wstring(L"added ") + id);
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        return record(std::wstring(L"removed ") + id);
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR id) override {
        // A null id is recorded as "none".
        return record(std::wstring(L"default ") + (id != nullptr ? id : L"none"));
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

    // Appends under the lock, marks a delivery in progress and wakes waiters, then blocks while
    // hold is set. finished then records how many events had fully returned.
    HRESULT record(std::wstring event) {
        std::unique_lock<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        inDelivery = true;
        changed.notify_all();
        // The wait releases the mutex, so the test can read inDelivery and clear hold while a
        // delivery is parked here.
        changed.wait(lock, [&] { return !hold; });
        inDelivery = false;
        finished = events.size();
        return S_OK;
    }

    std::atomic<ULONG> refs{1};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::wstring> events;
    // These fields are guarded by mutex; refs is atomic instead, since AddRef and Release may come
    // from the delivery thread.
    bool hold = false;
    bool inDelivery = false;
    size_t finished = 0;
};

TEST_F(SimulatedEndpointsTest, DeliversNotificationsInOrderFromItsOwnThread) {
    RecordingClient client;
    {
        Ref<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(createEnumerator(enumerator), S_OK);
        ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
        // Registration takes one reference.
        EXPECT_EQ(client.refs, 2u);
        addEndpoint(L"a", L"Alpha");
        audio().setDefaultEndpoint(L"a");
        // DEVICE_STATE_UNPLUGGED is 8, recorded as "state a 8".
        audio().setEndpointState(L"a", DEVICE_STATE_UNPLUGGED);
        audio().removeEndpoint(L"a");
        // Removal is announced even for an id that was never added.
        audio().notifyDeviceRemoved(L"ghost");
        // Drains queued deliveries before unregistering, so none are dropped.
        audio().waitForNotifications();
        EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
        EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
        // Unregistering returns the reference; the second attempt finds nothing.
        EXPECT_EQ(client.refs, 1u);
        // Sent after unregistration, so it must not reach events.
        audio().notifyDeviceRemoved(L"late");
        audio().waitForNotifications();
    }
    // Events keep the order of the calls above, and "late" is absent.
    EXPECT_THAT(client.events, ElementsAre(L"added a", L"default a", L"state a 8", L"removed a",
                                           L"removed ghost"));
}

TEST_F(SimulatedEndpointsTest, UnregistrationWaitsForTheDeliveryUnderWay) {
    RecordingClient client;
    client.hold = true;
    Ref<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(createEnumerator(enumerator), S_OK);
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    audio().notifyDeviceRemoved(L"x");
    {
        std::unique_lock<std::mutex> lock(client.mutex);
        // Waits until the notification thread is parked inside record.
        ASSERT_TRUE(
            client.changed.wait_for(lock, kAudioTimeout, [&] { return client.inDelivery; }));
    }
    std::atomic<bool> unregistered{false};
    std::thread unregisterer([&] {
        EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
        std::lock_guard<std::mutex> lock(client.mutex);
        // Unregistration must return only after the held delivery finished, so inDelivery is
        // already false under the lock.
        EXPECT_FALSE(client.inDelivery);  // the delivery had returned
        unregistered = true;
    });
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        // Unregistration can't have finished while hold keeps the delivery open.
        EXPECT_FALSE(unregistered);
        client.hold = false;
    }
    client.changed.notify_all();
    unregisterer.join();
    // Exactly one delivery completed.
    EXPECT_EQ(client.finished, 1u);
}

TEST_F(SimulatedEndpointsTest, ReleasingTheEnumeratorEndsItsRegistrations) {
    RecordingClient client;
    {
        Ref<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(createEnumerator(enumerator), S_OK);
        ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    }
    // Releasing the enumerator ends its registration and gives back the client's reference.
    EXPECT_EQ(audio().registeredClients(), 0u);
    EXPECT_EQ(client.refs, 1u);
}

}  // namespace
}  // namespace korvel::platform
