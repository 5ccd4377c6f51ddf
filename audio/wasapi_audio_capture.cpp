/*
 * Implements capture over WASAPI. The constructor enters the multithreaded apartment, creates the
 * endpoint enumerator and registers a notification client whose reports set deviceLost_ only for
 * the selected endpoint. startCapture opens an event-driven shared stream on the mix format and
 * starts captureThreadMain. That thread drains packets, converts each one to mono and hands it to
 * deliver, which fills the one-second ring and then calls the audio callback. The thread ends when
 * stopCapture clears capturing_ or when a loss is flagged; after a loss it calls the stream-ended
 * callback.
 */
#include "audio/wasapi_audio_capture.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "audio/sample_format.h"
#include "common/logger.h"
#include "platform/win_combaseapi.h"
#include "platform/win_propsys.h"
#include "platform/win_synchapi.h"

namespace korvel::audio {
namespace {

using common::logError;
using common::logInfo;
using common::logWarn;

// In 100-nanosecond units.
constexpr REFERENCE_TIME kStreamBufferDuration = 10000000;  // one second
// The wait times out so that the loop rechecks its flags even when no event arrives.
constexpr DWORD kWaitTimeoutMs = 100;

std::optional<std::wstring> endpointId(IMMDevice* device) {
    LPWSTR raw = nullptr;
    // GetId allocates the string with the COM task allocator; TaskMemPtr frees it after the copy.
    if (FAILED(device->GetId(&raw)) || raw == nullptr) {
        return std::nullopt;
    }
    const TaskMemPtr<wchar_t> id(raw);
    return std::wstring(id.get());
}

std::wstring friendlyName(IMMDevice* device) {
    ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.receive()))) {
        return {};
    }
    PROPVARIANT value;
    // PropVariantInit makes the later clear valid even when GetValue fails. Only a non-null wide
    // string is taken; any other variant type leaves the name empty.
    PropVariantInit(&value);
    std::wstring name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr) {
        name = value.pwszVal;
    }
    PropVariantClear(&value);
    return name;
}

TaskMemPtr<WAVEFORMATEX> mixFormat(IAudioClient* client, HRESULT& hr) {
    WAVEFORMATEX* raw = nullptr;
    hr = client->GetMixFormat(&raw);
    // On failure no pointer is kept, and hr carries the error for the caller's log.
    return TaskMemPtr<WAVEFORMATEX>(SUCCEEDED(hr) ? raw : nullptr);
}

// Each code unit keeps its low 7 bits, so that any name can go into a narrow log line.
std::string narrowForLog(const std::wstring& name) {
    std::string narrow(name.size(), '\0');
    std::transform(name.begin(), name.end(), narrow.begin(),
                   [](wchar_t unit) { return static_cast<char>(unit & 0x7F); });
    return narrow;
}

// The old callback is destroyed once the lock is released.
template <typename Callback>
void replaceCallback(std::mutex& mutex, Callback& slot, Callback callback) {
    Callback previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking callbackMutex_ waits for a delivery under way, because deliver holds the lock
        // while it calls.
        previous = std::exchange(slot, std::move(callback));
    }
}

}  // namespace

std::unique_ptr<IAudioCapture> createWASAPICapture() {
    return std::make_unique<WASAPIAudioCapture>();
}

WASAPIAudioCapture::WASAPIAudioCapture() : apartment_(COINIT_MULTITHREADED) {
    // Without the apartment the enumerator stays null, so every method that needs it returns
    // nothing or false.
    if (!apartment_.entered()) {
        return;
    }
    const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                        IID_IMMDeviceEnumerator, enumerator_.receiveVoid());
    if (FAILED(hr)) {
        logError("Failed to create device enumerator: ", hr);
        return;
    }
    // The callback reaches this object only between registration and the unregistration in
    // the destructor, which waits for a notification under way.
    notificationClient_ = ComPtr<DeviceNotificationClient>(
        new DeviceNotificationClient([this](const std::wstring& id) { onDeviceLost(id); }));
    enumerator_->RegisterEndpointNotificationCallback(notificationClient_.get());
}

WASAPIAudioCapture::~WASAPIAudioCapture() {
    // The stream is stopped and its thread joined before unregistering, so no capture thread
    // outlives the object.
    stopCapture();
    if (enumerator_ && notificationClient_) {
        enumerator_->UnregisterEndpointNotificationCallback(notificationClient_.get());
    }
    // Drops this object's reference; the client deletes itself when its count reaches zero.
    notificationClient_.reset();
}

std::vector<AudioDeviceInfo> WASAPIAudioCapture::enumerateDevices() {
    std::vector<AudioDeviceInfo> devices;
    ComPtr<IMMDeviceCollection> collection;
    if (!enumerator_ || FAILED(enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE,
                                                               collection.receive()))) {
        return devices;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) {
        // A failed count yields an empty list rather than an error.
        count = 0;
    }
    std::wstring defaultId;
    ComPtr<IMMDevice> defaultDevice;
    if (SUCCEEDED(
            enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, defaultDevice.receive()))) {
        // A failed lookup leaves defaultId empty, so no entry is marked default.
        defaultId = endpointId(defaultDevice.get()).value_or(std::wstring());
    }
    for (UINT index = 0; index < count; ++index) {
        ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(index, device.receive()))) {
            continue;
        }
        AudioDeviceInfo info = readDeviceInfo(device.get());
        // An endpoint whose id could not be read is not the default one.
        info.isDefault = !defaultId.empty() && info.id == defaultId;
        devices.push_back(std::move(info));
    }
    return devices;
}

bool WASAPIAudioCapture::selectDeviceByPattern(const std::wstring& pattern) {
    const std::vector<AudioDeviceInfo> devices = enumerateDevices();
    const auto match = std::find_if(devices.begin(), devices.end(), [&](const auto& device) {
        // An empty pattern matches the first endpoint; an endpoint with an empty name matches only
        // the empty pattern.
        return device.name.find(pattern) != std::wstring::npos;
    });
    if (match == devices.end()) {
        logWarn("No device found matching pattern");
        return false;
    }
    return selectDeviceById(match->id);
}

bool WASAPIAudioCapture::selectDeviceById(const std::wstring& id) {
    if (!enumerator_) {
        return false;
    }
    // Stopping first ends the old stream's thread before device_ is replaced.
    stopCapture();
    ComPtr<IMMDevice> device;
    const HRESULT hr = enumerator_->GetDevice(id.c_str(), device.receive());
    if (FAILED(hr)) {
        logError("Failed to get device: ", hr);
        return false;
    }
    device_ = std::move(device);
    AudioDeviceInfo info = readDeviceInfo(device_.get());
    const std::string name = narrowForLog(info.name);
    {
        // Under deviceMutex_, a loss report for the old endpoint lands either before this swap,
        // and is cleared here, or after it, where it compares against the new id and is ignored.
        std::lock_guard<std::mutex> lock(deviceMutex_);
        currentDevice_ = std::move(info);
        deviceLost_ = false;
    }
    logInfo("Selected audio device: ", name);
    return true;
}

AudioDeviceInfo WASAPIAudioCapture::readDeviceInfo(IMMDevice* device) {
    AudioDeviceInfo info;
    if (device == nullptr) {
        return info;
    }
    info.id = endpointId(device).value_or(std::wstring());
    info.name = friendlyName(device);
    ComPtr<IAudioClient> client;
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.receiveVoid());
    if (SUCCEEDED(hr)) {
        // A failed activation or mix-format query leaves rate, channels and bits at zero.
        if (const auto format = mixFormat(client.get(), hr)) {
            info.sampleRate = format->nSamplesPerSec;
            info.channels = format->nChannels;
            info.bitsPerSample = format->wBitsPerSample;
        }
    }
    return info;
}

AudioDeviceInfo WASAPIAudioCapture::getCurrentDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return currentDevice_;
}

void WASAPIAudioCapture::onDeviceLost(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // Losses of other endpoints are ignored, and so is any loss while the current device has no
    // id.
    if (currentDevice_.id.empty() || id != currentDevice_.id) {
        return;
    }
    logWarn("Audio device disconnected");
    deviceLost_ = true;
}

bool WASAPIAudioCapture::startCapture() {
    // A second start while running succeeds without touching the stream.
    if (capturing_) {
        return true;
    }
    if (!device_) {
        logError("No device selected");
        return false;
    }
    if (deviceLost_) {
        logError("Device has been disconnected");
        return false;
    }
    HRESULT hr =
        device_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, audioClient_.receiveVoid());
    if (FAILED(hr)) {
        logError("Failed to activate audio client: ", hr);
        return false;
    }
    auto format = mixFormat(audioClient_.get(), hr);
    if (!format) {
        logError("Failed to get mix format: ", hr);
        return false;
    }
    // Copies: the format is packed, and the log call takes its arguments by reference.
    const DWORD sampleRate = format->nSamplesPerSec;
    const WORD sourceChannels = format->nChannels;
    const WORD bitsPerSample = format->wBitsPerSample;
    sampleRate_ = sampleRate;
    sourceChannels_ = sourceChannels;
    // Output is always mono, whatever the source channel count.
    channels_ = 1;
    sampleFormat_ = classifySampleFormat(format.get());
    logInfo("Audio format: ", sampleRate, " Hz, ", sourceChannels, " channels, ", bitsPerSample,
            " bits");
    if (sampleFormat_ == SampleFormat::Unknown) {
        logError("Unsupported audio format");
        return false;
    }
    // The stream opens on the same mix format, so packets arrive in the layout just classified.
    hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                  kStreamBufferDuration, 0, format.get(), nullptr);
    // The format is freed once Initialize has returned; nothing after this needs it.
    format.reset();
    if (FAILED(hr)) {
        logError("Failed to initialize audio client: ", hr);
        return false;
    }
    // An auto-reset event, so each signal wakes one wait; stopCapture signals it to wake the
    // thread so that it sees capturing_ cleared.
    captureEvent_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!captureEvent_) {
        logError("Failed to create capture event");
        return false;
    }
    // The chain stops at the first failure and leaves hr holding that error for the check below.
    if (hr = audioClient_->SetEventHandle(captureEvent_.get()); FAILED(hr)) {
        logError("Failed to set event handle: ", hr);
    } else if (hr = audioClient_->GetService(IID_IAudioCaptureClient, captureClient_.receiveVoid());
               FAILED(hr)) {
        logError("Failed to get capture client: ", hr);
    } else if (hr = audioClient_->Start(); FAILED(hr)) {
        logError("Failed to start audio client: ", hr);
    }
    if (FAILED(hr)) {
        captureEvent_.reset();
        return false;
    }
    // The lost flag is false here; clearing it again could swallow a loss reported meanwhile.
    capturing_ = true;
    // capturing_ is set before the thread starts, because its loop exits at once while the flag is
    // false.
    captureThread_ = std::thread(&WASAPIAudioCapture::captureThreadMain, this);
    logInfo("Audio capture started (output: mono float32)");
    return true;
}

void WASAPIAudioCapture::stopCapture() {
    // exchange lets only one caller, the one that sees true, tear the stream down; every later
    // call returns at once.
    if (!capturing_.exchange(false)) {
        return;
    }
    if (captureEvent_) {
        // Wakes the thread at once instead of letting it wait out its timeout.
        SetEvent(captureEvent_.get());
    }
    if (captureThread_.joinable()) {
        captureThread_.join();
    }
    if (audioClient_) {
        // The client is stopped only after the thread has joined, so no GetBuffer call can be
        // under way.
        audioClient_->Stop();
    }
    captureEvent_.reset();
    captureClient_.reset();
    audioClient_.reset();
    logInfo("Audio capture stopped");
}

bool WASAPIAudioCapture::isCapturing() {
    // A flagged loss reports not capturing even before the thread has ended.
    return capturing_ && !deviceLost_;
}

bool WASAPIAudioCapture::takeBufferedAudio(std::vector<float>& samples) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return buffer_.take(samples);
}

void WASAPIAudioCapture::setAudioCallback(AudioCallback callback) {
    replaceCallback(callbackMutex_, callback_, std::move(callback));
}

void WASAPIAudioCapture::setStreamEndedCallback(StreamEndedCallback callback) {
    replaceCallback(callbackMutex_, streamEnded_, std::move(callback));
}

uint32_t WASAPIAudioCapture::getSampleRate() {
    return sampleRate_;
}

uint16_t WASAPIAudioCapture::getChannelCount() {
    return channels_;
}

void WASAPIAudioCapture::captureThreadMain() {
    const ComApartment apartment(COINIT_MULTITHREADED);
    std::vector<float> mono;  // reused, so that packets cost no allocation once it has grown
    while (capturing_ && !deviceLost_) {
        if (WaitForSingleObject(captureEvent_.get(), kWaitTimeoutMs) == WAIT_OBJECT_0 &&
            capturing_ && !deviceLost_) {
            processPackets(mono);
        }
    }
    // Only a loss reports the end, not a stop; capturing_ stays true after a loss until
    // stopCapture is called.
    if (deviceLost_) {
        reportLostStream();
    }
}

// A drain under way delivers every packet it finds: the flags are tested only between drains.
void WASAPIAudioCapture::processPackets(std::vector<float>& mono) {
    for (;;) {
        UINT32 nextFrames = 0;
        HRESULT hr = captureClient_->GetNextPacketSize(&nextFrames);
        // Zero frames means nothing is waiting for now; an invalidated device also ends the drain,
        // after flagging the loss.
        if (FAILED(hr) || nextFrames == 0) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
                markInvalidated();
            }
            return;
        }
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
                markInvalidated();
            }
            return;
        }
        // An empty packet is still released, with zero frames, to match the GetBuffer call.
        if (frames == 0) {
            captureClient_->ReleaseBuffer(0);
            return;
        }
        // assign zeroes the vector, so a silent packet is delivered as zeros without reading data:
        // 480 frames become 480 floats.
        mono.assign(frames, 0.0f);
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0) {
            convertToMono(data, frames, mono);
        }
        deliver(mono);
        captureClient_->ReleaseBuffer(frames);
    }
}

void WASAPIAudioCapture::convertToMono(const BYTE* data, UINT32 frames, std::vector<float>& mono) {
    mixToMono(data, frames, sourceChannels_, sampleFormat_, mono.data());
}

// The buffer lock is released before the callback lock is taken: they are never held together.
void WASAPIAudioCapture::deliver(const std::vector<float>& mono) {
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        // The capacity is the sample rate, so the ring holds one second: 48000 samples at 48 kHz.
        buffer_.append(mono.data(), mono.size(), sampleRate_);
    }
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (callback_) {
        // The callback runs under callbackMutex_, which is why setAudioCallback waits for it to
        // finish.
        callback_(mono.data(), mono.size());
    }
}

// On the capture thread after its last drain: no packet can follow the report.
void WASAPIAudioCapture::reportLostStream() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (streamEnded_) {
        // Called at most once per run of the thread, which returns right after.
        streamEnded_();
    }
}

void WASAPIAudioCapture::markInvalidated() {
    // processPackets returns right after this, and the loop then exits and reports the stream's
    // end.
    deviceLost_ = true;
    logWarn("Audio device invalidated during capture");
}

}  // namespace korvel::audio
