// The capture interface: lists microphones, selects one, and delivers its sound as mono
// 32-bit float blocks through a callback on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::audio {

struct AudioDeviceInfo {
    std::wstring id;    // the endpoint id exactly as the system gives it
    std::wstring name;  // empty when the friendly name is missing or not text
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;  // container bits of the mix format
    bool isDefault = false;      // set only in enumerateDevices results
};

// The sample layout of a mix format.
enum class SampleFormat {
    Unknown = 0,
    Float32 = 1,
    Int16 = 2,
    Int24 = 3,  // packed in 3 bytes
    Int32 = 4,
};

// frameCount mono floats, valid only during the call.
using AudioCallback = std::function<void(const float* samples, size_t frameCount)>;

// Told that the stream has ended by itself because its endpoint was lost: no packet follows
// until a new selection and start.
using StreamEndedCallback = std::function<void()>;

// The id of an endpoint that was removed, disabled or unplugged.
using DeviceLostCallback = std::function<void(const std::wstring& deviceId)>;

class IAudioCapture {
  public:
    virtual ~IAudioCapture() = default;

    // The active capture endpoints in the system's order.
    virtual std::vector<AudioDeviceInfo> enumerateDevices() = 0;
    // Selects the first listed endpoint whose name contains the pattern (case-sensitive).
    virtual bool selectDeviceByPattern(const std::wstring& pattern) = 0;
    // Stops any stream first, also when the selection then fails.
    virtual bool selectDeviceById(const std::wstring& id) = 0;
    virtual bool startCapture() = 0;
    virtual void stopCapture() = 0;
    virtual bool isCapturing() = 0;
    // Moves the buffered last second of mono samples out; false when there is none.
    virtual bool takeBufferedAudio(std::vector<float>& samples) = 0;
    virtual AudioDeviceInfo getCurrentDevice() = 0;
    // Waits for a callback under way; the old callback is never called after this returns.
    // The callback must not call setAudioCallback or stopCapture.
    virtual void setAudioCallback(AudioCallback callback) = 0;
    // Called once a stream has ended because its endpoint was lost, on the capture's thread,
    // under the audio callback's lock and after its last packet, so no packet can follow it.
    // The same rules as for setAudioCallback apply.
    virtual void setStreamEndedCallback(StreamEndedCallback callback) = 0;
    virtual uint32_t getSampleRate() = 0;
    virtual uint16_t getChannelCount() = 0;
};

// Always a live object: without the audio service it lists nothing and selects nothing.
// Create and destroy it on a thread that is in the multithreaded COM apartment.
std::unique_ptr<IAudioCapture> createWASAPICapture();

}  // namespace korvel::audio
