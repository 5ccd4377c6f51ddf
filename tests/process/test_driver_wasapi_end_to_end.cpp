// The Windows driver as SteamVR runs it, on the system's own Core Audio: the module found in the
// installed driver folder through its manifest and loaded with LoadLibraryW, the fake runtime in
// this process, the user training over the HTTP API while the harness
// (tests/process/wine-audio-tests.sh) plays the trained sound into the default capture endpoint,
// then the trained sound among other sounds pressing the system button through frames at 90 Hz.
#include <gtest/gtest.h>
#include <openvr_driver.h>
// First: the other Windows headers need its types.
#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_capture.h"
#include "audio/win_resources.h"
#include "detection/training_data.h"
#include "tests/support/audio/capture_collector.h"
#include "tests/support/audio/driver_sounds.h"
#include "tests/support/audio/sound_feed.h"
#include "tests/support/http/control_api_client.h"
#include "tests/support/os/roaming_folder.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/vr_runtime/driver_module.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"
#include "tests/support/vr_runtime/runtime_frames.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureCollector;
using testing::HttpAnswer;
namespace fs = std::filesystem;

constexpr const char* kSection = "driver_korvel";
constexpr std::size_t kAppearances = 5;
// The quietest of the other sounds, the hiss, is far above this; before the feed the endpoint
// delivers exact zeros.
constexpr double kOnsetLevel = 0.002;

// The threads of this process that the C runtime started: std::thread's, whether this program's
// or the driver's (the module links the runtime's thread start statically, which enters through
// msvcrt.dll). Wine's own threads, such as its audio service's, start elsewhere.
std::size_t runtimeThreads() {
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (crt == nullptr || snapshot == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot list the process's threads";
        return 0;
    }
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) {
            continue;
        }
        const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) {
            continue;  // it ended meanwhile
        }
        void* start = nullptr;
        const auto startAddress =
            static_cast<THREADINFOCLASS>(9);  // ThreadQuerySetWin32StartAddress
        HMODULE module = nullptr;
        if (NtQueryInformationThread(thread, startAddress, &start, sizeof(start), nullptr) == 0 &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(start), &module) &&
            module == crt) {
            ++count;
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

// The driver's data folder: Korvel in the roaming application-data folder.
fs::path dataFolder() {
    return testing::roamingFolder() / "Korvel";
}

// The training file's header as the driver's own reader decodes it; a test failure and an empty
// header when the file is shorter than one.
detection::TrainingDataHeader trainingFileHeader(const std::string& bytes) {
    detection::TrainingDataHeaderBytes header{};
    if (bytes.size() < header.size()) {
        ADD_FAILURE() << "a training file of " << bytes.size() << " bytes";
        return {};
    }
    std::copy_n(bytes.begin(), header.size(), header.begin());
    return detection::decodeTrainingDataHeader(header);
}

class DriverWasapiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::soundFeedAvailable())
            << "no sound feed: run this program through tests/process/wine-audio-tests.sh";
        ASSERT_FALSE(fs::exists(dataFolder()))
            << "a data folder from an earlier run: the harness gives each run a new Wine prefix";
        runtime_.settings.setBool(kSection, "enable_driver_audio", true);
        runtime_.settings.setBool(kSection, "enable_driver_detection", true);
        runtime_.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, 1);
        std::string error;
        const std::optional<fs::path> path =
            testing::installedDriverModule(KORVEL_DRIVER_FOLDER, error);
        ASSERT_TRUE(path.has_value()) << error;
        module_ = std::make_unique<testing::DriverModule>(*path);
        ASSERT_TRUE(module_->loaded()) << module_->error();
        ASSERT_NE(module_->factory(), nullptr) << module_->error();
    }

    // A capture beside the driver's, on the same endpoint: when each fed sample reaches a client
    // of the endpoint, and when all of a sound has.
    void startWitness() {
        witness_ = audio::createWASAPICapture();
        testing::startCollecting(*witness_, testing::defaultCaptureDevice(*witness_), heard_);
    }

    vr::IServerTrackedDeviceProvider* provider() {
        return static_cast<vr::IServerTrackedDeviceProvider*>(
            module_->factory()(vr::IServerTrackedDeviceProvider_Version, nullptr));
    }

    // Plays the sound and waits until the witness has heard all of it and 500 ms more; the index,
    // among the samples the witness heard, of the sound's first sample.
    std::optional<std::size_t> play(const std::string& name, const std::vector<float>& samples) {
        return testing::playAndCollect(testing::kMonoFeed, name, samples, heard_, kOnsetLevel,
                                       500ms);
    }

    // The capture passes on no discontinuity flag, neither the driver's nor the witness's, and
    // the sound service does not hand over the samples played exactly: the witness's waits for
    // its packets are what can be read of the audio path.
    std::string stallReport(std::vector<testing::Frame> frames) const {
        return testing::stallReport({std::move(frames), std::nullopt, &heard_}, runtime_.driverLog);
    }

    HttpAnswer get(const std::string& path) const { return testing::httpGet(port_, path); }
    HttpAnswer post(const std::string& path, const std::string& body = "") const {
        return testing::httpPost(port_, path, body);
    }
    // First: the witness's calls outside its capture thread need the apartment.
    const audio::ComApartment apartment_{COINIT_MULTITHREADED};
    testing::FakeVrRuntime runtime_;
    std::unique_ptr<testing::DriverModule> module_;
    CaptureCollector heard_;
    std::unique_ptr<audio::IAudioCapture> witness_;
    int port_ = 0;
};

TEST_F(DriverWasapiTest, ATrainedSoundPressesTheSystemButtonOncePerAppearance) {
    std::mt19937 random(20240301);
    const testing::SessionSound session = testing::sessionSound(kAppearances, random);
    ASSERT_NO_FATAL_FAILURE(startWitness());
    const std::size_t threadsBefore = runtimeThreads();

    vr::IServerTrackedDeviceProvider* const driver = provider();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->Init(&runtime_), vr::VRInitError_None);
    port_ = testing::controlApiPort(runtime_.driverLog);
    ASSERT_NE(port_, 0);
    EXPECT_GT(runtimeThreads(), threadsBefore) << "the driver's threads run";

    // Training, as the user does it: start, play the sound, wait for ready, finalize.
    const json settings = json::parse(get("/settings").body);
    ASSERT_EQ(post("/training/start").status, 200);
    ASSERT_TRUE(play("training", testing::trainedSound(1300ms)).has_value()) << stallReport({});
    ASSERT_TRUE(testing::waitForTrainingState(port_, "ready", testing::kFeedTimeout))
        << "the training is not ready: " << get("/training/progress").body << "; "
        << stallReport({});
    const json ready = json::parse(get("/training/progress").body);
    ASSERT_EQ(post("/training/finalize", R"({"confirm":true})"),
              (HttpAnswer{200, R"({"status":"ok"})"}));
    ASSERT_TRUE(runtime_.driverLog.waitForLine("Korvel detection: reloaded training profile from",
                                               testing::kAudioTimeout));

    // The stored profile is the finalized session's: the rate the driver captured at, the FFT
    // size that the settings gave the session, and one value per bin of that size.
    const std::string profile = testing::readFile(dataFolder() / "training_data.bin");
    const detection::TrainingDataHeader header = trainingFileHeader(profile);
    const auto fftSize = settings.at("detection").at("fftSize").get<std::uint32_t>();
    const json bins = ready.at("thresholds_preview").at("spectral_profile_summary").at("size");
    const std::uint32_t rate = static_cast<std::uint32_t>(
        runtime_.driverLog.numberAfter("Korvel: audio worker capture started (sampleRate="));
    EXPECT_NE(rate, 0u) << "the audio worker announced no rate";
    EXPECT_EQ(std::string(header.magic.begin(), header.magic.end()), "KRVL");
    EXPECT_EQ(header.version, 1u);
    EXPECT_EQ(header.sampleRate, rate);
    EXPECT_EQ(header.fftSize, fftSize);
    EXPECT_EQ(bins, fftSize / 2 + 1) << ready;
    EXPECT_EQ(header.profileSize, fftSize / 2 + 1);
    EXPECT_EQ(profile.size(), detection::kTrainingDataHeaderSize + 4 * header.profileSize);

    // The session: appearances whose onsets the witness timed, and presses that the fake
    // runtime timed, both on this process's steady clock.
    const std::size_t before = runtime_.driverInput.timeline().size();
    testing::FrameLoop frames(*driver);
    const std::optional<std::size_t> onset = play("session", session.samples);
    frames.stop();
    ASSERT_TRUE(onset.has_value()) << stallReport(frames.frames());
    const std::vector<testing::FakeDriverInput::Call> updates =
        testing::updatesSince(runtime_.driverInput, before);
    const std::vector<std::chrono::steady_clock::time_point> onsets =
        testing::appearanceOnsets(session, heard_, *onset);
    testing::expectOnePressPerAppearance(updates, frames.frames(), onsets,
                                         stallReport(frames.frames()));
    std::printf(
        "Windows driver on Wine's WASAPI, %s\n",
        testing::tapToPressSummary(testing::tapToPressLatencies(updates, onsets), kAppearances,
                                   static_cast<int>(testing::kMinDuration.count()))
            .c_str());
    EXPECT_EQ(json::parse(get("/health").body)["driver_detection_active"], true);

    // The user changes the settings, which writes config.json: the file holds what the driver
    // serves.
    json changed = settings;
    changed["detection"]["cooldownMs"] = 500;
    changed["shownTrayNotification"] = true;
    EXPECT_EQ(testing::httpPut(port_, "/settings", changed.dump()),
              (HttpAnswer{200, R"({"status":"ok"})"}));
    const json served = json::parse(get("/settings").body);
    EXPECT_EQ(served, changed);
    EXPECT_EQ(json::parse(testing::readFile(dataFolder() / "config.json")), served);

    driver->Cleanup();
    EXPECT_EQ(runtimeThreads(), threadsBefore) << "a thread of the driver still runs";
    EXPECT_TRUE(fs::is_regular_file(dataFolder() / "korvel-driver.log"));
}

}  // namespace
}  // namespace korvel
