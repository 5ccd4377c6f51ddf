/*
 * Serves the Core Audio capture interfaces off Windows from one process-wide State: the endpoint
 * list, the default id, injected failures, call counts and the notification hub. Everything in
 * State except the hub is guarded by State's mutex. An Enumerator hands out Collections and
 * Devices that share Endpoints. A Device activates an AudioClient, whose Initialize creates a
 * Stream that the endpoint tracks weakly and whose GetService shares it with CaptureClients. Most
 * interface methods call enter, which counts the call and may return an injected failure; none
 * call it while holding the State mutex, which enter takes itself. feedPacket and WavPlayback
 * queue packets into Streams, which readers drain through GetBuffer and ReleaseBuffer, and locks
 * nest in the order AudioClient mutex, State mutex, Stream mutex.
 */
#include "platform/simulated_audio_endpoints.h"

#if !defined(_WIN32)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/wav_file.h"
#include "platform/win_audioclient.h"
#include "platform/win_combaseapi.h"
#include "platform/win_propsys.h"
#include "platform/win_synchapi.h"

namespace korvel::platform {
namespace {

constexpr LONGLONG kReferenceTimePerSecond = 10000000;

std::atomic<std::size_t> gLiveObjects{0};

// Reference counting and QueryInterface of every simulated object.
template <typename Interface, const IID& kInterfaceId>
class ComObject : public Interface {
  public:
    // Counts every simulated object from construction to destruction; liveObjects reports this
    // count.
    ComObject() { ++gLiveObjects; }
    virtual ~ComObject() { --gLiveObjects; }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        // Answers only IUnknown and the one interface the object implements; any other id clears
        // the out pointer.
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, kInterfaceId)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    // Atomic counting lets any thread take or drop references.
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        // The last Release deletes the object, running the derived destructor through the virtual
        // ~ComObject.
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    // Starts at 1, so a new object already holds the reference its creator hands out; handOut and
    // createSimulatedDeviceEnumerator rely on this.
    std::atomic<ULONG> refs_{1};
};

// Hands a new object (created with one reference) to an out parameter.
template <typename Interface>
HRESULT handOut(Interface* object, Interface** out) {
    *out = object;
    // No AddRef: the reference taken at construction passes to the caller.
    return S_OK;
}

LPWSTR taskString(const std::wstring& text) {
    // Includes the terminator, so a three-character id needs four wide characters.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    // Allocated with CoTaskMemAlloc, so the caller frees it with CoTaskMemFree. Callers turn a
    // null result into E_OUTOFMEMORY.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), bytes);
    }
    return copy;
}

// frames is the byte count divided by the block size; GetBuffer returns flags unchanged.
struct Packet {
    std::vector<BYTE> data;
    UINT32 frames = 0;
    DWORD flags = 0;
};

// One initialised audio client's stream, shared with its capture client and the endpoint.
struct Stream {
    Stream(UINT32 blockAlign, UINT32 capacity, bool eventCallback)
        : blockAlign(blockAlign), capacity(capacity), eventCallback(eventCallback) {}

    // Queues the packet and signals the stream's event; false when it is not taken.
    bool offer(const Packet& packet) {
        std::lock_guard<std::mutex> lock(mutex);
        // capacity - queuedFrames cannot wrap, because each accepted packet keeps queuedFrames
        // within capacity. Example: with capacity 480, a stream holding 480 queued frames refuses
        // any packet, while an empty one takes a packet of up to 480 frames.
        if (!started || invalidated || packet.frames > capacity - queuedFrames) {
            return false;
        }
        packets.push_back(packet);
        queuedFrames += packet.frames;
        // Signalled after queuing and under the stream mutex, so a reader woken by the event finds
        // the packet.
        signal();
        return true;
    }

    void invalidate() {
        std::lock_guard<std::mutex> lock(mutex);
        // invalidated is never cleared, so the stream stays unusable for the rest of its life.
        invalidated = true;
        signal();
        // The event wakes a reader so that its next call sees the invalidation, and drained
        // releases any waitForDrain.
        drained.notify_all();
    }

    bool running() {
        std::lock_guard<std::mutex> lock(mutex);
        return started && !invalidated;
    }

    // Until the reader has released every packet, or the stream can no longer be read.
    bool waitForDrain(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        return drained.wait_until(lock, deadline, [&] {
            // A stopped or invalidated stream counts as drained, since nothing will empty it.
            return (packets.empty() && !current) || invalidated || !started;
        });
    }

    // Callers hold the stream mutex. Until SetEventHandle sets an event, nothing is signalled.
    void signal() {
        if (event != nullptr) {
            SetEvent(event);
        }
    }

    const UINT32 blockAlign;
    const UINT32 capacity;  // frames
    const bool eventCallback;

    std::mutex mutex;
    std::condition_variable drained;
    HANDLE event = nullptr;
    bool started = false;
    bool invalidated = false;
    UINT32 queuedFrames = 0;  // the packet handed out included
    // Frames released so far; GetBuffer returns it as the device position.
    UINT64 position = 0;
    std::deque<Packet> packets;
    std::optional<Packet> current;  // handed out by GetBuffer until ReleaseBuffer
};

struct Endpoint {
    explicit Endpoint(SimulatedEndpoint spec) : spec(std::move(spec)) {}

    SimulatedEndpoint spec;  // the id never changes; the rest is guarded by the state mutex
    // False once the endpoint is removed or the set is reset; objects that hold the endpoint then
    // refuse new streams.
    bool present = true;
    // Weak, so a stream lives only while its audio client or a capture client holds it. Guarded by
    // the State mutex.
    std::vector<std::weak_ptr<Stream>> streams;

    // Activate and Initialize require this. GetMixFormat requires presence only, and GetDevice
    // checks neither.
    bool usable() const { return present && spec.state == DEVICE_STATE_ACTIVE; }

    std::vector<std::shared_ptr<Stream>> liveStreams() {
        // Dead entries are pruned first so the list does not grow with each released client. A
        // stream can still expire before lock, hence the check below.
        std::erase_if(streams, [](const auto& stream) { return stream.expired(); });
        std::vector<std::shared_ptr<Stream>> live;
        for (const auto& stream : streams) {
            if (auto locked = stream.lock()) {
                live.push_back(std::move(locked));
            }
        }
        return live;
    }

    bool invalidateStreams() {
        // Works on a snapshot of the live streams and reports whether there was any.
        const auto live = liveStreams();
        for (const auto& stream : live) {
            stream->invalidate();
        }
        return !live.empty();
    }
};

// Delivers notifications to the registered clients, in order, on a thread of its own.
class NotificationHub {
  public:
    using Notification = std::function<void(IMMNotificationClient*)>;

    // Notifications still queued are dropped, because run checks stop_ before taking the next one.
    // The thread exists only once something has been posted, hence the joinable check.
    ~NotificationHub() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void add(const void* owner, IMMNotificationClient* client) {
        // The reference is taken before the lock. Registering the same client twice adds two
        // registrations, each holding a reference.
        client->AddRef();
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids start at 1, so a delivering_ of 0 can mean that no delivery is under way.
        registrations_.push_back({nextId_++, owner, client});
    }

    // Waits until no delivery to the client is under way, unless called from within one.
    HRESULT remove(IMMNotificationClient* client) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                     [&](const auto& r) { return r.client == client; });
        if (it == registrations_.end()) {
            return E_NOTFOUND;
        }
        const std::uint64_t id = it->id;
        registrations_.erase(it);
        // On the hub's own thread, a client that unregisters from inside its callback would wait
        // for itself forever, so the wait is skipped there.
        if (std::this_thread::get_id() != threadId_) {
            // The registration is already erased, so run skips this client from now on; only a
            // delivery already under way must finish.
            idle_.wait(lock, [&] { return delivering_ != id; });
        }
        lock.unlock();
        // Released outside the lock, so a final Release that destroys the client does not run
        // under the hub mutex.
        client->Release();
        return S_OK;
    }

    void removeAll(const void* owner) {
        // Removes one registration per pass, because remove takes the hub mutex itself and may
        // wait. Returns once no registration with this owner remains.
        for (;;) {
            IMMNotificationClient* client = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                             [&](const auto& r) { return r.owner == owner; });
                if (it == registrations_.end()) {
                    return;
                }
                client = it->client;
            }
            remove(client);
        }
    }

    void post(Notification notification) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(notification));
        // The thread starts on the first post, so a hub that never posts never starts one.
        // threadId_ is set under the same mutex that remove reads it under.
        if (!thread_.joinable()) {
            thread_ = std::thread(&NotificationHub::run, this);
            threadId_ = thread_.get_id();
        }
        wake_.notify_one();
    }

    void waitIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Idle means nothing queued and no notification being delivered; run notifies idle_ when
        // busy_ drops.
        idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_.size();
    }

  private:
    struct Registration {
        std::uint64_t id;
        const void* owner;
        IMMNotificationClient* client;  // holds a reference until removed
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Wakes for a stop or a queued notification; a stop wins even with notifications still
            // queued.
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) {
                return;
            }
            const Notification notification = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // A snapshot: clients registered during this delivery wait for the next notification,
            // and the check below skips clients removed in the meantime.
            const std::vector<Registration> targets = registrations_;
            for (const Registration& target : targets) {
                if (std::none_of(registrations_.begin(), registrations_.end(),
                                 [&](const auto& r) { return r.id == target.id; })) {
                    continue;  // unregistered while earlier clients were served
                }
                // Set before the mutex is released, so a remove of this client waits until the
                // call returns.
                delivering_ = target.id;
                // The client is called without the hub mutex, so from its callback it may
                // register, unregister or post.
                lock.unlock();
                notification(target.client);
                lock.lock();
                delivering_ = 0;
                // Wakes any remove waiting on the client just served.
                idle_.notify_all();
            }
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Notification> queue_;
    std::vector<Registration> registrations_;
    std::uint64_t nextId_ = 1;
    std::uint64_t delivering_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

struct State {
    struct Failure {
        HRESULT status;
        std::wstring endpointId;
        unsigned remaining;  // 0: until cleared
    };

    // Callers hold the mutex.
    std::shared_ptr<Endpoint> find(const std::wstring& id) const {
        // A linear search. Ids are unique because addEndpoint refuses duplicates.
        const auto it = std::find_if(endpoints.begin(), endpoints.end(),
                                     [&](const auto& e) { return e->spec.id == id; });
        return it == endpoints.end() ? nullptr : *it;
    }

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    std::wstring defaultId;
    std::map<SimulatedCall, Failure> failures;
    std::map<SimulatedCall, std::size_t> calls;
    // Notified by every enterCall, so waitForCallCount rechecks its count.
    std::condition_variable callMade;
    NotificationHub hub;
};

State& sharedState() {
    // A function-local static constructed on first use; when it is destroyed at exit, its hub's
    // thread is stopped and joined.
    static State state;
    return state;
}

HRESULT enter(SimulatedCall call, const std::wstring& endpointId) {
    // Takes the State mutex, so callers must not hold it: std::mutex is not recursive.
    return simulatedAudioEndpoints().enterCall(call, endpointId);
}

class PropertyStore : public ComObject<IPropertyStore, IID_IPropertyStore> {
  public:
    PropertyStore(std::wstring endpointId, NameProperty kind, std::wstring name)
        : endpointId_(std::move(endpointId)), kind_(kind), name_(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        // Cleared first, so even a failed call leaves an empty value.
        PropVariantInit(value);
        if (const HRESULT hr = enter(SimulatedCall::GetValue, endpointId_); FAILED(hr)) {
            return hr;
        }
        // Any other key, or a missing name, succeeds with an empty value.
        if (!(key == PKEY_Device_FriendlyName) || kind_ == NameProperty::Missing) {
            return S_OK;
        }
        if (kind_ == NameProperty::NotText) {
            // Gives a value of type VT_UI4 where text is expected.
            value->vt = VT_UI4;
            value->ulVal = 7;
            return S_OK;
        }
        // The caller frees the string with PropVariantClear.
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

class CaptureClient : public ComObject<IAudioCaptureClient, IID_IAudioCaptureClient> {
  public:
    CaptureClient(std::wstring endpointId, std::shared_ptr<Stream> stream)
        : endpointId_(std::move(endpointId)), stream_(std::move(stream)) {}

    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (frames == nullptr) {
            return E_POINTER;
        }
        *frames = 0;
        if (const HRESULT hr = enter(SimulatedCall::GetNextPacketSize, endpointId_); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(stream_->mutex);
        if (stream_->invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *frames = stream_->packets.empty() ? 0 : stream_->packets.front().frames;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override {
        if (data == nullptr || frames == nullptr || flags == nullptr) {
            return E_POINTER;
        }
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (const HRESULT hr = enter(SimulatedCall::GetBuffer, endpointId_); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(stream_->mutex);
        if (stream_->invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Only one packet may be out at a time.
        if (stream_->current) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        if (stream_->packets.empty()) {
            // A success code, so readers must test for it rather than rely on FAILED; data stays
            // null and frames 0.
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        // The packet moves into current, whose buffer stays valid until ReleaseBuffer.
        stream_->current = std::move(stream_->packets.front());
        stream_->packets.pop_front();
        *data = stream_->current->data.data();
        *frames = stream_->current->frames;
        *flags = stream_->current->flags;
        if (devicePosition != nullptr) {
            *devicePosition = stream_->position;
        }
        if (qpcPosition != nullptr) {
            *qpcPosition = 0;
        }
        return S_OK;
    }

    // Releasing 0 frames keeps the packet for the next GetBuffer.
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        if (const HRESULT hr = enter(SimulatedCall::ReleaseBuffer, endpointId_); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(stream_->mutex);
        if (!stream_->current) {
            // Releasing 0 frames with nothing handed out is a no-op.
            return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        }
        // Only the whole packet or nothing may be released; releasing part of one is refused.
        if (frames != 0 && frames != stream_->current->frames) {
            return E_INVALIDARG;
        }
        if (frames == 0) {
            // The packet returns to the front and its frames stay in queuedFrames, so the free
            // room does not change.
            stream_->packets.push_front(std::move(*stream_->current));
        } else {
            // Frees the packet's room for later feeds and advances the device position.
            stream_->queuedFrames -= frames;
            stream_->position += frames;
        }
        stream_->current.reset();
        // Wakes waitForDrain, which may now find the stream empty.
        stream_->drained.notify_all();
        // The release has taken effect even when the result reports invalidation.
        return stream_->invalidated ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }

  private:
    const std::wstring endpointId_;
    const std::shared_ptr<Stream> stream_;
};

class AudioClient : public ComObject<IAudioClient, IID_IAudioClient> {
  public:
    explicit AudioClient(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                         REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        // Counted before the format is checked, so a call with a null format is still counted.
        if (const HRESULT hr = enter(SimulatedCall::Initialize, id()); FAILED(hr)) {
            return hr;
        }
        if (format == nullptr) {
            return E_POINTER;
        }
        // The client mutex is taken before the State mutex, the nesting used throughout.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream_) {
            return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        State& state = sharedState();
        std::lock_guard<std::mutex> stateLock(state.mutex);
        // A removed or inactive endpoint refuses new streams.
        if (!endpoint_->usable()) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        const MixFormat& mix = endpoint_->spec.mixFormat;
        const WAVEFORMATEX header = mixFormatHeader(mix);
        // Shared mode takes the mix format only; compare the sizes before reading the extra.
        if (shareMode != AUDCLNT_SHAREMODE_SHARED || format->cbSize != header.cbSize ||
            std::memcmp(format, mix.data(), mix.size()) != 0) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        // bufferDuration is in 100-ns units. Example: 10 ms is 100000 units, and at 48000 Hz that
        // gives 100000 × 48000 / 10000000 = 480 frames. A duration too short for one frame still
        // gets 1.
        const auto frames =
            std::max<LONGLONG>(1, bufferDuration * header.nSamplesPerSec / kReferenceTimePerSecond);
        stream_ = std::make_shared<Stream>(header.nBlockAlign, static_cast<UINT32>(frames),
                                           (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0);
        // Registered weakly with the endpoint, under the State mutex, so feedPacket and
        // invalidation reach it.
        endpoint_->streams.push_back(stream_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (format == nullptr) {
            return E_POINTER;
        }
        *format = nullptr;
        if (const HRESULT hr = enter(SimulatedCall::GetMixFormat, id()); FAILED(hr)) {
            return hr;
        }
        State& state = sharedState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Only removal fails here; an inactive endpoint still reports its format.
        if (!endpoint_->present) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        const MixFormat& mix = endpoint_->spec.mixFormat;
        // The caller frees the copy with CoTaskMemFree. Extensible formats are copied with their
        // extra bytes.
        void* copy = CoTaskMemAlloc(mix.size());
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(copy, mix.data(), mix.size());
        *format = static_cast<WAVEFORMATEX*>(copy);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Start() override {
        return withStream(SimulatedCall::Start, [](Stream& stream) {
            // Invalidation is permanent, so Start can never succeed on this stream again.
            if (stream.invalidated) {
                return AUDCLNT_E_DEVICE_INVALIDATED;
            }
            if (stream.started) {
                return AUDCLNT_E_NOT_STOPPED;
            }
            stream.started = true;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        return withStream(SimulatedCall::Stop, [](Stream& stream) {
            // Queued packets stay queued; offer refuses new ones while the stream is stopped.
            const bool wasStarted = std::exchange(stream.started, false);
            // A stopped stream counts as drained, so drain waiters are woken.
            stream.drained.notify_all();
            return wasStarted ? S_OK : S_FALSE;
        });
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        return withStream(SimulatedCall::SetEventHandle, [event](Stream& stream) {
            // Allowed only on a stream initialised with AUDCLNT_STREAMFLAGS_EVENTCALLBACK.
            if (event == nullptr || !stream.eventCallback) {
                return E_INVALIDARG;
            }
            stream.event = event;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override {
        if (service == nullptr) {
            return E_POINTER;
        }
        *service = nullptr;
        if (const HRESULT hr = enter(SimulatedCall::GetService, id()); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stream_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (!IsEqualGUID(iid, IID_IAudioCaptureClient)) {
            return E_NOINTERFACE;
        }
        *service = static_cast<IAudioCaptureClient*>(new CaptureClient(id(), stream_));
        return S_OK;
    }

  private:
    // The id never changes, so it is read without the State mutex.
    const std::wstring& id() const { return endpoint_->spec.id; }

    template <typename Operation>
    HRESULT withStream(SimulatedCall call, Operation operation) {
        // enter runs before any lock is taken, since it takes the State mutex itself. The
        // operation then runs with both the client and the stream mutex held.
        if (const HRESULT hr = enter(call, id()); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stream_) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        std::lock_guard<std::mutex> streamLock(stream_->mutex);
        return operation(*stream_);
    }

    const std::shared_ptr<Endpoint> endpoint_;
    std::mutex mutex_;
    std::shared_ptr<Stream> stream_;
};

class Device : public ComObject<IMMDevice, IID_IMMDevice> {
  public:
    explicit Device(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (const HRESULT hr = enter(SimulatedCall::Activate, id()); FAILED(hr)) {
            return hr;
        }
        // Only IAudioClient can be activated; the iid is checked before the endpoint's state.
        if (!IsEqualGUID(iid, IID_IAudioClient)) {
            return E_NOINTERFACE;
        }
        State& state = sharedState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!endpoint_->usable()) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *object = static_cast<IAudioClient*>(new AudioClient(endpoint_));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** properties) override {
        if (properties == nullptr) {
            return E_POINTER;
        }
        *properties = nullptr;
        if (const HRESULT hr = enter(SimulatedCall::OpenPropertyStore, id()); FAILED(hr)) {
            return hr;
        }
        State& state = sharedState();
        // The name and its kind are copied under the State mutex, so later changes to the endpoint
        // do not reach this store.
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
        if (const HRESULT hr = enter(SimulatedCall::GetId, id()); FAILED(hr)) {
            return hr;
        }
        *out = taskString(id());
        return *out == nullptr ? E_OUTOFMEMORY : S_OK;
    }

  private:
    const std::wstring& id() const { return endpoint_->spec.id; }

    const std::shared_ptr<Endpoint> endpoint_;
};

class Collection : public ComObject<IMMDeviceCollection, IID_IMMDeviceCollection> {
  public:
    explicit Collection(std::vector<std::shared_ptr<Endpoint>> endpoints)
        : endpoints_(std::move(endpoints)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        // Concerns no endpoint, so only a failure set for every endpoint applies.
        if (const HRESULT hr = enter(SimulatedCall::GetCount, {}); FAILED(hr)) {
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
        // Checked before enter, so an out-of-range Item is neither counted nor failed.
        if (index >= endpoints_.size()) {
            return E_INVALIDARG;
        }
        const auto& endpoint = endpoints_[index];
        if (const HRESULT hr = enter(SimulatedCall::Item, endpoint->spec.id); FAILED(hr)) {
            return hr;
        }
        // Each call makes a new device over an endpoint from the snapshot, which may have been
        // removed since.
        return handOut<IMMDevice>(new Device(endpoint), device);
    }

  private:
    // Taken by EnumAudioEndpoints; later additions and removals do not change it.
    const std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

class Enumerator : public ComObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
  public:
    // Ends every registration made through this enumerator and releases those clients.
    ~Enumerator() override { sharedState().hub.removeAll(this); }

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (devices == nullptr) {
            return E_POINTER;
        }
        *devices = nullptr;
        if (flow != eRender && flow != eCapture) {
            return E_INVALIDARG;
        }
        if (const HRESULT hr = enter(SimulatedCall::EnumAudioEndpoints, {}); FAILED(hr)) {
            return hr;
        }
        std::vector<std::shared_ptr<Endpoint>> matching;
        State& state = sharedState();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& endpoint : state.endpoints) {
            // Only capture endpoints exist, so eRender yields an empty collection. The mask is
            // tested against the state bits; for example, a mask of DEVICE_STATE_ACTIVE skips
            // disabled endpoints.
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
        std::shared_ptr<Endpoint> found;
        {
            State& state = sharedState();
            std::lock_guard<std::mutex> lock(state.mutex);
            // Resolved before enter, so a failure set for one endpoint applies only when that
            // endpoint is the one the call would return.
            found = flow == eCapture ? state.find(state.defaultId) : nullptr;
            // A default that is absent or inactive is reported as not found.
            if (found && !found->usable()) {
                found = nullptr;
            }
        }
        // With no default the id is empty, which matches only failures set for every endpoint.
        const std::wstring id = found ? found->spec.id : std::wstring();
        if (const HRESULT hr = enter(SimulatedCall::GetDefaultAudioEndpoint, id); FAILED(hr)) {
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
        // The failure filter uses the id asked for, even when no endpoint has it.
        if (const HRESULT hr = enter(SimulatedCall::GetDevice, id); FAILED(hr)) {
            return hr;
        }
        std::shared_ptr<Endpoint> found;
        {
            State& state = sharedState();
            std::lock_guard<std::mutex> lock(state.mutex);
            // Finds an endpoint in any state; a removed endpoint is no longer listed and gives
            // E_NOTFOUND.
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
        const HRESULT hr = enter(SimulatedCall::RegisterEndpointNotificationCallback, {});
        // An injected failure registers nothing.
        if (SUCCEEDED(hr)) {
            sharedState().hub.add(this, client);
        }
        return hr;
    }

    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) {
            return E_POINTER;
        }
        // Never counted and never failed, because it does not call enter.
        return sharedState().hub.remove(client);
    }
};

class WavPlayback : public SimulatedPlayback {
  public:
    WavPlayback(std::wstring endpointId, WavData wav)
        : endpointId_(std::move(endpointId)), wav_(std::move(wav)) {
        // Started once the members are set; the destructor stops the thread and joins it.
        thread_ = std::thread(&WavPlayback::run, this);
    }

    ~WavPlayback() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void wait() override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_; });
    }

    std::size_t packetsDelivered() const override { return delivered_; }
    std::size_t packetsLost() const override { return lost_; }

  private:
    // Each packet is fed once the time it lasts has passed, as a microphone delivers it.
    void run() {
        WAVEFORMATEX header;
        std::memcpy(&header, wav_.format.data(), sizeof header);
        // A hundredth of a second per packet, with at least one frame.
        const std::size_t packetFrames = std::max<std::size_t>(1, header.nSamplesPerSec / 100);
        const std::size_t packetBytes = packetFrames * header.nBlockAlign;
        const auto start = std::chrono::steady_clock::now();
        std::size_t framesPlayed = 0;
        for (std::size_t at = 0; at < wav_.frames.size(); at += packetBytes) {
            const std::size_t bytes = std::min(packetBytes, wav_.frames.size() - at);
            framesPlayed += bytes / header.nBlockAlign;
            // Timed from the start by total frames, so one late wake does not shift later packets.
            const auto due = start + std::chrono::nanoseconds(framesPlayed * 1000000000ull /
                                                              header.nSamplesPerSec);
            // True only on a stop; a time-out means the packet is due.
            if (waitForStop(due)) {
                break;
            }
            const bool taken = simulatedAudioEndpoints().feedPacket(
                endpointId_, std::span<const BYTE>(wav_.frames.data() + at, bytes));
            ++(taken ? delivered_ : lost_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set after a stop as well, so wait() also returns then.
        finished_ = true;
        changed_.notify_all();
    }

    bool waitForStop(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, until, [&] { return stop_; });
    }

    const std::wstring endpointId_;
    const WavData wav_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool finished_ = false;
    std::atomic<std::size_t> delivered_{0};
    std::atomic<std::size_t> lost_{0};
    std::thread thread_;
};

MixFormat makeFormat(WORD tag, DWORD sampleRate, WORD channels, WORD bits, WORD extraBytes) {
    WAVEFORMATEX header{};
    header.wFormatTag = tag;
    header.nChannels = channels;
    header.nSamplesPerSec = sampleRate;
    // Example: stereo 16-bit gives an nBlockAlign of 4 and an nAvgBytesPerSec of 48000 × 4 =
    // 192000.
    header.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
    header.nAvgBytesPerSec = sampleRate * header.nBlockAlign;
    header.wBitsPerSample = bits;
    header.cbSize = extraBytes;
    // The extra bytes stay zero until a caller fills them.
    MixFormat format(sizeof header + extraBytes, 0);
    std::memcpy(format.data(), &header, sizeof header);
    return format;
}

}  // namespace

MixFormat pcmMixFormat(DWORD sampleRate, WORD channels, WORD bitsPerSample) {
    return makeFormat(WAVE_FORMAT_PCM, sampleRate, channels, bitsPerSample, 0);
}

MixFormat floatMixFormat(DWORD sampleRate, WORD channels) {
    return makeFormat(WAVE_FORMAT_IEEE_FLOAT, sampleRate, channels, 32, 0);
}

MixFormat extensibleMixFormat(DWORD sampleRate, WORD channels, WORD containerBits, WORD validBits,
                              const GUID& subFormat) {
    // 22 bytes: the extensible block is 40 bytes against WAVEFORMATEX's 18.
    const auto extra = static_cast<WORD>(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
    MixFormat format =
        makeFormat(WAVE_FORMAT_EXTENSIBLE, sampleRate, channels, containerBits, extra);
    WAVEFORMATEXTENSIBLE extensible;
    std::memcpy(&extensible, format.data(), sizeof extensible);
    extensible.Samples.wValidBitsPerSample = validBits;
    // Sets the lowest channels bits, e.g. 3 for stereo. 32 or more channels get an empty mask,
    // because a shift that far is not defined for a 32-bit value.
    extensible.dwChannelMask = channels < 32 ? (DWORD{1} << channels) - 1 : 0;
    extensible.SubFormat = subFormat;
    std::memcpy(format.data(), &extensible, sizeof extensible);
    return format;
}

WAVEFORMATEX mixFormatHeader(const MixFormat& format) {
    WAVEFORMATEX header{};
    // A buffer shorter than the header leaves the remaining fields 0; its nBlockAlign then reads
    // 0, which feedPacket refuses.
    std::memcpy(&header, format.data(), std::min(sizeof header, format.size()));
    return header;
}

void SimulatedAudioEndpoints::reset() {
    State& state = sharedState();
    // Waits before the State mutex is taken, since a callback being delivered may call interface
    // methods, and enter takes that mutex.
    state.hub.waitIdle();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& endpoint : state.endpoints) {
        // Objects holding these endpoints now refuse new streams, and invalidating the streams
        // wakes their readers.
        endpoint->present = false;
        endpoint->invalidateStreams();
    }
    state.endpoints.clear();
    state.defaultId.clear();
    state.failures.clear();
    // Registrations, live objects and queued notifications are untouched.
    state.calls.clear();
}

bool SimulatedAudioEndpoints::addEndpoint(const SimulatedEndpoint& endpoint) {
    const MixFormat& format = endpoint.mixFormat;
    // The size test comes first, so cbSize is only read from a buffer that holds a whole header.
    if (endpoint.id.empty() || format.size() < sizeof(WAVEFORMATEX) ||
        format.size() != sizeof(WAVEFORMATEX) + mixFormatHeader(format).cbSize) {
        return false;
    }
    State& state = sharedState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.find(endpoint.id)) {
            return false;
        }
        state.endpoints.push_back(std::make_shared<Endpoint>(endpoint));
    }
    // The id is captured by value because the hub's thread runs the lambda later.
    state.hub.post(
        [id = endpoint.id](IMMNotificationClient* client) { client->OnDeviceAdded(id.c_str()); });
    return true;
}

bool SimulatedAudioEndpoints::removeEndpoint(const std::wstring& id) {
    State& state = sharedState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto endpoint = state.find(id);
        if (!endpoint) {
            return false;
        }
        // The endpoint leaves the list but lives on while devices or clients hold it.
        std::erase(state.endpoints, endpoint);
        endpoint->present = false;
        endpoint->invalidateStreams();
        // The default is cleared without a default-change notification.
        if (state.defaultId == id) {
            state.defaultId.clear();
        }
    }
    notifyDeviceRemoved(id);
    return true;
}

bool SimulatedAudioEndpoints::setEndpointState(const std::wstring& id, DWORD newState) {
    State& state = sharedState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto endpoint = state.find(id);
        if (!endpoint) {
            return false;
        }
        endpoint->spec.state = newState;
        // Returning to active does not revive earlier streams, because invalidated is never
        // cleared.
        if (newState != DEVICE_STATE_ACTIVE) {
            endpoint->invalidateStreams();
        }
    }
    notifyStateChanged(id, newState);
    return true;
}

void SimulatedAudioEndpoints::setDefaultEndpoint(const std::wstring& id) {
    State& state = sharedState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The id is not checked against the set; an empty id reaches clients as a null id.
        state.defaultId = id;
    }
    state.hub.post([id](IMMNotificationClient* client) {
        client->OnDefaultDeviceChanged(eCapture, eConsole, id.empty() ? nullptr : id.c_str());
    });
}

void SimulatedAudioEndpoints::failCall(SimulatedCall call, HRESULT status,
                                       const std::wstring& endpointId, unsigned times) {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A later failCall for the same call replaces the pending one.
    state.failures.insert_or_assign(call, State::Failure{status, endpointId, times});
}

void SimulatedAudioEndpoints::clearFailures() {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failures.clear();
}

std::size_t SimulatedAudioEndpoints::callCount(SimulatedCall call) const {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.calls.find(call);
    return it == state.calls.end() ? 0 : it->second;
}

bool SimulatedAudioEndpoints::waitForCallCount(SimulatedCall call, std::size_t count,
                                               std::chrono::milliseconds timeout) {
    State& state = sharedState();
    std::unique_lock<std::mutex> lock(state.mutex);
    // operator[] adds a zero entry for a call never made.
    return state.callMade.wait_for(lock, timeout, [&] { return state.calls[call] >= count; });
}

bool SimulatedAudioEndpoints::feedPacket(const std::wstring& id, std::span<const BYTE> frames,
                                         DWORD flags) {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    if (!endpoint) {
        return false;
    }
    const WORD blockAlign = mixFormatHeader(endpoint->spec.mixFormat).nBlockAlign;
    // The zero check prevents the division below. Example: 3840 bytes in an 8-byte block make 480
    // frames, while 3841 bytes are refused.
    if (blockAlign == 0 || frames.empty() || frames.size() % blockAlign != 0) {
        return false;
    }
    const Packet packet{std::vector<BYTE>(frames.begin(), frames.end()),
                        static_cast<UINT32>(frames.size() / blockAlign), flags};
    bool taken = false;
    for (const auto& stream : endpoint->liveStreams()) {
        // offer is evaluated before ||, so every live stream still gets the packet after one has
        // taken it.
        taken = stream->offer(packet) || taken;
    }
    return taken;
}

bool SimulatedAudioEndpoints::invalidateStreams(const std::wstring& id) {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    // Returns false for an unknown id and for an endpoint with no live stream.
    return endpoint && endpoint->invalidateStreams();
}

std::size_t SimulatedAudioEndpoints::startedStreams(const std::wstring& id) const {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto endpoint = state.find(id);
    if (!endpoint) {
        return 0;
    }
    const auto live = endpoint->liveStreams();
    // running() excludes streams that are stopped or invalidated.
    return static_cast<std::size_t>(std::count_if(
        live.begin(), live.end(), [](const auto& stream) { return stream->running(); }));
}

bool SimulatedAudioEndpoints::waitForDrain(const std::wstring& id,
                                           std::chrono::milliseconds timeout) {
    // One deadline is shared by all streams, so the whole call waits at most timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<Stream>> streams;
    {
        State& state = sharedState();
        // Waiting happens after the mutex is released: ReleaseBuffer calls enter, which takes the
        // State mutex, so holding it here would stop readers draining until the deadline.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const auto endpoint = state.find(id)) {
            streams = endpoint->liveStreams();
        }
    }
    return std::all_of(streams.begin(), streams.end(),
                       [&](const auto& stream) { return stream->waitForDrain(deadline); });
}

void SimulatedAudioEndpoints::notifyDeviceRemoved(const std::wstring& id) {
    // Only posts; the set is unchanged.
    sharedState().hub.post(
        [id](IMMNotificationClient* client) { client->OnDeviceRemoved(id.c_str()); });
}

void SimulatedAudioEndpoints::notifyStateChanged(const std::wstring& id, DWORD newState) {
    sharedState().hub.post([id, newState](IMMNotificationClient* client) {
        client->OnDeviceStateChanged(id.c_str(), newState);
    });
}

void SimulatedAudioEndpoints::waitForNotifications() {
    sharedState().hub.waitIdle();
}

std::size_t SimulatedAudioEndpoints::registeredClients() const {
    return sharedState().hub.size();
}

std::unique_ptr<SimulatedPlayback> SimulatedAudioEndpoints::playWavFile(
    const std::wstring& id, const std::filesystem::path& path, std::string& error) {
    // The file is read before the State mutex is taken, so no file input runs under it.
    auto wav = readWavFile(path, error);
    if (!wav) {
        return nullptr;
    }
    {
        State& state = sharedState();
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto endpoint = state.find(id);
        if (!endpoint) {
            error = "no endpoint has this id";
            return nullptr;
        }
        // The endpoint may be in any state; only its existence and mix format are checked.
        if (endpoint->spec.mixFormat != wav->format) {
            error = "the file's format is not the endpoint's mix format";
            return nullptr;
        }
    }
    // The playback keeps only the id and feeds whichever endpoint has it when each packet falls
    // due.
    return std::make_unique<WavPlayback>(id, std::move(*wav));
}

std::size_t SimulatedAudioEndpoints::liveObjects() const {
    // An atomic load; objects may be created or destroyed meanwhile on other threads.
    return gLiveObjects;
}

HRESULT SimulatedAudioEndpoints::enterCall(SimulatedCall call, const std::wstring& endpointId) {
    State& state = sharedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counted before any failure is applied, so failed calls are counted too.
    ++state.calls[call];
    state.callMade.notify_all();
    const auto it = state.failures.find(call);
    if (it == state.failures.end() ||
        (!it->second.endpointId.empty() && it->second.endpointId != endpointId)) {
        return S_OK;
    }
    const HRESULT status = it->second.status;
    // A remaining of 0 never runs out. Example: a remaining of 2 fails two matching calls and
    // erases the entry on the second.
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        state.failures.erase(it);
    }
    return status;
}

SimulatedAudioEndpoints& simulatedAudioEndpoints() {
    static SimulatedAudioEndpoints endpoints;
    return endpoints;
}

std::optional<MixFormat> mixFormatOfWavFile(const std::filesystem::path& path, std::string& error) {
    auto wav = readWavFile(path, error);
    if (!wav) {
        return std::nullopt;
    }
    return std::move(wav->format);
}

HRESULT createSimulatedDeviceEnumerator(REFIID iid, void** object) {
    // CoCreateInstance failures are injected here, before any object exists.
    if (const HRESULT hr = enter(SimulatedCall::CoCreateInstance, {}); FAILED(hr)) {
        return hr;
    }
    auto* enumerator = new Enumerator();
    const HRESULT hr = enumerator->QueryInterface(iid, object);
    // QueryInterface adds the caller's reference and Release drops the one from creation. An
    // unsupported iid therefore destroys the enumerator, while a supported one leaves the caller
    // as its only holder.
    enumerator->Release();
    return hr;
}

}  // namespace korvel::platform

#endif  // !_WIN32
