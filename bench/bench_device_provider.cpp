// The running driver, measured from outside: the device provider started on the fake VR runtime
// with the simulated microphone, trained over the HTTP API and fed sound in real time.
//
//   BM_TapToPress    from the first packet of the trained sound fed into the microphone to the
//                    accepted press of the system button, over KORVEL_BENCH_TAPS taps (20)
//   BM_RunFrameIdle  one frame with nothing to do
//   BM_DriverCpu     in packets of 128 and of 480 samples, each on a line of its own: the
//                    process's CPU time while the driver detects on a playing microphone, over
//                    KORVEL_BENCH_CPU_SECONDS seconds (10): everything but the thread that plays
//                    the sound and the runtime's frame thread, whose RunFrame calls are counted
//                    by their own duration; as a share of one core of the machine that runs it,
//                    printed with the machine's number of cores. Beside it, the wake-ups a second
//                    that the capture gave the detection thread (the runner's NotifyAudio calls;
//                    its 50 ms wait limit never runs out while blocks come every 10 ms), compared
//                    with the blocks a second, one wake-up each at the least, and the packets a
//                    second
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/runtime/detection_runner.h"
#include "driver/runtime/device_provider.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "tests/support/audio/audio_bytes.h"
#include "tests/support/audio/driver_sounds.h"
#include "tests/support/audio/signals.h"
#include "tests/support/http/control_api_client.h"
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"
#include "tests/support/vr_runtime/runtime_frames.h"

namespace {

using namespace std::chrono_literals;
using korvel::driver::AudioRing;
using korvel::driver::DeviceProvider;
using korvel::testing::FakeDriverInput;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPacket = 480;  // 10 ms
constexpr auto kPacketPeriod = 10ms;
using korvel::testing::kFramePeriod;
constexpr const char* kSection = "driver_korvel";
constexpr std::int32_t kMinDurationMs = 200;
constexpr std::int32_t kCooldownMs = 300;
constexpr int kAppearancePackets = 40;  // 400 ms of the trained sound
constexpr int kGapPackets = 40;         // then 400 ms of room noise: past the cooldown

int environmentNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The started driver: data folder and SteamVR folder in a temporary folder, one mono 48 kHz
// microphone, audio and detection on, the headset present.
class LiveDriver {
  public:
    explicit LiveDriver(bool audio)
        : configHome_("XDG_CONFIG_HOME", (folder_ / "config").string()),
          home_("HOME", (folder_ / "home").string()),
          localAppData_("LOCALAPPDATA", (folder_ / "local").string()) {
        endpoints().reset();
        endpoints().addEndpoint({.id = L"mic",
                                 .name = L"Microphone",
                                 .mixFormat = korvel::platform::floatMixFormat(kRate, 1)});
        runtime_.settings.setBool(kSection, "enable_driver_audio", audio);
        runtime_.settings.setBool(kSection, "enable_driver_detection", audio);
        runtime_.settings.setInt32(kSection, "detection_min_duration_ms", kMinDurationMs);
        runtime_.settings.setInt32(kSection, "detection_cooldown_ms", kCooldownMs);
        runtime_.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, 1);
        started_ = provider_.Init(&runtime_) == vr::VRInitError_None;
        port_ = korvel::testing::controlApiPort(runtime_.driverLog);
        provider_.RunFrame();  // creates the click component
    }
    ~LiveDriver() {
        provider_.Cleanup();
        endpoints().reset();
    }
    LiveDriver(const LiveDriver&) = delete;
    LiveDriver& operator=(const LiveDriver&) = delete;

    bool started() const { return started_; }
    DeviceProvider& provider() { return provider_; }
    FakeDriverInput& input() { return runtime_.driverInput; }

    // Trains the sound over the HTTP API while it plays; true once detection has reloaded it.
    bool train(const std::vector<float>& sound) {
        if (korvel::testing::httpPost(port_, "/training/start", "").status != 200) {
            return false;
        }
        auto next = Clock::now();
        for (int i = 0; i < 300; ++i) {
            feed(sound);
            next += kPacketPeriod;
            std::this_thread::sleep_until(next);
            const korvel::testing::HttpAnswer progress =
                korvel::testing::httpGet(port_, "/training/progress");
            if (progress.status == 200 &&
                nlohmann::json::parse(progress.body)["state"] == "ready") {
                break;
            }
        }
        return korvel::testing::httpPost(port_, "/training/finalize", R"({"confirm":true})")
                       .status == 200 &&
               runtime_.driverLog.waitForLine("reloaded training profile", 10s);
    }

    void feed(const std::vector<float>& packet) {
        endpoints().feedPacket(L"mic", korvel::testing::sampleBytes(packet));
    }

    // How often the capture has woken the detection thread; 0 without detection.
    std::uint64_t detectionWakeUps() const {
        const korvel::driver::DetectionRunner* runner = provider_.detectionRunnerForTesting();
        return runner != nullptr ? runner->audioNotifications() : 0;
    }

    // Runs the runtime's frames at 90 Hz until done() holds; returns the time spent in them.
    Clock::duration runFrames(const std::function<bool()>& done) {
        Clock::duration inFrames{};
        auto next = Clock::now();
        while (!done()) {
            const auto start = Clock::now();
            provider_.RunFrame();
            inFrames += Clock::now() - start;
            next += kFramePeriod;
            std::this_thread::sleep_until(next);
        }
        return inFrames;
    }

  private:
    static korvel::platform::SimulatedAudioEndpoints& endpoints() {
        return korvel::platform::simulatedAudioEndpoints();
    }

    korvel::testing::TempDir folder_;
    korvel::testing::ScopedEnv configHome_;
    korvel::testing::ScopedEnv home_;
    korvel::testing::ScopedEnv localAppData_;
    korvel::testing::FakeVrRuntime runtime_;
    DeviceProvider provider_;
    bool started_ = false;
    int port_ = 0;
};

// The trained sound, one packet of it (whole periods).
const std::vector<float>& tonePacket() {
    static const std::vector<float> packet = korvel::testing::trainedSound(kPacketPeriod);
    return packet;
}

// One appearance of the trained sound, then room noise past the cooldown.
std::vector<float> appearanceAndGap(std::mt19937& random) {
    std::vector<float> sound = korvel::testing::trainedSound(kAppearancePackets * kPacketPeriod);
    const std::vector<float> noise =
        korvel::testing::whiteNoise(kGapPackets * kPacket, 0.001, random);
    sound.insert(sound.end(), noise.begin(), noise.end());
    return sound;
}

// Plays appearances of the trained sound, each followed by room noise, in packets of the size
// given at the microphone's pace on a thread of its own; notes when each appearance's first
// packet went in.
class Player {
  public:
    Player(LiveDriver& driver, int appearances, std::size_t packetSamples = kPacket)
        : thread_([this, &driver, appearances, packetSamples] {
              play(driver, appearances, packetSamples);
          }) {}
    ~Player() { thread_.join(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool done() const { return done_.load(); }
    // Valid once done.
    const std::vector<Clock::time_point>& appearances() const { return starts_; }
    double cpuSeconds() const { return cpu_; }

  private:
    void play(LiveDriver& driver, int appearances, std::size_t packetSamples) {
        std::mt19937 random(7);
        const Clock::time_point start = Clock::now();
        std::uint64_t fed = 0;
        for (int a = 0; a < appearances; ++a) {
            const std::vector<std::vector<float>> packets =
                korvel::testing::packetsOf(appearanceAndGap(random), {packetSamples});
            starts_.push_back(Clock::now());
            for (const std::vector<float>& packet : packets) {
                driver.feed(packet);
                fed += packet.size();
                // Paced from the start, so that 128 samples (2.67 ms) do not drift by rounding.
                std::this_thread::sleep_until(
                    start + std::chrono::nanoseconds(fed * 1'000'000'000 / kRate));
            }
        }
        cpu_ = ::cpuSeconds(RUSAGE_THREAD);
        done_.store(true);
    }

    std::vector<Clock::time_point> starts_;
    double cpu_ = 0.0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void BM_TapToPress(benchmark::State& state) {
    const int taps = environmentNumber("KORVEL_BENCH_TAPS", 20);
    for (auto _ : state) {
        LiveDriver driver(true);
        if (!driver.started() || !driver.train(tonePacket())) {
            state.SkipWithError("the driver did not start or train");
            return;
        }
        const std::size_t before = driver.input().timeline().size();
        std::vector<Clock::time_point> appearances;
        {
            Player player(driver, taps);
            driver.runFrames([&] { return player.done(); });
            appearances = player.appearances();
        }
        driver.runFrames([&, until = Clock::now() + 200ms] { return Clock::now() >= until; });

        std::vector<double> latencies = korvel::testing::tapToPressLatencies(
            korvel::testing::updatesSince(driver.input(), before), appearances);
        if (latencies.empty()) {
            state.SkipWithError("no press");
            return;
        }
        std::printf("%s\n", korvel::testing::tapToPressSummary(
                                latencies, static_cast<std::size_t>(taps), kMinDurationMs)
                                .c_str());
        std::sort(latencies.begin(), latencies.end());
        state.counters["presses"] = static_cast<double>(latencies.size());
        state.counters["min_ms"] = latencies.front();
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["max_ms"] = latencies.back();
    }
}
BENCHMARK(BM_TapToPress)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RunFrameIdle(benchmark::State& state) {
    LiveDriver driver(false);
    if (!driver.started()) {
        state.SkipWithError("the driver did not start");
        return;
    }
    for (auto _ : state) {
        driver.provider().RunFrame();
    }
}
BENCHMARK(BM_RunFrameIdle);

void BM_DriverCpu(benchmark::State& state) {
    const auto packetSamples = static_cast<std::size_t>(state.range(0));
    const int seconds = environmentNumber("KORVEL_BENCH_CPU_SECONDS", 10);
    const int appearances = std::max(1, seconds * 1000 / (10 * (kAppearancePackets + kGapPackets)));
    for (auto _ : state) {
        LiveDriver driver(true);
        if (!driver.started() || !driver.train(tonePacket())) {
            state.SkipWithError("the driver did not start or train");
            return;
        }
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const double frameThreadBefore = cpuSeconds(RUSAGE_THREAD);
        const std::uint64_t wakeUpsBefore = driver.detectionWakeUps();
        const Clock::time_point start = Clock::now();
        double playerCpu = 0.0;
        Clock::duration inFrames{};
        {
            Player player(driver, appearances, packetSamples);
            inFrames = driver.runFrames([&] { return player.done(); });
            playerCpu = player.cpuSeconds();
        }
        const double frameThread = cpuSeconds(RUSAGE_THREAD) - frameThreadBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double driverCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore - playerCpu - frameThread +
                                 std::chrono::duration<double>(inFrames).count();
        const double wakeUps =
            static_cast<double>(driver.detectionWakeUps() - wakeUpsBefore) / wall;
        std::printf(
            "driver CPU with detection on a playing 48 kHz microphone in %zu-sample packets: "
            "%.2f%% of one core of this machine (%u cores) over %.1f s; the capture woke the "
            "detection thread %.1f times a second, against %zu blocks and %.1f packets a "
            "second\n",
            packetSamples, 100.0 * driverCpu / wall, std::thread::hardware_concurrency(), wall,
            wakeUps, kRate / AudioRing::kBlockSamples,
            static_cast<double>(kRate) / static_cast<double>(packetSamples));
        state.counters["core_percent"] = 100.0 * driverCpu / wall;
        state.counters["wakeups_per_second"] = wakeUps;
    }
}
BENCHMARK(BM_DriverCpu)->Arg(128)->Arg(480)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
