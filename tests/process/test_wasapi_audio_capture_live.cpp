// The WASAPI capture on the system's own Core Audio, fed with sound by the harness that runs this
// program (tests/process/wine-audio-tests.sh: Wine's WASAPI over a PulseAudio of the harness's own,
// whose two null sinks' monitors are the capture endpoints). Each case plays a sound it writes
// itself and checks what the capture delivers: level, pitch, rhythm and the mix to mono.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/device_notification_client.h"
#include "audio/win_resources.h"
#include "platform/win_combaseapi.h"
#include "platform/win_mmdeviceapi.h"
#include "tests/support/audio/capture_collector.h"
#include "tests/support/audio/signals.h"
#include "tests/support/audio/sound_feed.h"
#include "tests/support/os/wine_skips.h"

namespace korvel::audio {
namespace {

using namespace std::chrono_literals;
using testing::CaptureCollector;
using testing::FeedSink;
using testing::kMonoFeed;
using testing::kStereoFeed;

constexpr double kToneFrequency = 1000.0;
constexpr double kToneAmplitude = 8000.0 / 32768.0;

double rms(std::span<const float> samples) {
    return std::sqrt(testing::meanSquare(samples));
}

// Runs of samples above the level, bridging the tone's own zero crossings: [first, last] indices.
std::vector<std::pair<std::size_t, std::size_t>> runsAbove(std::span<const float> samples,
                                                           double level, std::size_t bridge) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= level) {
            continue;
        }
        if (!runs.empty() && i - runs.back().second <= bridge) {
            runs.back().second = i;
        } else {
            runs.emplace_back(i, i);
        }
    }
    return runs;
}

double millisecondsOf(std::size_t samples, std::uint32_t rate) {
    return 1000.0 * static_cast<double>(samples) / rate;
}

class LiveCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::soundFeedAvailable())
            << "no sound feed: run this program through tests/process/wine-audio-tests.sh";
        capture_ = createWASAPICapture();
    }

    AudioDeviceInfo defaultDevice() { return testing::defaultCaptureDevice(*capture_); }
    AudioDeviceInfo deviceNamed(const std::wstring& name) {
        return testing::findCaptureDevice(
            *capture_, [&name](const AudioDeviceInfo& device) { return device.name == name; });
    }
    void startOn(const AudioDeviceInfo& device) {
        testing::startCollecting(*capture_, device, collector_);
    }

    // Plays the sound and waits until the capture has delivered all of it and 100 ms more.
    std::optional<std::size_t> playAndCapture(const FeedSink& sink, const std::string& name,
                                              const std::vector<float>& interleaved,
                                              double onsetLevel) {
        return testing::playAndCollect(sink, name, interleaved, collector_, onsetLevel, 100ms);
    }

    // First: the test's own calls outside a capture need the apartment too.
    const ComApartment apartment_{COINIT_MULTITHREADED};
    CaptureCollector collector_;
    std::unique_ptr<IAudioCapture> capture_;
};

TEST_F(LiveCaptureTest, ListsTheEndpointsWithTheDefaultMarkedAndSelectsEachById) {
    const std::vector<AudioDeviceInfo> devices = capture_->enumerateDevices();
    ASSERT_GE(devices.size(), 2u);
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                            [](const AudioDeviceInfo& device) { return device.isDefault; }),
              1);
    // Wine's mix format is 32-bit float at the source's rate and channel count.
    const AudioDeviceInfo fallback = defaultDevice();
    EXPECT_EQ(fallback.sampleRate, kMonoFeed.rate);
    EXPECT_EQ(fallback.channels, kMonoFeed.channels);
    EXPECT_EQ(fallback.bitsPerSample, 32);
    const AudioDeviceInfo stereo = deviceNamed(testing::kStereoFeedMonitorName);
    EXPECT_EQ(stereo.sampleRate, kStereoFeed.rate);
    EXPECT_EQ(stereo.channels, kStereoFeed.channels);
    EXPECT_EQ(stereo.bitsPerSample, 32);

    for (const AudioDeviceInfo& device : devices) {
        EXPECT_FALSE(device.id.empty());
        EXPECT_FALSE(device.name.empty());
        ASSERT_TRUE(capture_->selectDeviceById(device.id));
        const AudioDeviceInfo current = capture_->getCurrentDevice();
        EXPECT_EQ(current.id, device.id);
        EXPECT_EQ(current.name, device.name);
        EXPECT_EQ(current.sampleRate, device.sampleRate);
        EXPECT_EQ(current.channels, device.channels);
        EXPECT_FALSE(current.isDefault);
    }
    EXPECT_TRUE(capture_->selectDeviceByPattern(L"Korvel Stereo"));
    EXPECT_EQ(capture_->getCurrentDevice().id, stereo.id);
    EXPECT_FALSE(
        capture_->selectDeviceById(L"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"));
    EXPECT_EQ(capture_->getCurrentDevice().id, stereo.id) << "a failed selection keeps the old one";
}

TEST_F(LiveCaptureTest, DeliversAFedToneAtItsLevelAndPitch) {
    startOn(defaultDevice());
    EXPECT_EQ(capture_->getSampleRate(), kMonoFeed.rate);
    EXPECT_EQ(capture_->getChannelCount(), 1);
    const std::uint32_t rate = kMonoFeed.rate;
    const std::vector<float> tone = testing::sine(rate, kToneFrequency, kToneAmplitude, rate);

    const auto onset = playAndCapture(kMonoFeed, "tone", tone, 0.5 * kToneAmplitude);
    ASSERT_TRUE(onset.has_value());

    const std::vector<float> samples = collector_.samples();
    // 900 whole periods from 50 ms in, clear of the onset and the end.
    const std::span<const float> steady(samples.data() + *onset + rate / 20, rate * 9 / 10);
    const double expectedRms = kToneAmplitude / std::sqrt(2.0);
    EXPECT_NEAR(rms(steady), expectedRms, 0.01 * expectedRms);
    const double amplitude = testing::toneAmplitude(steady, kToneFrequency, rate);
    EXPECT_NEAR(amplitude, kToneAmplitude, 0.01 * kToneAmplitude);
    EXPECT_GT(amplitude * amplitude / 2.0 / testing::meanSquare(steady), 0.99)
        << "nothing but the tone";
    const std::span<const float> after(samples.data() + *onset + rate + rate / 100, rate / 20);
    EXPECT_LT(rms(after), 1e-3) << "the tone ended with the fed sound";
}

TEST_F(LiveCaptureTest, DeliversBurstsAtTheirRhythm) {
    startOn(defaultDevice());
    const std::uint32_t rate = kMonoFeed.rate;
    constexpr std::size_t kBursts = 6;
    constexpr std::size_t kPeriodMs = 250;
    constexpr std::size_t kBurstMs = 80;
    // The start of a fed stream can be lost (Wine's capture misses up to its first 10 ms
    // period), so the bursts follow a lead-in of silence.
    constexpr std::size_t kLeadInMs = 100;
    std::vector<float> sound(rate * (kLeadInMs + kBursts * kPeriodMs + 100) / 1000, 0.0f);
    const std::vector<float> burst =
        testing::sine(rate * kBurstMs / 1000, kToneFrequency, kToneAmplitude, rate);
    for (std::size_t i = 0; i < kBursts; ++i) {
        std::copy(burst.begin(), burst.end(),
                  sound.begin() + rate * (kLeadInMs + kPeriodMs * i) / 1000);
    }

    const double level = 0.5 * kToneAmplitude;
    const auto onset = playAndCapture(kMonoFeed, "bursts", sound, level);
    ASSERT_TRUE(onset.has_value());

    const std::vector<float> samples = collector_.samples();
    const std::span<const float> played(samples.data() + *onset, sound.size());
    const auto runs = runsAbove(played, level, rate / 200);
    ASSERT_EQ(runs.size(), kBursts);
    for (std::size_t i = 0; i < kBursts; ++i) {
        SCOPED_TRACE(i);
        // Every burst starts at the same phase, so the rhythm shows to the sample.
        EXPECT_NEAR(millisecondsOf(runs[i].first - runs[0].first, rate),
                    static_cast<double>(kPeriodMs * i), 1.0);
        EXPECT_NEAR(millisecondsOf(runs[i].second - runs[i].first, rate),
                    static_cast<double>(kBurstMs), 1.0);
        const std::span<const float> middle(played.data() + runs[i].first + rate / 100, rate / 20);
        EXPECT_NEAR(testing::toneAmplitude(middle, kToneFrequency, rate), kToneAmplitude,
                    0.01 * kToneAmplitude);
    }
}

TEST_F(LiveCaptureTest, MixesAStereoEndpointDownToMono) {
    startOn(deviceNamed(testing::kStereoFeedMonitorName));
    const std::uint32_t rate = kStereoFeed.rate;
    EXPECT_EQ(capture_->getSampleRate(), rate);
    EXPECT_EQ(capture_->getChannelCount(), 1) << "the capture's output, not the endpoint's";
    // The left channel at 0.4, the right one at 0.2: their average, 0.3, tells a mix from a
    // sum (0.6) or from either channel alone.
    const std::vector<float> left = testing::sine(rate, kToneFrequency, 0.4, rate);
    const std::vector<float> right = testing::sine(rate, kToneFrequency, 0.2, rate);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }

    const auto onset = playAndCapture(kStereoFeed, "stereo", interleaved, 0.15);
    ASSERT_TRUE(onset.has_value());

    const std::vector<float> samples = collector_.samples();
    const std::span<const float> steady(samples.data() + *onset + rate / 20, rate * 9 / 10);
    EXPECT_NEAR(testing::toneAmplitude(steady, kToneFrequency, rate), 0.3, 0.003);
    EXPECT_NEAR(rms(steady), 0.3 / std::sqrt(2.0), 0.003);
}

TEST_F(LiveCaptureTest, StopEndsTheDeliveryAndAStartResumesIt) {
    const AudioDeviceInfo device = defaultDevice();
    startOn(device);
    // With nothing playing, the endpoint delivers silence at its pace.
    ASSERT_TRUE(collector_.waitForSamples(device.sampleRate / 10));
    EXPECT_TRUE(capture_->isCapturing());

    capture_->stopCapture();
    EXPECT_FALSE(capture_->isCapturing());
    const std::size_t delivered = collector_.sampleCount();
    // Another capture on the same endpoint shows the audio going on meanwhile.
    {
        CaptureCollector other;
        auto witness = createWASAPICapture();
        ASSERT_NO_FATAL_FAILURE(testing::startCollecting(*witness, device, other));
        ASSERT_TRUE(other.waitForSamples(device.sampleRate / 5));
    }
    EXPECT_EQ(collector_.sampleCount(), delivered) << "nothing after stopCapture returned";

    ASSERT_TRUE(capture_->startCapture());
    EXPECT_TRUE(capture_->isCapturing());
    EXPECT_TRUE(collector_.waitForSamples(delivered + device.sampleRate / 10));
}

// Counts the default-device changes of capture endpoints that the system reports to it.
class DefaultChangeProbe final : public IMMNotificationClient {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMMNotificationClient)) {
            *object = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack, beyond its unregistration.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) override {
        if (flow == eCapture) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++changes_;
            }
            changed_.notify_all();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

    std::size_t changes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    bool waitForMoreThan(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return changes_ > count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t changes_ = 0;
};

// Wine's own audio settings, whose default capture device its notification thread watches.
constexpr const wchar_t* kWineDriverKey = L"Software\\Wine\\Drivers\\winepulse.drv";
constexpr const wchar_t* kWineDefaultInput = L"DefaultInput";

// Changes the default capture device that Wine's settings name, to a name no endpoint has, until
// the probe hears of it. The first change can fall before Wine's thread watches the key, which
// it begins to do at some point after the first registration: each try names a new device.
bool changeWinesDefaultInput(DefaultChangeProbe& probe) {
    static int serial = 0;
    const std::size_t before = probe.changes();
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::wstring name = L"korvel-test-" + std::to_wstring(++serial);
        if (RegSetKeyValueW(
                HKEY_CURRENT_USER, kWineDriverKey, kWineDefaultInput, REG_SZ, name.c_str(),
                static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
            return false;
        }
        if (probe.waitForMoreThan(before, 500ms)) {
            return true;
        }
    }
    return false;
}

// Wine reports none of its endpoints' arrivals, removals or state changes: its one notification
// is a change of the default device that its settings name. Through it this case sees that the
// capture's client is registered with the system while the capture lives, that such a change is
// no loss, and that the system no longer calls the client once the capture is gone (it would
// call freed memory).
TEST_F(LiveCaptureTest, TheNotificationClientIsRegisteredForTheCapturesLifetime) {
    if (!testing::runningUnderWine()) {
        GTEST_SKIP() << "changes the default device through Wine's own settings";
    }
    ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, enumerator.receiveVoid()),
              S_OK);
    DefaultChangeProbe probe;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&probe), S_OK);
    struct Restore {
        IMMDeviceEnumerator* enumerator;
        DefaultChangeProbe* probe;
        ~Restore() {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kWineDriverKey, kWineDefaultInput);
            enumerator->UnregisterEndpointNotificationCallback(probe);
        }
    } restore{enumerator.get(), &probe};

    startOn(defaultDevice());
    ASSERT_TRUE(changeWinesDefaultInput(probe));
    const std::size_t delivered = collector_.sampleCount();
    EXPECT_TRUE(collector_.waitForSamples(delivered + kMonoFeed.rate / 10));
    EXPECT_TRUE(capture_->isCapturing()) << "another default device is no loss";

    capture_.reset();
    EXPECT_TRUE(changeWinesDefaultInput(probe)) << "the system goes on notifying the others";

    // The client on its own: one registration, removed once.
    auto* client = new DeviceNotificationClient([](const std::wstring&) {});
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(client), S_OK);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(client), S_OK);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(client), E_NOTFOUND);
    EXPECT_EQ(client->Release(), 0u);
}

}  // namespace
}  // namespace korvel::audio
