// Microphone capture through WASAPI: shared mode, event-driven, converted to mono float on a
// thread of its own, with endpoint-loss detection through endpoint notifications and the
// stream's own status.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/device_notification_client.h"
#include "audio/recent_audio_buffer.h"
#include "audio/win_resources.h"
#include "platform/win_audioclient.h"
#include "platform/win_mmdeviceapi.h"

namespace korvel::audio {

class WASAPIAudioCapture final : public IAudioCapture {
  public:
    WASAPIAudioCapture();
    ~WASAPIAudioCapture() override;
    WASAPIAudioCapture(const WASAPIAudioCapture&) = delete;
    WASAPIAudioCapture& operator=(const WASAPIAudioCapture&) = delete;

    std::vector<AudioDeviceInfo> enumerateDevices() override;
    bool selectDeviceByPattern(const std::wstring& pattern) override;
    bool selectDeviceById(const std::wstring& id) override;
    bool startCapture() override;
    void stopCapture() override;
    bool isCapturing() override;
    bool takeBufferedAudio(std::vector<float>& samples) override;
    AudioDeviceInfo getCurrentDevice() override;
    void setAudioCallback(AudioCallback callback) override;
    void setStreamEndedCallback(StreamEndedCallback callback) override;
    uint32_t getSampleRate() override;
    uint16_t getChannelCount() override;

  private:
    AudioDeviceInfo readDeviceInfo(IMMDevice* device);
    // On the system's notification thread.
    void onDeviceLost(const std::wstring& id);

    // On the capture thread.
    void captureThreadMain();
    void processPackets(std::vector<float>& mono);
    void convertToMono(const BYTE* data, UINT32 frames, std::vector<float>& mono);
    void deliver(const std::vector<float>& mono);
    void reportLostStream();
    void markInvalidated();

    // First member, so that the apartment is left after every reference is released.
    ComApartment apartment_;
    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<IMMDevice> device_;
    ComPtr<IAudioClient> audioClient_;
    ComPtr<IAudioCaptureClient> captureClient_;
    ComPtr<DeviceNotificationClient> notificationClient_;

    // Guards currentDevice_ against the notification thread, which compares its id, and
    // makes a new selection and a loss report of the same endpoint exclusive. A leaf lock.
    std::mutex deviceMutex_;
    AudioDeviceInfo currentDevice_;

    EventHandle captureEvent_;
    std::thread captureThread_;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> deviceLost_{false};

    std::mutex bufferMutex_;
    RecentAudioBuffer buffer_;  // the last second of mono samples

    std::mutex callbackMutex_;  // held while either callback runs
    AudioCallback callback_;
    StreamEndedCallback streamEnded_;

    // Written by startCapture before the thread starts; read by the thread.
    uint32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    uint16_t sourceChannels_ = 0;
    SampleFormat sampleFormat_ = SampleFormat::Unknown;
};

}  // namespace korvel::audio
