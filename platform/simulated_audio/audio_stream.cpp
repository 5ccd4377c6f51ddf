/*
 * Models one shared-mode capture stream. AudioClient::Initialize checks the requested format
 * against the endpoint's mix format, sizes a Stream from the buffer duration and records it on the
 * endpoint, and GetService hands out a CaptureClient that shares that Stream. The endpoint side
 * feeds packets through offer, which accepts them only after Start and while the stream is valid.
 * The reader takes packets one at a time with GetBuffer and ReleaseBuffer. Every COM method first
 * passes through enterCall, so each call is counted and an injected failure replaces the real
 * result; locks nest as the client's mutex, then the set's or the stream's.
 */
#include "platform/simulated_audio/audio_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/simulated_audio/com_object.h"
#include "platform/simulated_audio/endpoint_set.h"
#include "platform/win_combaseapi.h"
#include "platform/win_synchapi.h"

namespace korvel::platform::simulation {

// Room is measured against queuedFrames, which still counts a packet handed out by GetBuffer. With
// capacity 960 and 480 frames queued, a 600-frame packet gets NoRoom and is not queued at all.
Stream::Offer Stream::offer(const Packet& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started || invalidated) {
        return Offer::NotRunning;
    }
    if (packet.frames > capacity - queuedFrames) {
        return Offer::NoRoom;
    }
    packets.push_back(packet);
    queuedFrames += packet.frames;
    signal();
    return Offer::Taken;
}

// Also wakes the event and every waitForDrain caller, so a waiting reader sees
// AUDCLNT_E_DEVICE_INVALIDATED on its next GetNextPacketSize or GetBuffer.
void Stream::invalidate() {
    std::lock_guard<std::mutex> lock(mutex);
    invalidated = true;
    signal();
    drained.notify_all();
}

bool Stream::running() {
    std::lock_guard<std::mutex> lock(mutex);
    return started && !invalidated;
}

// Returns false only when the deadline passes first. ReleaseBuffer, invalidate and Stop notify
// drained, so the predicate is rechecked whenever one of its inputs changes.
bool Stream::waitForDrain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return drained.wait_until(
        lock, deadline, [&] { return (packets.empty() && !current) || invalidated || !started; });
}

// Does nothing until SetEventHandle has stored a handle, so packets offered before that raise no
// event.
void Stream::signal() {
    if (event != nullptr) {
        SetEvent(event);
    }
}

namespace {

// REFERENCE_TIME counts 100-nanosecond units, so one second is ten million of them.
constexpr LONGLONG kReferenceTimePerSecond = 10000000;

// Reader side of one Stream. Holding the shared_ptr keeps the stream and any handed-out packet
// alive after the AudioClient is released.
class CaptureClient : public ComObject<IAudioCaptureClient, IID_IAudioCaptureClient> {
  public:
    CaptureClient(std::wstring endpointId, std::shared_ptr<Stream> stream)
        : endpointId_(std::move(endpointId)), stream_(std::move(stream)) {}

    // Reports the oldest queued packet, not one already handed out. *frames is zeroed first, so
    // every failure, injected ones included, leaves 0.
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (frames == nullptr) {
            return E_POINTER;
        }
        *frames = 0;
        if (const HRESULT hr = enterCall(SimulatedCall::GetNextPacketSize, endpointId_);
            FAILED(hr)) {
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
        if (const HRESULT hr = enterCall(SimulatedCall::GetBuffer, endpointId_); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(stream_->mutex);
        if (stream_->invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Only one packet may be out at a time; the previous one must go through ReleaseBuffer
        // first.
        if (stream_->current) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        if (stream_->packets.empty()) {
            // A success code with null data and 0 frames. The reader gets it on an empty queue
            // whether or not the stream is started.
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        // The returned data pointer points into current, which stays in place until ReleaseBuffer
        // moves or resets it.
        stream_->current = std::move(stream_->packets.front());
        stream_->packets.pop_front();
        *data = stream_->current->data.data();
        *frames = stream_->current->frames;
        *flags = stream_->current->flags;
        // devicePosition counts the frames of every packet fully released before this one.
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
        if (const HRESULT hr = enterCall(SimulatedCall::ReleaseBuffer, endpointId_); FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> lock(stream_->mutex);
        if (!stream_->current) {
            return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        }
        // Partial releases are refused: with a 480-frame packet out, ReleaseBuffer(200) returns
        // E_INVALIDARG and the packet stays out.
        if (frames != 0 && frames != stream_->current->frames) {
            return E_INVALIDARG;
        }
        if (frames == 0) {
            // queuedFrames still counts the returned packet, so its room is not freed until a full
            // release.
            stream_->packets.push_front(std::move(*stream_->current));
        } else {
            stream_->queuedFrames -= frames;
            stream_->position += frames;
        }
        stream_->current.reset();
        stream_->drained.notify_all();
        // The release stands even on an invalidated stream; only the status reports the
        // invalidation.
        return stream_->invalidated ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }

  private:
    const std::wstring endpointId_;
    const std::shared_ptr<Stream> stream_;
};

// Owns at most one Stream, created by Initialize. mutex_ guards stream_ and is taken before the
// stream's own mutex.
class AudioClient : public ComObject<IAudioClient, IID_IAudioClient> {
  public:
    explicit AudioClient(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                         REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        // The call is counted, and may fail by injection, before the format pointer is checked.
        if (const HRESULT hr = enterCall(SimulatedCall::Initialize, id()); FAILED(hr)) {
            return hr;
        }
        if (format == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A second Initialize on the same client fails, even with the same arguments.
        if (stream_) {
            return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> stateLock(state.mutex);
        // The usable() check and the push onto endpoint_->streams both happen under the set's
        // mutex, which guards the endpoint's fields.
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
        // Capacity in frames comes from the buffer duration: 200000 at 48000 Hz gives 200000 *
        // 48000 / 10000000 = 960. A duration of 0 or less still gives 1 frame.
        const auto frames =
            std::max<LONGLONG>(1, bufferDuration * header.nSamplesPerSec / kReferenceTimePerSecond);
        stream_ = std::make_shared<Stream>(header.nBlockAlign, static_cast<UINT32>(frames),
                                           (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0);
        // The endpoint keeps only a weak reference, so the stream ends once this client and its
        // capture clients are released.
        endpoint_->streams.push_back(stream_);
        return S_OK;
    }

    // Unlike Initialize, this needs the endpoint only to be present, not active. The copy is in
    // task memory for the caller to free with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (format == nullptr) {
            return E_POINTER;
        }
        *format = nullptr;
        if (const HRESULT hr = enterCall(SimulatedCall::GetMixFormat, id()); FAILED(hr)) {
            return hr;
        }
        EndpointSet& state = endpointSet();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!endpoint_->present) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        const MixFormat& mix = endpoint_->spec.mixFormat;
        void* copy = CoTaskMemAlloc(mix.size());
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(copy, mix.data(), mix.size());
        *format = static_cast<WAVEFORMATEX*>(copy);
        return S_OK;
    }

    // Start only lets offer accept packets; nothing here produces data.
    HRESULT STDMETHODCALLTYPE Start() override {
        return withStream(SimulatedCall::Start, [](Stream& stream) {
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

    // Queued packets stay queued and can still be read. Waiters on drained are woken because
    // !started ends their wait, and a second Stop gives S_FALSE.
    HRESULT STDMETHODCALLTYPE Stop() override {
        return withStream(SimulatedCall::Stop, [](Stream& stream) {
            const bool wasStarted = std::exchange(stream.started, false);
            stream.drained.notify_all();
            return wasStarted ? S_OK : S_FALSE;
        });
    }

    // Refused unless Initialize was given AUDCLNT_STREAMFLAGS_EVENTCALLBACK; a later call replaces
    // the handle.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        return withStream(SimulatedCall::SetEventHandle, [event](Stream& stream) {
            if (event == nullptr || !stream.eventCallback) {
                return E_INVALIDARG;
            }
            stream.event = event;
            return S_OK;
        });
    }

    // Only IAudioCaptureClient is served. Each call makes a new capture client with one reference,
    // sharing this client's stream.
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override {
        if (service == nullptr) {
            return E_POINTER;
        }
        *service = nullptr;
        if (const HRESULT hr = enterCall(SimulatedCall::GetService, id()); FAILED(hr)) {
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
    const std::wstring& id() const { return endpoint_->spec.id; }

    // Shared path of Start, Stop and SetEventHandle: it counts the call, requires Initialize, and
    // runs the operation with both this client's mutex and the stream's mutex held.
    template <typename Operation>
    HRESULT withStream(SimulatedCall call, Operation operation) {
        if (const HRESULT hr = enterCall(call, id()); FAILED(hr)) {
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

}  // namespace

// No call is counted here; Device::Activate does the counting.
IAudioClient* createAudioClient(std::shared_ptr<Endpoint> endpoint) {
    return new AudioClient(std::move(endpoint));
}

}  // namespace korvel::platform::simulation
