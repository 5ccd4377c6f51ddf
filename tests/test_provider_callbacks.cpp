// The device provider's answers to the HTTP control API, through real requests to the running
// driver: status, settings, devices and level, and the training workflow fed by the simulated
// microphone through the driver's own audio and detection threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection/noise_detector.h"
#include "driver/runtime/device_provider.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "tests/support/audio/signals.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/os/thread_barrier.h"
#include "tests/support/vr_runtime/driver_fixture.h"

namespace korvel::driver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpAnswer;
namespace fs = std::filesystem;

// The rate the driver reports in its log as sampleRate=48000; a 480-sample block is 10 ms at that
// rate.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;
constexpr const char* kOk = R"({"status":"ok"})";
// The exact body of progress when no session exists, keys sorted; tests compare it byte for byte
// to show that a session is gone.
constexpr const char* kIdleProgress =
    R"({"last_error":null,"samples_collected":0,"state":"idle","target":100,"thresholds_preview":null})";

// 1 kHz: ten whole periods per packet, so every packet is the same.
const std::vector<float>& tonePacket() {
    static const std::vector<float> packet = testing::sine(kBlock, 1000.0, 0.3, kRate);
    return packet;
}

// Builds an error body byte for byte as the routes send it, so comparisons check key order and
// spacing too; error and reason are pasted unescaped, so they must hold no quotes.
HttpAnswer refusal(int status, const std::string& error, const std::string& reason) {
    return {status, R"({"error":")" + error + R"(","reason":")" + reason + R"("})"};
}

class ProviderCallbacksTest : public testing::DriverTest {
  protected:
    // The driver with a microphone, capturing, and its detection thread hooked in.
    void start(const std::wstring& microphone = L"Microphone") {
        // The microphone and the audio and detection settings are in place before init, and the
        // line checked right after init must appear exactly once.
        addMicrophone(microphone);
        enableAudioAndDetection();
        ASSERT_EQ(init(), vr::VRInitError_None);
        ASSERT_EQ(countInLog("Korvel: DetectionRunner active (sampleRate=48000)\n"), 1u);
    }
    // Parsed as JSON so tests can check single fields without matching the whole body.
    json progress() const { return json::parse(get("/training/progress").body); }
    json health() const { return json::parse(get("/health").body); }
    // A started session fed to its target, computed on the detection thread.
    void trainUntilReady() {
        ASSERT_EQ(post("/training/start"), (HttpAnswer{200, kOk}));
        // Each packet counts as one sample, so 100 packets reach the session's target of 100 and
        // turn the state to ready.
        trainWith(tonePacket(), 100);
        ASSERT_EQ(progress()["state"], "ready");
    }
    HttpAnswer finalize(const std::string& body) const { return post("/training/finalize", body); }
    fs::path profilePath() const { return dataFolder() / "training_data.bin"; }
    // The data folder may not exist before init, so it is created before the file is written.
    void writeConfig(const std::string& text) {
        fs::create_directories(dataFolder());
        testing::writeFile(dataFolder() / "config.json", text);
    }
};

// A second start is refused with 409 both while collecting and once the session is ready.
TEST_F(ProviderCallbacksTest, StartAndItsRefusals) {
    start();
    EXPECT_EQ(post("/training/start"), (HttpAnswer{200, kOk}));
    EXPECT_EQ(countInLog("[INFO] DeviceProvider: training session started (sampleRate=48000, "
                         "fftSize=2048)\n"),
              1u);
    EXPECT_TRUE(health()["driver_training_active"].get<bool>());
    EXPECT_EQ(post("/training/start"),
              refusal(409, "training_in_progress", "another session is active"));
    trainWith(tonePacket(), 100);
    EXPECT_EQ(post("/training/start"),
              refusal(409, "training_in_progress", "another session is active"))
        << "also while the session is ready";
}

TEST_F(ProviderCallbacksTest, WithoutASessionFinalizeRecomputeAndCancelSaySo) {
    start();
    // Without a session, finalize and recompute give the same 409 body, while cancel answers 200
    // with cancelled false and progress shows idle.
    const HttpAnswer noSession =
        refusal(409, "no_active_session", "no training session in progress");
    EXPECT_EQ(finalize(R"({"confirm":true})"), noSession);
    EXPECT_EQ(post("/training/recompute", R"({"sensitivity":0.5})"), noSession);
    EXPECT_EQ(post("/training/cancel"), (HttpAnswer{200, R"({"cancelled":false})"}));
    EXPECT_EQ(get("/training/progress"), (HttpAnswer{200, kIdleProgress}));
}

TEST_F(ProviderCallbacksTest, ProgressFollowsTheSessionAndReportsItsEndOnce) {
    start();
    ASSERT_EQ(post("/training/start").status, 200);
    EXPECT_EQ(get("/training/progress"),
              (HttpAnswer{200, R"({"last_error":null,"samples_collected":0,"state":"collecting",)"
                               R"("target":100,"thresholds_preview":null})"}));
    trainWith(tonePacket(), 10);
    EXPECT_EQ(progress()["samples_collected"], 10);
    // Recompute is refused with 409 while the session still collects; only a ready session takes
    // it.
    EXPECT_EQ(post("/training/recompute", R"({"sensitivity":0.5})"),
              refusal(409, "not_ready", "recompute only valid in ready state"));
    EXPECT_EQ(post("/training/cancel"), (HttpAnswer{200, R"({"cancelled":true})"}));
    EXPECT_EQ(get("/training/progress"), (HttpAnswer{200, kIdleProgress}))
        << "cancel removes the session";
    EXPECT_FALSE(health()["driver_training_active"].get<bool>());

    trainUntilReady();
    const json ready = progress();
    EXPECT_EQ(ready["samples_collected"], 100);
    EXPECT_EQ(ready["last_error"], nullptr);
    EXPECT_FLOAT_EQ(ready["thresholds_preview"]["sensitivity"].get<float>(), 0.7f);
    // An FFT size of 2048 gives 2048 / 2 + 1 = 1025 spectral bins in the profile summary.
    EXPECT_EQ(ready["thresholds_preview"]["spectral_profile_summary"]["size"], 1025);
    EXPECT_EQ(post("/training/cancel"), (HttpAnswer{200, R"({"cancelled":true})"}))
        << "a finished session too";
}

// A collecting session that received nothing for 30 s is cancelled by the next look at it.
TEST_F(ProviderCallbacksTest, ASilentSessionTimesOut) {
    start();
    ASSERT_EQ(post("/training/start").status, 200);
    trainWith(tonePacket(), 3);
    clock_.advance(29s);
    EXPECT_EQ(progress()["state"], "collecting");
    clock_.advance(1s);
    // This first look after the deadline reports the end once, with the error and the three
    // samples collected, and removes the session, so health is false at once and the next look
    // shows idle.
    EXPECT_EQ(get("/training/progress"),
              (HttpAnswer{200, R"({"last_error":"training_timed_out_no_samples",)"
                               R"("samples_collected":3,"state":"cancelled","target":100,)"
                               R"("thresholds_preview":null})"}));
    EXPECT_FALSE(health()["driver_training_active"].get<bool>());
    EXPECT_EQ(get("/training/progress"), (HttpAnswer{200, kIdleProgress}));
}

TEST_F(ProviderCallbacksTest, FinalizeOfACollectingSession) {
    start();
    ASSERT_EQ(post("/training/start").status, 200);
    trainWith(tonePacket(), 3);
    // Without confirm, a collecting session is refused and left collecting; with confirm, the
    // computation is tried on its three samples and fails.
    EXPECT_EQ(finalize(R"({"confirm":false,"sensitivity":0.5})"),
              refusal(409, "insufficient_samples", "call recompute or wait for ready state"));
    EXPECT_EQ(progress()["state"], "collecting") << "unchanged";

    EXPECT_EQ(
        finalize(R"({"confirm":true})"),
        refusal(409, "insufficient_samples", "compute: insufficient_samples_or_invalid_data"));
    // The failed computation cancelled the session, which stays until someone looks at it.
    EXPECT_EQ(finalize(R"({"confirm":true})"),
              refusal(500, "no_detector", "trained detector unavailable"));
    // The cancelled session still counts as active for health and blocks a new start until one
    // progress look reports cancelled; the look after that shows idle.
    EXPECT_TRUE(health()["driver_training_active"].get<bool>());
    EXPECT_EQ(post("/training/start").status, 409);
    EXPECT_EQ(progress()["state"], "cancelled");
    EXPECT_EQ(progress()["state"], "idle");

    // Enough blocks: confirm computes the profile now and stores it.
    ASSERT_EQ(post("/training/start").status, 200);
    // 50 samples, half the target, are enough for a confirmed finalize to compute the profile and
    // save it.
    trainWith(tonePacket(), 50);
    EXPECT_EQ(finalize(R"({"confirm":true})"), (HttpAnswer{200, kOk}));
    EXPECT_TRUE(fs::exists(profilePath()));
}

TEST_F(ProviderCallbacksTest, FinalizeOfAReadySessionStoresItAndDetectionReloadsIt) {
    start();
    trainUntilReady();
    EXPECT_EQ(finalize(R"({"confirm":false,"sensitivity":0.2})"), (HttpAnswer{200, kOk}));
    EXPECT_EQ(get("/training/progress"), (HttpAnswer{200, kIdleProgress}));
    EXPECT_FALSE(health()["driver_training_active"].get<bool>());
    // The reload happens on the detection thread, so the test waits for its log line instead of
    // counting it at once.
    EXPECT_TRUE(waitForLog("Korvel detection: reloaded training profile from " +
                           profilePath().string() + " (D-24 in-memory swap)\n"));
    EXPECT_EQ(countInLog("[INFO] training_io: wrote training_data.bin to " +
                         profilePath().string() + "\n"),
              1u);
    // The save writes a temporary file first; none is left after a successful one.
    EXPECT_FALSE(fs::exists(dataFolder() / "training_data.bin.tmp"));

    // The sensitivity was applied before the save: it sets the stored correlation threshold.
    auto stored = detection::createFFTDetector(kRate, 2048);
    ASSERT_TRUE(stored->loadTrainingData(profilePath()));
    EXPECT_FLOAT_EQ(stored->getProfile().correlationThreshold, 0.3f + 0.8f * 0.5f);
}

TEST_F(ProviderCallbacksTest, AFailedSaveKeepsTheSession) {
    start();
    trainUntilReady();
    // A folder under the temporary file's name makes the write fail; the 500 answer leaves the
    // ready session in place, and once the folder is removed the same finalize succeeds.
    fs::create_directories(dataFolder() / "training_data.bin.tmp");  // cannot be written
    EXPECT_EQ(finalize(R"({"confirm":true})"),
              refusal(500, "persist_failed", "saveTrainingFile returned false"));
    EXPECT_EQ(progress()["state"], "ready");
    EXPECT_FALSE(fs::exists(profilePath()));
    fs::remove(dataFolder() / "training_data.bin.tmp");
    EXPECT_EQ(finalize(R"({"confirm":true})"), (HttpAnswer{200, kOk})) << "a retry succeeds";
}

// Keys sorted, compact, and each float in the shortest form that reads back as its double.
TEST_F(ProviderCallbacksTest, RecomputeAnswersTheNewThresholds) {
    start();
    trainUntilReady();
    const HttpAnswer answer = post("/training/recompute", R"({"sensitivity":0.7})");
    ASSERT_EQ(answer.status, 200);
    // Sensitivity 0.7 held as a float and widened to double prints as 0.699999988079071, the
    // shortest text that reads back as that double; the other numbers depend on the signal, so
    // only their form is checked.
    const std::regex form(
        R"(\{"energy_threshold":[-0-9.e]+,"sensitivity":0\.699999988079071,)"
        R"("spectral_profile_summary":\{"mean":[-0-9.e]+,"size":1025,"stddev":[-0-9.e]+\}\})");
    EXPECT_TRUE(std::regex_match(answer.body, form)) << answer.body;
    const json body = json::parse(answer.body);
    const json preview = progress()["thresholds_preview"];
    // Recompute also updates the session's preview, so progress reports the same thresholds as the
    // answer.
    EXPECT_EQ(body["energy_threshold"], preview["energy_threshold"]);
    EXPECT_EQ(body["spectral_profile_summary"], preview["spectral_profile_summary"]);
    EXPECT_EQ(preview["sensitivity"], body["sensitivity"]);

    // 1.5 lies outside the accepted range and is refused with 400 before it reaches the session.
    EXPECT_EQ(post("/training/recompute", R"({"sensitivity":1.5})").status, 400)
        << "the route checks the range";
}

TEST_F(ProviderCallbacksTest, ASettingsChangeIsSavedPublishedAndUsedByTheNextTraining) {
    start();
    json settings = json::parse(get("/settings").body);
    EXPECT_EQ(settings["detection"]["fftSize"], 2048);
    settings["detection"]["fftSize"] = 1024;
    EXPECT_EQ(put("/settings", settings.dump()), (HttpAnswer{200, kOk}));
    EXPECT_EQ(json::parse(get("/settings").body)["detection"]["fftSize"], 1024) << "at once";
    // The change is served at once and written to config.json in the same request.
    EXPECT_EQ(json::parse(testing::readFile(dataFolder() / "config.json"))["detection"]["fftSize"],
              1024);
    EXPECT_EQ(countInLog("[INFO] applyValidatedConfig: snapshot updated and persisted to " +
                         (dataFolder() / "config.json").string() + "\n"),
              1u);
    ASSERT_EQ(post("/training/start").status, 200);
    EXPECT_EQ(countInLog("DeviceProvider: training session started (sampleRate=48000, "
                         "fftSize=1024)"),
              1u);
    trainWith(tonePacket(), 100);
    // The session started after the change uses fftSize 1024, giving 1024 / 2 + 1 = 513 bins
    // against 1025 before.
    EXPECT_EQ(progress()["thresholds_preview"]["spectral_profile_summary"]["size"], 513);
}

TEST_F(ProviderCallbacksTest, ASettingsChangeThatCannotBeSavedChangesNothing) {
    start();
    const HttpAnswer before = get("/settings");
    // A folder at the temporary file's path makes the save fail; the served settings stay exactly
    // as before, so a change is applied only once it is saved.
    fs::create_directories(dataFolder() / "config.json.tmp");  // the save's temporary file
    json settings = json::parse(before.body);
    settings["detection"]["fftSize"] = 1024;
    EXPECT_EQ(put("/settings", settings.dump()),
              (HttpAnswer{500, R"({"error":"failed to persist config to disk"})"}));
    EXPECT_EQ(get("/settings"), before);
    EXPECT_EQ(countInLog("[ERROR] applyValidatedConfig: saveConfigJson failed for " +
                         (dataFolder() / "config.json").string() + "\n"),
              1u);
}

// Two different changes sent at the same moment: once both are answered, what is served is what
// the file holds, every time.
TEST_F(ProviderCallbacksTest, OverlappingSettingsChangesServeWhatTheFileHolds) {
    // Only init, with no microphone or training, since only the settings route is exercised.
    ASSERT_EQ(init(), vr::VRInitError_None);
    json settings = json::parse(get("/settings").body);
    std::vector<std::string> bodies;
    for (const int size : {1024, 4096}) {
        settings["detection"]["fftSize"] = size;
        bodies.push_back(settings.dump());
    }
    constexpr int kRounds = 300;
    // Three parties, the two clients and this thread: the first wait releases both puts together,
    // the second holds until both are answered before the served settings are compared with the
    // file.
    testing::ThreadBarrier together(bodies.size() + 1);
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    clients.reserve(bodies.size());
    for (const std::string& body : bodies) {
        // body is copied into each thread, so each client sends its own size, 1024 or 4096.
        clients.emplace_back([&, body] {
            for (int round = 0; round < kRounds; ++round) {
                together.arriveAndWait();
                refused += put("/settings", body) == HttpAnswer{200, kOk} ? 0 : 1;
                together.arriveAndWait();
            }
        });
    }
    int apart = 0;
    for (int round = 0; round < kRounds; ++round) {
        together.arriveAndWait();  // the changes go out
        together.arriveAndWait();  // both are answered
        const json served = json::parse(get("/settings").body);
        // A round counts as apart when the served settings and the file on disk differ after both
        // changes are answered.
        apart += served == json::parse(testing::readFile(dataFolder() / "config.json")) ? 0 : 1;
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(apart, 0) << "rounds in which the served settings and the file differed";
}

// config.json is published as read; a start with an FFT size that the detector cannot use fails
// as a failed handler does, and leaves no session behind.
TEST_F(ProviderCallbacksTest, AnUnusableFftSizeFromConfigJsonFailsTheStart) {
    // 1000 is no power of two, so no detector can be made; the value is read from config.json
    // before start.
    writeConfig(R"({"detection":{"fftSize":1000}})");
    start();
    // The failed start answers 500 with an empty body, and both the session and the provider log
    // why.
    EXPECT_EQ(post("/training/start"), (HttpAnswer{500, ""}));
    EXPECT_EQ(countInLog("[ERROR] TrainingSession: cannot make a detector for fftSize=1000: FFT "
                         "size must be a power of 2\n"),
              1u);
    EXPECT_EQ(countInLog("[ERROR] DeviceProvider: training session not started "
                         "(sampleRate=48000, fftSize=1000): no detector could be made\n"),
              1u);
    EXPECT_EQ(countInLog("training session started"), 0u);
    EXPECT_EQ(get("/training/progress"), (HttpAnswer{200, kIdleProgress}));
    EXPECT_FALSE(health()["driver_training_active"].get<bool>());

    // A good size from a settings change: the next start works.
    json settings = json::parse(get("/settings").body);
    // A runtime settings change replaces the bad size, and the next start works without restarting
    // the driver.
    settings["detection"]["fftSize"] = 1024;
    ASSERT_EQ(put("/settings", settings.dump()).status, 200);
    EXPECT_EQ(post("/training/start"), (HttpAnswer{200, kOk}));
    EXPECT_EQ(progress()["state"], "collecting");
    EXPECT_TRUE(health()["driver_training_active"].get<bool>());
}

// Only a positive size from config.json is used.
TEST_F(ProviderCallbacksTest, AnFftSizeThatIsNotPositiveMeans2048) {
    // Audio is enabled without a microphone; each size is written before its own init, which reads
    // it.
    setSetting("enable_driver_audio", true);
    std::size_t starts = 0;
    for (const int size : {-4, 0}) {
        writeConfig(R"({"detection":{"fftSize":)" + std::to_string(size) + "}}");
        ASSERT_EQ(init(), vr::VRInitError_None) << size;
        EXPECT_EQ(json::parse(get("/settings").body)["detection"]["fftSize"], size)
            << "unvalidated";
        EXPECT_EQ(post("/training/start"), (HttpAnswer{200, kOk})) << size;
        // The log keeps the lines of every run, so the expected count grows by one per size: 1
        // after -4, 2 after 0.
        EXPECT_EQ(countInLog("[INFO] DeviceProvider: training session started (sampleRate=48000, "
                             "fftSize=2048)\n"),
                  ++starts)
            << size;
        // Cleanup before the next pass, so the next init starts the driver afresh with the new
        // config.json.
        provider().Cleanup();
    }
}

TEST_F(ProviderCallbacksTest, DevicesAreListedWithTheirNamesInUtf8) {
    // The name holds a character outside the BMP, a surrogate pair in a UTF-16 wide string, and
    // must reach the client as its four UTF-8 bytes.
    start(L"Mikrofon \u00e9\u4e2d\U0001F3A4");
    EXPECT_EQ(get("/devices"),
              (HttpAnswer{200,
                          "{\"devices\":[{\"id\":\"mic\",\"isDefault\":true,"
                          "\"name\":\"Mikrofon \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xA4\"}]}"}));
}

TEST_F(ProviderCallbacksTest, TheLevelIsThatOfTheLastPacket) {
    start();
    // Before any packet the level is 0 and the dBFS value is -60.0.
    EXPECT_EQ(get("/telemetry/level").body, R"({"dbfs":-60.0,"rms_normalized":0.0})");
    // A constant block of 0.5 has an RMS of 0.5 and a level of 20 × log10(0.5), about -6.02 dBFS.
    feed(std::vector<float>(kBlock, 0.5f));
    const json level = json::parse(get("/telemetry/level").body);
    EXPECT_FLOAT_EQ(level["rms_normalized"].get<float>(), 0.5f);
    EXPECT_NEAR(level["dbfs"].get<double>(), 20.0 * std::log10(0.5), 1e-4);
}

TEST_F(ProviderCallbacksTest, StateHealthAndTheErrorClearer) {
    start();
    const HttpAnswer state{200, R"({"audio_device_id":"","audio_device_state":"ok",)"
                                R"("detection_state":"idle","driver_loaded":true,)"
                                R"("last_error":null,"last_trigger_at":null,)"
                                R"("steamvr_running":true})"};
    // The state is checked only once the detection thread has started, so detection_state is its
    // settled value.
    ASSERT_TRUE(waitForLog("Korvel detection: thread spawned"));
    EXPECT_EQ(get("/state"), state);
    EXPECT_EQ(post("/state/clear-error"), (HttpAnswer{200, kOk}));
    EXPECT_EQ(get("/state"), state) << "nothing to clear: the same content";
    EXPECT_EQ(health(),
              json::parse(R"({"driver_audio_enabled":true,"driver_detection_active":true,)"
                          R"("driver_training_active":false,"driver_version":"0.0.0",)"
                          R"("status":"healthy"})"));
}

// Clients drive the training workflow in every order while the detection thread feeds the
// session they start: every answer is one of the workflow's, and the end is consistent.
TEST_F(ProviderCallbacksTest, ConcurrentTrainingRequestsWhileTheMicrophoneFeedsTheSession) {
    start();
    std::atomic<bool> done{false};
    // Each packet is fed and then drained before the next, so packets never pile up while the
    // clients send requests.
    std::thread microphone([&] {
        const std::vector<BYTE> bytes = testing::sampleBytes(tonePacket());
        while (!done.load()) {
            audio().feedPacket(L"mic", bytes);
            audio().waitForDrain(L"mic", testing::kAudioTimeout);
        }
    });
    // Every answer of the workflow is one of these statuses; any other, such as a failed
    // connection, counts as unexpected.
    const std::set<int> expected{200, 409, 500};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    clients.reserve(4);
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 40; ++i) {
                HttpAnswer answer;
                // (i + c) % 5 staggers the clients, so at any moment they send different requests;
                // the last step cancels on every third pass and otherwise asks for health.
                switch ((i + c) % 5) {
                    case 0:
                        answer = post("/training/start");
                        break;
                    case 1:
                        answer = get("/training/progress");
                        break;
                    case 2:
                        answer = finalize(R"({"confirm":true})");
                        break;
                    case 3:
                        answer = post("/training/recompute", R"({"sensitivity":0.4})");
                        break;
                    default:
                        answer = (i % 3 == 0) ? post("/training/cancel") : get("/health");
                        break;
                }
                unexpected += expected.count(answer.status) == 1 ? 0 : 1;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    // The microphone stops only after every client is done, so the session is fed the whole time.
    done = true;
    microphone.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Whatever state is left, one cancel removes any session, so progress must then show idle.
    post("/training/cancel");
    EXPECT_EQ(get("/training/progress"), (HttpAnswer{200, kIdleProgress}));
    EXPECT_FALSE(health()["driver_training_active"].get<bool>());
}

// Cleanup stops the server first: requests in flight finish or fail, packets keep arriving while
// the audio and detection threads stop, and nothing of the driver is used after it is gone.
TEST_F(ProviderCallbacksTest, CleanupWhileRequestsAndPacketsArrive) {
    start();
    ASSERT_EQ(post("/training/start").status, 200);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread microphone([&] {
        const std::vector<BYTE> bytes = testing::sampleBytes(tonePacket());
        while (!done.load()) {
            audio().feedPacket(L"mic", bytes);
            audio().waitForDrain(L"mic", testing::kAudioTimeout);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    clients.reserve(4);
    for (const char* path : {"/training/progress", "/devices", "/telemetry/level", "/health"}) {
        clients.emplace_back([&, path] {
            while (!done.load()) {
                answered += get(path).status == 200 ? 1 : 0;
                // Starts are sent again and again and their answers ignored; after Cleanup they
                // fail.
                post("/training/start");
            }
        });
    }
    // Cleanup starts only once at least 20 requests have been answered, so it meets traffic in
    // flight.
    while (answered.load() < 20) {
        std::this_thread::yield();
    }
    provider().Cleanup();
    // The control API has stopped listening as soon as Cleanup returns.
    EXPECT_FALSE(controlApiListens());
    // Clients and the microphone stop only after Cleanup, so requests and packets keep arriving
    // throughout it.
    done = true;
    for (auto& client : clients) {
        client.join();
    }
    microphone.join();
    // The detection thread is joined exactly once during Cleanup.
    EXPECT_EQ(countInLog("Korvel detection: thread joined cleanly\n"), 1u);
}

}  // namespace
}  // namespace korvel::driver
