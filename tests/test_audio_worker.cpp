/*
 * Tests of AudioWorker, which captures on a thread of its own. That thread enters a COM apartment,
 * creates a capture and picks a device, then turns the capture's packets into 10 ms blocks for the
 * ring while keeping a level meter and waking a hooked DetectionRunner. Packets are fed through
 * the simulated endpoints, and each feed waits until the worker has handled the packet, so the
 * ring, the drop count and the level can be read right after. The worker's stderr lines record
 * what it did. A capture whose stop hangs tests the watchdog that leaves a stuck thread behind.
 */
#include "driver/runtime/audio_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/control_api/tap_command_queue.h"
#include "driver/runtime/detection_runner.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "platform/win_combaseapi.h"
#include "tests/support/audio/simulated_audio.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/stderr_capture.h"

namespace korvel::driver {
namespace {

using platform::floatMixFormat;
using platform::SimulatedCall;
using testing::kAudioTimeout;
using testing::sampleBytes;

constexpr std::size_t kBlock = AudioRing::kBlockSamples;

class AudioWorkerTest : public testing::SimulatedAudioTest {
  protected:
    void TearDown() override {
        // The worker goes first, so its thread has stopped and released its capture before the
        // base class tears down the simulated audio.
        worker_.reset();
        SimulatedAudioTest::TearDown();
    }

    static void addMono(const std::wstring& id, const std::wstring& name, DWORD rate = 48000) {
        addEndpoint(id, name, floatMixFormat(rate, 1));
    }

    AudioWorker& makeWorker() {
        worker_ = std::make_unique<AudioWorker>();
        return *worker_;
    }

    void startCapturing() {
        // Returns only once the audio thread has logged its start, so packets fed afterwards reach
        // a running capture.
        ASSERT_TRUE(worker_->Start());
        ASSERT_TRUE(err_.waitFor("Korvel: audio worker capture started", kAudioTimeout))
            << err_.text();
    }

    // The queued blocks' valid samples, oldest first; at most `most` of them.
    std::vector<std::vector<float>> drain(std::size_t most = AudioRing::kSlots) {
        std::vector<std::vector<float>> blocks;
        std::vector<float> block(kBlock);
        std::uint64_t count = 0;
        while (blocks.size() < most && worker_->ring().tryPop(block.data(), &count)) {
            blocks.emplace_back(block.begin(), block.begin() + static_cast<long>(count));
        }
        return blocks;
    }

    // One packet through the simulated endpoint, returning once the worker has handled it.
    void feed(const std::vector<float>& mono, const std::wstring& id = L"mic") {
        ASSERT_TRUE(audio().feedPacket(id, sampleBytes(mono)));
        ASSERT_TRUE(audio().waitForDrain(id, kAudioTimeout));
    }

    testing::LogCapture log_;  // keeps the capture's own messages off the error stream
    testing::StderrCapture err_;
    std::unique_ptr<AudioWorker> worker_;
};

// The first device whose name holds "Razevi" (case-sensitive), else the default, else the first.
TEST_F(AudioWorkerTest, ChoosesTheCaptureDevice) {
    struct Case {
        const char* name;
        std::wstring second;
        bool thirdIsDefault;
        std::string selected;
        std::uint32_t rate;
    };
    // The lower-case case shows the match is case-sensitive: "my razevi" is passed over for the
    // default, device c at 96 kHz. With neither a match nor a default, index 0 is taken.
    const Case cases[] = {
        {"named", L"Razevi Pro", true, "index=1 of 3 (isDefault=0, razevi=1)", 44100},
        {"default", L"Headset", true, "index=2 of 3 (isDefault=1, razevi=0)", 96000},
        {"lower case", L"my razevi", true, "index=2 of 3 (isDefault=1, razevi=0)", 96000},
        {"first", L"Headset", false, "index=0 of 3 (isDefault=0, razevi=0)", 48000},
    };
    for (const Case& c : cases) {
        // reset clears the previous case's endpoints and default, and a fresh StderrCapture keeps
        // each case's log apart.
        audio().reset();
        addMono(L"a", L"Microphone", 48000);
        addMono(L"b", c.second, 44100);
        addMono(L"c", L"Webcam", 96000);
        if (c.thirdIsDefault) {
            audio().setDefaultEndpoint(L"c");
        }
        testing::StderrCapture err;
        makeWorker();
        ASSERT_TRUE(worker_->Start());
        ASSERT_TRUE(err.waitFor("Korvel: audio worker capture started", kAudioTimeout)) << c.name;
        EXPECT_NE(err.text().find("Korvel: audio worker selected device " + c.selected + "\n"),
                  std::string::npos)
            << c.name << "\n"
            << err.text();
        EXPECT_NE(err.text().find("capture started (sampleRate=" + std::to_string(c.rate) +
                                  ", channels=1)\n"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(worker_->sampleRate(), c.rate) << c.name;
        EXPECT_EQ(worker_->enumerateDevices().size(), 3u) << c.name;
        worker_.reset();
    }
}

// Each failure ends the audio thread with its own text, releases what it made and leaves the
// worker without a rate, a level or devices.
TEST_F(AudioWorkerTest, EveryFailureIsReportedAndLeavesNoRate) {
    struct Case {
        const char* name;
        AudioWorker::ApartmentEntry enter;
        AudioWorker::CaptureFactory create;
        bool endpoint;
        std::optional<SimulatedCall> failing;
        std::string text;
    };
    const AudioWorker::ApartmentEntry comEntry = [](LPVOID reserved, DWORD coInit) {
        return CoInitializeEx(reserved, coInit);
    };
    // Entering a single-threaded apartment first makes the worker's own request, in another mode,
    // fail with RPC_E_CHANGED_MODE.
    const AudioWorker::ApartmentEntry otherApartment = [](LPVOID reserved, DWORD coInit) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        return CoInitializeEx(reserved, coInit);
    };
    // E_OUTOFMEMORY appears in the log as 0x8007000E.
    const AudioWorker::ApartmentEntry noMemory = [](LPVOID, DWORD) { return E_OUTOFMEMORY; };
    const AudioWorker::CaptureFactory noCapture = [] {
        return std::unique_ptr<audio::IAudioCapture>();
    };
    const auto capture = audio::createWASAPICapture;
    const Case cases[] = {
        {"other apartment", otherApartment, capture, true, std::nullopt,
         "Korvel: audio worker thread already in another COM apartment (RPC_E_CHANGED_MODE = "
         "0x80010106) — bailing out\n"},
        {"apartment refused", noMemory, capture, true, std::nullopt,
         "Korvel: audio worker CoInitializeEx failed hr=0x8007000E\n"},
        {"no capture", comEntry, noCapture, true, std::nullopt,
         "Korvel: audio worker createWASAPICapture returned null - bailing out\n"},
        {"no devices", comEntry, capture, false, std::nullopt,
         "Korvel: audio worker enumerateDevices returned 0 capture endpoints - bailing out\n"},
        {"selection refused", comEntry, capture, true, SimulatedCall::GetDevice,
         "Korvel: audio worker selectDeviceById failed for device index 0 - bailing out\n"},
        {"start refused", comEntry, capture, true, SimulatedCall::Initialize,
         "Korvel: audio worker capture_->startCapture() failed - bailing out\n"},
    };
    for (const Case& c : cases) {
        audio().reset();
        if (c.endpoint) {
            addMono(L"mic", L"Microphone");
        }
        if (c.failing) {
            // A failing GetDevice makes selectDeviceById fail, and a failing Initialize makes
            // startCapture fail. Both happen after the capture and its device list exist, so
            // release is checked on a partly built capture.
            audio().failCall(*c.failing, E_FAIL);
        }
        testing::StderrCapture err;
        worker_ = std::make_unique<AudioWorker>(c.enter, c.create);
        // Start still returns true: the failure happens on the audio thread, which only logs it
        // and ends.
        ASSERT_TRUE(worker_->Start()) << c.name;
        ASSERT_TRUE(err.waitFor(c.text, kAudioTimeout)) << c.name << "\n" << err.text();
        worker_->Stop();
        EXPECT_NE(err.text().find("Korvel: AudioWorker thread joined cleanly\n"), std::string::npos)
            << c.name;
        // A thread that failed must not log the clean exit of a capture that ran.
        EXPECT_EQ(err.text().find("exiting cleanly"), std::string::npos) << c.name;
        EXPECT_EQ(worker_->sampleRate(), 0u) << c.name;
        EXPECT_EQ(worker_->level(), 0.0f) << c.name;
        EXPECT_TRUE(worker_->enumerateDevices().empty()) << c.name;
        EXPECT_EQ(audio().liveObjects(), 0u) << c.name << ": the capture was released";
        worker_.reset();
    }
}

TEST_F(AudioWorkerTest, StartAndStopAreSafeInAnyOrder) {
    addMono(L"mic", L"Microphone");
    makeWorker();
    // Stop on a worker that never started logs nothing beyond the construction line, however often
    // it is called.
    worker_->Stop();
    worker_->Stop();
    EXPECT_EQ(err_.text(), "[Korvel Driver] Korvel: AudioWorker created\n");

    startCapturing();
    EXPECT_TRUE(worker_->Start()) << "a second Start only reports";
    EXPECT_EQ(err_.count("Korvel: AudioWorker::Start called while already running\n"), 1u);
    worker_->Stop();
    worker_->Stop();
    // Two Stops after one run join once and log one exit.
    EXPECT_EQ(err_.count("Korvel: AudioWorker thread joined cleanly\n"), 1u);
    EXPECT_EQ(err_.count("Korvel: audio worker thread exiting cleanly\n"), 1u);
    // After Stop the device list is empty, since the capture it comes from has been released.
    EXPECT_TRUE(worker_->enumerateDevices().empty());

    // Started again, the worker captures again.
    testing::StderrCapture again;
    ASSERT_TRUE(worker_->Start());
    ASSERT_TRUE(again.waitFor("capture started (sampleRate=48000, channels=1)\n", kAudioTimeout));
    EXPECT_EQ(worker_->sampleRate(), 48000u);
    EXPECT_EQ(worker_->enumerateDevices().size(), 1u);
}

// The level follows every packet, also a short one that only waits to fill a block.
TEST_F(AudioWorkerTest, AFullRingDropsAndCountsWhileTheLevelFollowsEveryPacket) {
    addMono(L"mic", L"Microphone");
    makeWorker();
    startCapturing();
    struct Packet {
        std::size_t size;
        std::uint32_t drops;  // after it
    };
    // Sixteen whole blocks fill the ring and the seventeenth is dropped. Then 100 samples wait in
    // the carry with no block to push, and 380 more complete a 480-sample block that the full ring
    // drops, so the count reaches 2.
    std::vector<Packet> packets(16, {kBlock, 0});
    packets.push_back({kBlock, 1});
    packets.push_back({100, 1});  // carried: no block yet
    packets.push_back({380, 2});  // the block it fills is dropped, with the 100 carried
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const float amplitude = 0.01f * static_cast<float>(i + 1);
        feed(std::vector<float>(packets[i].size, amplitude));
        EXPECT_FLOAT_EQ(worker_->level(), amplitude) << "packet " << i + 1;
        EXPECT_EQ(worker_->ring().drops(), packets[i].drops) << "packet " << i + 1;
    }
    std::vector<float> block(kBlock);
    std::uint64_t count = 0;
    ASSERT_TRUE(worker_->ring().tryPop(block.data(), &count));
    EXPECT_EQ(count, kBlock);
    EXPECT_FLOAT_EQ(block[0], 0.01f) << "the oldest block stays, the newest is dropped";
}

// Also when one long packet drops several blocks and passes a hundred between them.
TEST_F(AudioWorkerTest, EveryHundredthDropIsLogged) {
    addMono(L"mic", L"Microphone");
    makeWorker();
    startCapturing();
    // All sixteen slots are filled, so every block after them is dropped.
    for (std::size_t i = 0; i < AudioRing::kSlots; ++i) {
        feed(std::vector<float>(kBlock, 0.1f));
    }
    const std::string overflow = "Korvel detection: ring overflow drops=";
    struct Step {
        std::uint32_t drops;
        std::size_t lines;
        std::uint32_t blocksPerPacket;
    };
    // From 295, a packet of ten blocks jumps to 305 and crosses 300. One line is logged, and it
    // carries 305, the count after the packet, not 300.
    const Step steps[] = {{99, 0, 1},  {100, 1, 1}, {101, 1, 1}, {199, 1, 1},
                          {200, 2, 1}, {201, 2, 1}, {295, 2, 1}, {305, 3, 10}};
    std::uint32_t dropped = 0;
    for (const Step& step : steps) {
        const std::vector<float> packet(step.blocksPerPacket * kBlock, 0.1f);
        // dropped counts blocks, so each feed raises it by blocksPerPacket.
        for (; dropped < step.drops; dropped += step.blocksPerPacket) {
            feed(packet);
        }
        EXPECT_EQ(worker_->ring().drops(), step.drops);
        EXPECT_EQ(err_.count(overflow), step.lines) << "after drop " << step.drops;
    }
    EXPECT_NE(err_.text().find(overflow + "100\n"), std::string::npos);
    EXPECT_NE(err_.text().find(overflow + "200\n"), std::string::npos);
    EXPECT_NE(err_.text().find(overflow + "305\n"), std::string::npos);
}

// The runner wakes once for each packet that queued a block, also one that queued several, and
// sleeps through packets that only fill the carry or meet a full ring. It is hooked but not
// started, so the ring keeps what the packets queue and its count is the worker's calls alone.
TEST_F(AudioWorkerTest, OnlyAPacketThatQueuesABlockWakesTheRunner) {
    addMono(L"mic", L"Microphone");
    makeWorker();
    startCapturing();
    TapCommandQueue queue;
    // Built for 48 kHz and never started, the runner takes nothing from the ring;
    // audioNotifications counts only the worker's wake-ups.
    DetectionRunner runner(&worker_->ring(), &queue, 48000, DetectionConfig{}, nullptr, nullptr);
    worker_->SetDetectionRunner(&runner);
    struct Packet {
        const char* name;
        std::size_t size;
        std::size_t freed;  // blocks the detection side takes before it
        std::size_t queued;
        std::uint64_t wakeUps;
    };
    std::vector<Packet> packets = {
        {"a short packet waits for the next", 100, 0, 0, 0},
        {"the packet that completes the carry", 380, 0, 1, 1},
        {"a 10 ms packet", kBlock, 0, 1, 1},
        {"a 128-sample packet waits", 128, 0, 0, 0},
        {"three blocks and a carry wake once", 3 * kBlock, 0, 3, 1},
    };
    // The carry traced in 480-sample blocks: 100 waits, 380 completes one block, 480 is one, and
    // 128 waits. Then 1440 plus the carried 128 makes three blocks and leaves 128. Eleven more
    // fill the sixteen slots. Next, 960 meets a full ring, so its two blocks are dropped and 128
    // stays carried. Another 128 leaves 256 carried. After one pop, 960 plus 256 makes two blocks,
    // one stored and one dropped: three drops in all.
    packets.insert(packets.end(), AudioRing::kSlots - 5, {"filling the ring", kBlock, 0, 1, 1});
    packets.push_back({"two blocks that meet a full ring", 2 * kBlock, 0, 0, 0});
    packets.push_back({"a short packet and a full ring", 128, 0, 0, 0});
    packets.push_back({"one block fits, the next is dropped", 2 * kBlock, 1, 1, 1});
    for (const Packet& packet : packets) {
        EXPECT_EQ(drain(packet.freed).size(), packet.freed) << packet.name;
        // writeIndex rises only for a stored block, so its difference is the number this packet
        // queued.
        const std::uint64_t written = worker_->ring().writeIndex.load();
        const std::uint64_t notified = runner.audioNotifications();
        feed(std::vector<float>(packet.size, 0.1f));
        EXPECT_EQ(worker_->ring().writeIndex.load() - written, packet.queued) << packet.name;
        EXPECT_EQ(runner.audioNotifications() - notified, packet.wakeUps) << packet.name;
    }
    EXPECT_EQ(worker_->ring().drops(), 3u);
    // Unhooked before the runner on the stack is destroyed.
    worker_->SetDetectionRunner(nullptr);
}

// A long packet is queued as whole blocks; the level covers all of it.
TEST_F(AudioWorkerTest, ALongPacketIsQueuedWholeAndMeasuredWhole) {
    addMono(L"mic", L"Microphone");
    makeWorker();
    startCapturing();
    std::vector<float> packet(2 * kBlock, 0.0f);
    std::fill(packet.begin(), packet.begin() + kBlock, 0.5f);
    feed(packet);
    // Half at 0.5 and half silent: the level is the RMS of all 960 samples, sqrt(480 × 0.25 / 960)
    // = sqrt(0.125), not that of either block.
    EXPECT_FLOAT_EQ(worker_->level(), static_cast<float>(std::sqrt(0.25 / 2.0)));
    std::vector<float> block(kBlock);
    std::uint64_t count = 0;
    ASSERT_TRUE(worker_->ring().tryPop(block.data(), &count));
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(block, std::vector<float>(kBlock, 0.5f));
    ASSERT_TRUE(worker_->ring().tryPop(block.data(), &count));
    EXPECT_EQ(count, kBlock);
    EXPECT_EQ(block, std::vector<float>(kBlock, 0.0f));
    EXPECT_FALSE(worker_->ring().hasData());
}

// What a device delivered before a restart never reaches the blocks of the next capture, on the
// same device or another, and the blocks follow the rate of the device now captured.
TEST_F(AudioWorkerTest, NothingCarriedOutlastsACaptureStart) {
    struct Case {
        const char* name;
        bool newDevice;
        std::size_t tenMilliseconds;  // of the device captured after the restart
    };
    // 480 and 441 samples are 10 ms at 48 kHz and at 44.1 kHz; each must come out as exactly one
    // block, with none of the old carry in front of it.
    const Case cases[] = {{"restart", false, 480}, {"device change", true, 441}};
    for (const Case& c : cases) {
        audio().reset();
        addMono(L"mic", L"Microphone");
        testing::StderrCapture first;
        makeWorker();
        ASSERT_TRUE(worker_->Start());
        ASSERT_TRUE(first.waitFor("Korvel: audio worker capture started", kAudioTimeout));
        // 512 + 300 samples make one block of 480, and the remainder is the carry the restart must
        // discard.
        feed(std::vector<float>(512, 0.1f));
        feed(std::vector<float>(300, 0.1f));
        EXPECT_EQ(drain(), std::vector<std::vector<float>>{std::vector<float>(kBlock, 0.1f)})
            << c.name << ": 332 samples wait for the next packet";
        // Only stopped, not destroyed, so the same worker object starts again.
        worker_->Stop();

        const std::wstring next = c.newDevice ? L"razevi" : L"mic";
        if (c.newDevice) {
            // Added after the first capture; its name matches, so the next Start picks it.
            addMono(next, L"Razevi Mic", 44100);
        }
        testing::StderrCapture again;
        ASSERT_TRUE(worker_->Start()) << c.name;
        ASSERT_TRUE(again.waitFor("Korvel: audio worker capture started", kAudioTimeout));
        const std::vector<float> packet(c.tenMilliseconds, 0.2f);
        feed(packet, next);
        EXPECT_EQ(drain(), std::vector<std::vector<float>>{packet}) << c.name;
        worker_.reset();
    }
}

// Once capture has stopped for good, the meter shows silence instead of the last packet.
TEST_F(AudioWorkerTest, TheLevelReadsZeroOnceCaptureHasStopped) {
    struct Case {
        const char* name;
        std::function<void(AudioWorker&)> stop;
        bool lost;
    };
    const Case cases[] = {
        {"worker stopped", [](AudioWorker& worker) { worker.Stop(); }, false},
        {"device removed", [](AudioWorker&) { ASSERT_TRUE(audio().removeEndpoint(L"mic")); }, true},
        {"device unplugged",
         [](AudioWorker&) {
             ASSERT_TRUE(audio().setEndpointState(L"mic", DEVICE_STATE_UNPLUGGED));
         },
         true},
        {"stream invalidated", [](AudioWorker&) { ASSERT_TRUE(audio().invalidateStreams(L"mic")); },
         true},
    };
    const std::string lost =
        "Korvel: audio worker capture lost its device - no audio until the driver restarts\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio().reset();
        addMono(L"mic", L"Microphone");
        testing::StderrCapture err;
        makeWorker();
        ASSERT_TRUE(worker_->Start());
        ASSERT_TRUE(err.waitFor("Korvel: audio worker capture started", kAudioTimeout));
        feed(std::vector<float>(kBlock, 0.5f));
        EXPECT_FLOAT_EQ(worker_->level(), 0.5f);
        c.stop(*worker_);
        // The audio thread reports device loss after the event, so the test waits for the report
        // before reading the level; a plain Stop reports no loss.
        if (c.lost) {
            ASSERT_TRUE(err.waitFor(lost, kAudioTimeout)) << err.text();
        }
        EXPECT_EQ(worker_->level(), 0.0f);
        worker_.reset();
        // Exactly once, even though reset stops the worker again.
        EXPECT_EQ(err.count(lost), c.lost ? 1u : 0u) << err.text();
    }
}

// HTTP threads list devices while the audio thread creates and releases its capture: they see
// the capture's whole list or nothing.
TEST_F(AudioWorkerTest, ListsDevicesFromOtherThreadsDuringStartAndStop) {
    addMono(L"mic", L"Microphone");
    addMono(L"cam", L"Webcam");
    makeWorker();
    std::atomic<bool> done{false};
    std::set<std::size_t> sizes;
    // The set is written by this thread alone and read only after join.
    std::thread http([&] {
        while (!done.load()) {
            sizes.insert(worker_->enumerateDevices().size());
        }
    });
    for (int i = 0; i < 5; ++i) {
        testing::StderrCapture err;
        ASSERT_TRUE(worker_->Start());
        ASSERT_TRUE(err.waitFor("capture started", kAudioTimeout));
        worker_->Stop();
    }
    done = true;
    http.join();
    for (const std::size_t size : sizes) {
        // A partial list would mean a read overlapped the capture's creation or release.
        EXPECT_TRUE(size == 0 || size == 2) << size;
    }
}

// The provider unhooks the runner and destroys it while packets keep arriving.
TEST_F(AudioWorkerTest, ARunnerCanBeUnhookedAndDestroyedWhilePacketsArrive) {
    addMono(L"mic", L"Microphone");
    makeWorker();
    startCapturing();
    std::atomic<bool> done{false};
    // Feeds one block at a time for as long as runners come and go, so packets arrive during every
    // hook and unhook.
    std::thread device([&] {
        const std::vector<BYTE> packet = sampleBytes(std::vector<float>(kBlock, 0.1f));
        while (!done.load()) {
            audio().feedPacket(L"mic", packet);
            audio().waitForDrain(L"mic", kAudioTimeout);
        }
    });
    TapCommandQueue queue;
    for (int i = 0; i < 10; ++i) {
        auto runner = std::make_unique<DetectionRunner>(&worker_->ring(), &queue, 48000,
                                                        DetectionConfig{}, nullptr, nullptr);
        ASSERT_TRUE(runner->Start());
        worker_->SetDetectionRunner(runner.get());
        const std::uint64_t taken = worker_->ring().readIndex.load();
        // Waits until the runner has taken three more blocks, showing it is hooked and consuming
        // before it is unhooked.
        while (worker_->ring().readIndex.load() < taken + 3) {
            std::this_thread::yield();
        }
        // Unhooked before the runner is destroyed on the next line, in the order the provider
        // uses.
        worker_->SetDetectionRunner(nullptr);
        runner.reset();
    }
    done = true;
    device.join();
    EXPECT_EQ(err_.count("Korvel: AudioWorker SetDetectionRunner=(nil)\n"), 10u);
}

// A capture whose stop hangs, as a stuck driver's would; the simulated endpoints never hang.
class HangingCapture : public audio::IAudioCapture {
  public:
    // State shared by the test and the capture object through a function-local static, so it
    // outlives the capture. The mutex guards every field, and changed signals changes to stopping,
    // holdStop and alive.
    struct Control {
        std::mutex mutex;
        std::condition_variable changed;
        bool holdStop = false;
        bool stopping = false;
        bool alive = false;
        audio::AudioCallback callback;

        // As the capture's thread does: under the callback lock.
        void deliver(const float* samples, std::size_t count) {
            std::lock_guard<std::mutex> lock(mutex);
            if (callback) {
                callback(samples, count);
            }
        }
    };
    static Control& control() {
        static Control instance;
        return instance;
    }
    static std::unique_ptr<audio::IAudioCapture> create() {
        return std::make_unique<HangingCapture>();
    }

    HangingCapture() {
        std::lock_guard<std::mutex> lock(control().mutex);
        control().alive = true;
    }
    // Clears the callback under the lock, so a later deliver finds none, and signals a test
    // waiting for alive to turn false.
    ~HangingCapture() override {
        std::lock_guard<std::mutex> lock(control().mutex);
        control().callback = nullptr;
        control().alive = false;
        control().changed.notify_all();
    }

    std::vector<audio::AudioDeviceInfo> enumerateDevices() override {
        return {{L"hang", L"Hanging mic", 48000, 1, 32, true}};
    }
    bool selectDeviceByPattern(const std::wstring&) override { return true; }
    bool selectDeviceById(const std::wstring&) override { return true; }
    bool startCapture() override { return true; }
    // Announces that the stop has begun, then blocks for as long as holdStop is set; this is the
    // hang the worker's watchdog meets.
    void stopCapture() override {
        std::unique_lock<std::mutex> lock(control().mutex);
        control().stopping = true;
        control().changed.notify_all();
        control().changed.wait(lock, [] { return !control().holdStop; });
    }
    bool isCapturing() override { return true; }
    bool takeBufferedAudio(std::vector<float>&) override { return false; }
    audio::AudioDeviceInfo getCurrentDevice() override { return enumerateDevices()[0]; }
    void setAudioCallback(audio::AudioCallback callback) override {
        std::lock_guard<std::mutex> lock(control().mutex);
        control().callback = std::move(callback);
    }
    void setStreamEndedCallback(audio::StreamEndedCallback) override {}
    std::uint32_t getSampleRate() override { return 48000; }
    std::uint16_t getChannelCount() override { return 1; }
};

TEST_F(AudioWorkerTest, AnEmptyPacketGivesLevelZero) {
    // deliver calls the worker's callback directly on the test thread, so the level can be read as
    // soon as it returns.
    worker_ = std::make_unique<AudioWorker>(
        [](LPVOID reserved, DWORD coInit) { return CoInitializeEx(reserved, coInit); },
        HangingCapture::create);
    startCapturing();
    const std::vector<float> loud(kBlock, 0.5f);
    HangingCapture::control().deliver(loud.data(), loud.size());
    EXPECT_FLOAT_EQ(worker_->level(), 0.5f);
    HangingCapture::control().deliver(nullptr, 0);
    // An empty packet sets the level to zero instead of keeping the last value.
    EXPECT_EQ(worker_->level(), 0.0f);
    EXPECT_EQ(worker_->ring().writeIndex.load(), 1u) << "an empty packet queues no block";
}

// A thread that outstays the watchdog is left behind; it and its capture go on without the
// worker, touching nothing of it.
TEST_F(AudioWorkerTest, AThreadLeftBehindByTheWatchdogOutlivesTheWorkerSafely) {
    HangingCapture::Control& capture = HangingCapture::control();
    worker_ = std::make_unique<AudioWorker>(
        [](LPVOID reserved, DWORD coInit) { return CoInitializeEx(reserved, coInit); },
        HangingCapture::create);
    startCapturing();
    {
        std::lock_guard<std::mutex> lock(capture.mutex);
        // Set before Stop, so the capture's stopCapture blocks.
        capture.holdStop = true;
    }
    // Stop returns after the 2 s watchdog instead of a join.
    worker_->Stop();
    EXPECT_NE(err_.text().find("Korvel: audio worker did not exit within 2 s watchdog - "
                               "detaching (T3 mitigation)\n"),
              std::string::npos);
    {
        std::unique_lock<std::mutex> lock(capture.mutex);
        // Waits until the detached thread is inside stopCapture before the worker is destroyed.
        ASSERT_TRUE(
            capture.changed.wait_for(lock, kAudioTimeout, [&] { return capture.stopping; }));
    }
    worker_.reset();

    const std::vector<float> late(kBlock, 0.5f);
    capture.deliver(late.data(), late.size());  // a packet after the worker is gone is ignored
    {
        std::unique_lock<std::mutex> lock(capture.mutex);
        // Releasing the stop lets the detached thread finish: it destroys its capture, which
        // clears alive, and then logs its own clean exit.
        capture.holdStop = false;
        capture.changed.notify_all();
        ASSERT_TRUE(capture.changed.wait_for(lock, kAudioTimeout, [&] { return !capture.alive; }));
    }
    EXPECT_TRUE(err_.waitFor("Korvel: audio worker thread exiting cleanly\n", kAudioTimeout));
}

}  // namespace
}  // namespace korvel::driver
