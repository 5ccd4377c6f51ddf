// The driver as the runtime and a user meet it: the provider comes from the module's entry point,
// a microphone plays recorded sounds in real time, the user trains over the HTTP API, and the
// trained sound presses the headset's system button through the frame loop.
#include <gtest/gtest.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_capture.h"
#include "driver/module/hmd_driver_factory.h"
#include "driver/runtime/device_provider.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "tests/support/audio/audio_bytes.h"
#include "tests/support/audio/capture_collector.h"
#include "tests/support/audio/driver_sounds.h"
#include "tests/support/audio/signals.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/vr_runtime/driver_fixture.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"
#include "tests/support/vr_runtime/runtime_frames.h"

namespace korvel::driver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpAnswer;
using SteadyTime = std::chrono::steady_clock::time_point;
namespace fs = std::filesystem;

constexpr std::size_t kPacket = 480;
using testing::kSoundRate;
using testing::kTrainedRms;
using testing::trainedSound;

// A mono 32-bit float WAV file at 48 kHz, and the number of 10 ms packets it plays as.
struct Recording {
    fs::path path;
    std::size_t packets;
};

Recording writeWav(const fs::path& path, const std::vector<float>& samples) {
    testing::writeFile(path, testing::wavFileBytes(platform::floatMixFormat(kSoundRate, 1),
                                                   testing::sampleBytes(samples)));
    return {path, samples.size() / kPacket};
}

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// "2024-03-01T12:34:56Z" as a system-clock time.
std::optional<std::chrono::system_clock::time_point> parseUtc(const std::string& text) {
    std::tm fields{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields) == nullptr) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(::timegm(&fields));
}

class DriverEndToEndTest : public testing::DriverTest {
  protected:
    void TearDown() override {
        if (moduleProvider_ != nullptr) {
            moduleProvider_->Cleanup();
        }
        witness_.reset();
        DriverTest::TearDown();
    }

    // The provider that the module's entry point hands out, started on the fake runtime as the
    // runtime starts it, and cleaned up at the end of the case; null, after a test failure, when
    // it did not start.
    vr::IServerTrackedDeviceProvider* startModuleProvider() {
        int returnCode = 0;
        auto* provider = static_cast<vr::IServerTrackedDeviceProvider*>(
            HmdDriverFactory(vr::IServerTrackedDeviceProvider_Version, &returnCode));
        if (provider == nullptr) {
            ADD_FAILURE() << "HmdDriverFactory returned no provider (" << returnCode << ")";
            return nullptr;
        }
        moduleProvider_ = provider;
        if (const vr::EVRInitError error = init(*provider); error != vr::VRInitError_None) {
            ADD_FAILURE() << "Init returned " << error;
            return nullptr;
        }
        return provider;
    }

    // A capture beside the driver's, on the same microphone: when each played sample reached a
    // client of the endpoint. Started once nothing plays, so that the first sample it hears is
    // the first one played next.
    void startWitness() {
        witness_ = audio::createWASAPICapture();
        testing::startCollecting(*witness_, testing::defaultCaptureDevice(*witness_), heard_);
    }

    // Plays the file into the microphone in real time while the runtime's frames run at 90 Hz;
    // returns when the file has been played and another 500 ms of frames have run.
    void playWithFrames(vr::IServerTrackedDeviceProvider& provider, const Recording& recording) {
        std::string error;
        const auto playback = audio().playWavFile(L"mic", recording.path, error);
        ASSERT_NE(playback, nullptr) << error;
        std::optional<SteadyTime> finished;
        SteadyTime next = std::chrono::steady_clock::now();
        while (!finished || std::chrono::steady_clock::now() < *finished + 500ms) {
            const SteadyTime start = std::chrono::steady_clock::now();
            provider.RunFrame();
            frames_.push_back({start, std::chrono::steady_clock::now()});
            if (!finished &&
                playback->packetsDelivered() + playback->packetsLost() == recording.packets) {
                finished = std::chrono::steady_clock::now();
            }
            next += testing::kFramePeriod;  // the runtime's frame rate, not a synchronisation
            std::this_thread::sleep_until(next);
        }
        packetsLost_ += playback->packetsLost();
    }
    json progress() const { return json::parse(get("/training/progress").body); }

    // Waits for the training to be ready; when it is not, what it collected, and the stall
    // figures.
    ::testing::AssertionResult trainingBecomesReady() const {
        if (testing::waitForTrainingState(port(), "ready", testing::kAudioTimeout)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "the training is not ready: " << get("/training/progress").body << "; "
               << stallReport();
    }

    // Of the frames since they were last cleared, and of the microphone since the case began.
    std::string stallReport() const {
        return testing::stallReport(
            {frames_, testing::MicrophoneLosses{packetsLost_, audio().packetsWithoutRoom(L"mic")},
             &heard_},
            runtime_.driverLog);
    }
    std::vector<testing::Frame> frames_;
    std::size_t packetsLost_ = 0;
    testing::CaptureCollector heard_;
    std::unique_ptr<audio::IAudioCapture> witness_;
    vr::IServerTrackedDeviceProvider* moduleProvider_ = nullptr;
};

TEST_F(DriverEndToEndTest, ATrainedSoundPressesTheSystemButtonOncePerAppearance) {
    std::mt19937 random(20240301);
    const Recording training = writeWav(folder_ / "training.wav", trainedSound(1300ms));
    const testing::SessionSound sound = testing::sessionSound(3, random);
    const Recording session = writeWav(folder_ / "session.wav", sound.samples);

    addMicrophone();
    enableAudioAndDetection();
    runtime_.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, 1);
    const std::size_t threadsBefore = threadCount();
    const auto startedAt = std::chrono::system_clock::now();

    vr::IServerTrackedDeviceProvider* const provider = startModuleProvider();
    ASSERT_NE(provider, nullptr);

    // Training, as the user does it: start, play the sound, wait for ready, finalize.
    ASSERT_EQ(post("/training/start").status, 200);
    playWithFrames(*provider, training);
    ASSERT_TRUE(trainingBecomesReady());
    ASSERT_EQ(post("/training/finalize", R"({"confirm":true})"),
              (HttpAnswer{200, R"({"status":"ok"})"}));
    ASSERT_TRUE(waitForLog("Korvel detection: reloaded training profile from"));
    frames_.clear();

    // The session: appearances whose onsets the witness timed, and presses that the fake runtime
    // timed, both on this process's steady clock.
    ASSERT_NO_FATAL_FAILURE(startWitness());
    const std::size_t before = runtime_.driverInput.timeline().size();
    playWithFrames(*provider, session);
    heard_.waitForSamples(sound.samples.size());
    ASSERT_EQ(heard_.sampleCount(), sound.samples.size())
        << "the witness heard the session alone; " << stallReport();
    witness_.reset();  // its thread is not the driver's
    testing::expectOnePressPerAppearance(testing::updatesSince(runtime_.driverInput, before),
                                         frames_, testing::appearanceOnsets(sound, heard_, 0),
                                         stallReport());

    const json state = json::parse(get("/state").body);
    const std::set<std::string> names{"idle", "detecting", "triggered", "cooldown"};
    EXPECT_EQ(names.count(state["detection_state"].get<std::string>()), 1u) << state;
    ASSERT_TRUE(state["last_trigger_at"].is_string()) << state;
    const auto triggeredAt = parseUtc(state["last_trigger_at"].get<std::string>());
    ASSERT_TRUE(triggeredAt.has_value()) << state;
    EXPECT_GE(*triggeredAt, std::chrono::floor<std::chrono::seconds>(startedAt));
    EXPECT_LE(*triggeredAt, std::chrono::system_clock::now());
    EXPECT_EQ(json::parse(get("/health").body),
              json::parse(R"({"driver_audio_enabled":true,"driver_detection_active":true,)"
                          R"("driver_training_active":false,"driver_version":"0.0.0",)"
                          R"("status":"healthy"})"));

    provider->Cleanup();
    EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the driver still runs";
}

// A training that ends without a finalize leaves the stored profile, and detection with it, as
// they were.
TEST_F(DriverEndToEndTest, ACancelledOrTimedOutTrainingKeepsTheOldProfile) {
    const std::vector<float> tone = trainedSound(10ms);
    const std::vector<float> hum =
        testing::sine(kPacket, 300.0, kTrainedRms * std::sqrt(2.0), kSoundRate);
    addMicrophone();
    enableAudioAndDetection();
    runtime_.settings.setInt32(testing::kSettingsSection, "detection_cooldown_ms", 0);
    ASSERT_EQ(init(), vr::VRInitError_None);
    ASSERT_EQ(post("/training/start").status, 200);
    trainWith(tone, 100);
    ASSERT_EQ(post("/training/finalize", R"({"confirm":true})").status, 200);
    ASSERT_TRUE(waitForLog("Korvel detection: reloaded training profile from"));
    const fs::path profile = dataFolder() / "training_data.bin";
    const std::string stored = testing::readFile(profile);

    // Plays the tone until it taps once more; a full ring drops blocks, so the count of blocks
    // it takes is not fixed.
    std::size_t taps = 0;
    const auto detectsTheTone = [&] {
        const std::string next =
            "Korvel detection: TapCommand pushed (n=" + std::to_string(++taps) + ")";
        for (int i = 0; i < 1000; ++i) {
            feed(tone);
            if (countInLog(next) == 1) {
                return countInLog("TapCommand pushed") == taps;
            }
        }
        return false;
    };
    EXPECT_TRUE(detectsTheTone()) << "the trained profile is in use";

    ASSERT_EQ(post("/training/start").status, 200);
    trainWith(hum, 20);
    EXPECT_EQ(post("/training/cancel").body, R"({"cancelled":true})");
    EXPECT_EQ(testing::readFile(profile), stored);
    EXPECT_TRUE(detectsTheTone()) << "after a cancelled training";

    ASSERT_EQ(post("/training/start").status, 200);
    trainWith(hum, 20);
    clock_.advance(30s);
    EXPECT_EQ(progress()["last_error"], "training_timed_out_no_samples");
    EXPECT_EQ(progress()["state"], "idle");
    EXPECT_EQ(testing::readFile(profile), stored);
    EXPECT_TRUE(detectsTheTone()) << "after a timed-out training";
}

// The microphone is gone until the driver restarts: the meter shows silence, not the last packet,
// while the driver state still reports the device as it did.
TEST_F(DriverEndToEndTest, TheLevelReadsZeroOnceTheMicrophoneIsRemoved) {
    addMicrophone();
    enableAudioAndDetection();
    ASSERT_EQ(init(), vr::VRInitError_None);
    feed(std::vector<float>(kPacket, 0.5f));
    EXPECT_FLOAT_EQ(json::parse(get("/telemetry/level").body)["rms_normalized"].get<float>(), 0.5f);

    ASSERT_TRUE(audio().removeEndpoint(L"mic"));
    ASSERT_TRUE(waitForLog(
        "Korvel: audio worker capture lost its device - no audio until the driver restarts\n"));
    EXPECT_EQ(get("/telemetry/level"), (HttpAnswer{200, R"({"dbfs":-60.0,"rms_normalized":0.0})"}));
    EXPECT_EQ(json::parse(get("/state").body)["audio_device_state"], "ok");
}

// Packets of the sizes a capture device delivers, at a sample rate.
struct PacketStream {
    const char* name;  // the case's name
    std::uint32_t rate;
    std::vector<std::size_t> sizes;
};

void PrintTo(const PacketStream& stream, std::ostream* out) {
    *out << stream.name;
}

class PacketSizeEndToEndTest : public DriverEndToEndTest,
                               public ::testing::WithParamInterface<PacketStream> {
  protected:
    // The time in the sound at which a sample has been recorded, from the sound's start.
    SteadyTime recordedAt(SteadyTime start, std::size_t samples) const {
        return start +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(samples) / GetParam().rate));
    }

    // Feeds the sound into the microphone at its own pace, as the packets of the case, each once
    // its last sample has been recorded, while the runtime's frames run at 90 Hz. Returns when
    // the sound has been fed and another 500 ms of frames have run; start_ is when its first
    // sample was recorded.
    void playPackets(vr::IServerTrackedDeviceProvider& provider, const std::vector<float>& sound) {
        const std::vector<std::vector<float>> packets = testing::packetsOf(sound, GetParam().sizes);
        start_ = std::chrono::steady_clock::now();
        const SteadyTime end = recordedAt(start_, sound.size()) + 500ms;
        SteadyTime nextFrame = start_;
        std::size_t fed = 0;
        for (std::size_t next = 0; std::chrono::steady_clock::now() < end;) {
            SteadyTime nextPacket = end;
            for (; next < packets.size(); ++next) {
                nextPacket = recordedAt(start_, fed + packets[next].size());
                if (nextPacket > std::chrono::steady_clock::now()) {
                    break;
                }
                const bool taken = audio().feedPacket(L"mic", testing::sampleBytes(packets[next]));
                packetsLost_ += taken ? 0 : 1;
                // A stall under way shows in the frames only at the next frame: here, as the
                // lateness of the feed.
                ASSERT_TRUE(taken)
                    << "packet " << next << ", fed "
                    << testing::millisecondsText(std::chrono::steady_clock::now() - nextPacket)
                    << " after its last sample was recorded; " << stallReport();
                fed += packets[next].size();
                nextPacket = end;
            }
            if (nextFrame <= std::chrono::steady_clock::now()) {
                const SteadyTime frameStart = std::chrono::steady_clock::now();
                provider.RunFrame();
                frames_.push_back({frameStart, std::chrono::steady_clock::now()});
                nextFrame += testing::kFramePeriod;  // the runtime's frame rate
            }
            // The device's and the runtime's pace, not a synchronisation.
            std::this_thread::sleep_until(std::min(nextFrame, nextPacket));
        }
    }

    SteadyTime start_;
};

// Trained and used through the HTTP API with packets of any size, the hum presses the button
// once per appearance, while it sounds, and nowhere else.
TEST_P(PacketSizeEndToEndTest, TheTrainedHumPressesOncePerAppearance) {
    const std::uint32_t rate = GetParam().rate;
    addEndpoint(L"mic", L"Microphone", platform::floatMixFormat(rate, 1));
    audio().setDefaultEndpoint(L"mic");
    enableAudioAndDetection();
    runtime_.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, 1);
    vr::IServerTrackedDeviceProvider* const provider = startModuleProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(
        countInLog("Korvel: DetectionRunner active (sampleRate=" + std::to_string(rate) + ")\n"),
        1u);

    // Twice the blocks the session needs: an overloaded machine may drop some.
    ASSERT_EQ(post("/training/start").status, 200);
    playPackets(*provider, testing::trainedHum(2000ms, rate));
    ASSERT_TRUE(trainingBecomesReady());
    ASSERT_EQ(post("/training/finalize", R"({"confirm":true})"),
              (HttpAnswer{200, R"({"status":"ok"})"}));
    ASSERT_TRUE(waitForLog("Korvel detection: reloaded training profile from"));

    frames_.clear();
    std::mt19937 random(20240301);
    const testing::SessionSound sound = testing::sessionSound(2, random, rate, testing::trainedHum);
    const std::size_t before = runtime_.driverInput.timeline().size();
    playPackets(*provider, sound.samples);
    const std::vector<testing::FakeDriverInput::Call> updates =
        testing::updatesSince(runtime_.driverInput, before);
    std::vector<SteadyTime> onsets;
    for (const std::size_t appearance : sound.appearances) {
        onsets.push_back(recordedAt(start_, appearance));
    }
    testing::expectOnePressPerAppearance(updates, frames_, onsets, stallReport());
}

INSTANTIATE_TEST_SUITE_P(
    PacketSizes, PacketSizeEndToEndTest,
    ::testing::Values(PacketStream{"p441at44k1", 44100, {441}},
                      PacketStream{"p160at16k", 16000, {160}}, PacketStream{"p480", 48000, {480}},
                      PacketStream{"p512", 48000, {512}}, PacketStream{"p960", 48000, {960}},
                      PacketStream{"p256", 48000, {256}}, PacketStream{"p240", 48000, {240}},
                      PacketStream{"p160", 48000, {160}}, PacketStream{"p128", 48000, {128}},
                      PacketStream{"mixed", 48000, testing::kVaryingPacketSizes}),
    [](const ::testing::TestParamInfo<PacketStream>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace korvel::driver
