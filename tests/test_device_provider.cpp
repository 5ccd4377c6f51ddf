/*
 * Tests the VR driver's device provider in two parts. The first is the frame loop, which turns tap
 * commands queued for it into presses and releases of a boolean "/input/system/click" component on
 * the headset. The second is Init and Cleanup: their failures, settings reading, audio and
 * detection start-up, and standby. FrameLoopTest starts the driver without audio on the fixture's
 * manual clock and reads each frame's input calls from the fake runtime's timeline as short texts.
 * ProviderStartTest calls Init itself and checks the driver log, stderr, the HTTP control API and
 * what each failure leaves behind. Taps take effect only on the next RunFrame, and a component is
 * created only once the headset's container is set.
 */
#include "driver/runtime/device_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "driver/control_api/tap_command_queue.h"
#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "platform/win_base.h"
#include "tests/support/audio/signals.h"
#include "tests/support/http/port_holder.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/stderr_capture.h"
#include "tests/support/vr_runtime/driver_fixture.h"

namespace korvel::driver {
namespace {

using namespace std::chrono_literals;
using testing::DriverTest;
using testing::FakeDriverInput;
using testing::FakeVrRuntime;
using testing::LogCapture;
using Call = FakeDriverInput::Call;

// The container the fake runtime reports for the headset; every component creation must name it.
constexpr vr::PropertyContainerHandle_t kHeadsetContainer = 7;

TEST(DeviceProviderTest, AnswersTheRuntimesQuestionsBeforeInit) {
    DeviceProvider provider;
    const char* const* versions = provider.GetInterfaceVersions();
    ASSERT_NE(versions, nullptr);
    EXPECT_STREQ(versions[0], "IServerTrackedDeviceProvider_004");
    EXPECT_EQ(versions[1], nullptr);
    // The provider hands out its exported constant table itself, not a copy.
    EXPECT_EQ(versions, kProviderInterfaceVersions);
    EXPECT_FALSE(provider.ShouldBlockStandbyMode());
    // Before Init there is no training session and the flag reads false.
    EXPECT_FALSE(provider.trainingSessionSlot().trainingActiveFlag().load());
    EXPECT_EQ(provider.trainingSessionSlot().trainingSession(), nullptr);
}

// The input calls of one frame, as short texts: "create 1", "down 1", "up 2 failed 7".
std::vector<std::string> describe(const std::vector<Call>& calls) {
    // One text per call, in call order; an empty input gives an empty list.
    std::vector<std::string> texts;
    for (const Call& call : calls) {
        std::ostringstream text;
        // Creation wins over value; otherwise a true value is a press and a false one a release.
        // For example, a release on handle 2 that failed with error 7 reads "up 2 failed 7".
        text << (call.kind == Call::Kind::Create ? "create"
                 : call.value                    ? "down"
                                                 : "up")
             << ' ' << call.handle;
        // Only failed calls carry the error, printed as its integer value.
        if (call.error != vr::VRInputError_None) {
            text << " failed " << static_cast<int>(call.error);
        }
        texts.push_back(text.str());
    }
    return texts;
}

using Texts = std::vector<std::string>;

// The frame loop on a started driver without audio, on the manual clock.
class FrameLoopTest : public DriverTest {
  protected:
    // A failed start stops each test here, so every FrameLoopTest begins with a started driver.
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(init(), vr::VRInitError_None);
    }

    void addHeadset(vr::PropertyContainerHandle_t container = kHeadsetContainer) {
        // The tests treat container 0 as the headset being gone.
        runtime_.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, container);
    }
    void tap(int taps = 1) {
        for (int i = 0; i < taps; ++i) {
            // Each push is one tap; the provider takes them off its queue during the next
            // RunFrame.
            provider().tapQueueForTesting()->push(TapCommand{});
        }
    }
    // Runs one frame; the input calls it made.
    Texts frame() {
        // The timeline accumulates over the whole test, so its length before the frame marks where
        // this frame's calls begin.
        const std::size_t before = runtime_.driverInput.timeline().size();
        provider().RunFrame();
        const std::vector<Call> all = runtime_.driverInput.timeline();
        return describe({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
    }
    void queueEvent(std::uint32_t type, vr::TrackedDeviceIndex_t device) {
        vr::VREvent_t event{};
        event.eventType = type;
        event.trackedDeviceIndex = device;
        // The fake host hands the event to the provider when the next frame polls for events.
        runtime_.serverDriverHost.queueEvent(event);
    }
    // The headset exists and its click component has been made.
    void withComponent() {
        addHeadset();
        // Handle 1 is the first handle the fake runtime gives out.
        ASSERT_EQ(frame(), Texts{"create 1"});
    }
};

TEST_F(FrameLoopTest, ATapPressesAtOnceAndReleasesOnTheFirstFrame150msLater) {
    withComponent();
    tap();
    EXPECT_EQ(frame(), Texts{"down 1"});
    // Pressed at 0 ms, the release is due at 150 ms; at 149 ms the frame makes no call.
    clock_.advance(149ms);
    EXPECT_EQ(frame(), Texts{});
    clock_.advance(1ms);
    EXPECT_EQ(frame(), Texts{"up 1"});
    clock_.advance(1s);
    EXPECT_EQ(frame(), Texts{});
    EXPECT_EQ(countInLog("Korvel: /input/system/click created (handle=1)\n"), 1u);
    EXPECT_EQ(countInLog("Korvel: UpdateBooleanComponent(down) OK (handle=1)\n"), 1u);
    EXPECT_EQ(countInLog("Korvel: UpdateBooleanComponent(up) OK (handle=1)\n"), 1u);
    // No call carries a time offset, and each creation names the headset's container and the click
    // path.
    for (const Call& call : runtime_.driverInput.timeline()) {
        EXPECT_EQ(call.timeOffset, 0.0);
        if (call.kind == Call::Kind::Create) {
            EXPECT_EQ(call.container, kHeadsetContainer);
            EXPECT_EQ(call.name, "/input/system/click");
        }
    }
}

// Each press request re-arms the release: taps closer than 150 ms make one long press.
TEST_F(FrameLoopTest, TapsTakenTogetherOrCloseMakeOnePress) {
    withComponent();
    // Three taps in one frame, the press requests 20 ms apart.
    clock_.advanceOnReads({0ms, 20ms, 20ms});
    tap(3);
    EXPECT_EQ(frame(), Texts{"down 1"});
    clock_.advance(149ms);
    EXPECT_EQ(frame(), Texts{}) << "due 150 ms after the last request";
    clock_.advance(1ms);
    EXPECT_EQ(frame(), Texts{"up 1"});

    // A tap, and another 100 ms later while the button is down.
    tap();
    // A second tap 100 ms into the press sends no new press; it moves the release from 150 to 250
    // ms, so 249 ms gives nothing and 250 ms gives the release.
    EXPECT_EQ(frame(), Texts{"down 1"});
    clock_.advance(100ms);
    tap();
    EXPECT_EQ(frame(), Texts{});
    clock_.advance(149ms);
    EXPECT_EQ(frame(), Texts{});
    clock_.advance(1ms);
    EXPECT_EQ(frame(), Texts{"up 1"});
}

TEST_F(FrameLoopTest, ATapOnTheCreationFrameIsPressedOnThatFrame) {
    EXPECT_EQ(frame(), Texts{});
    addHeadset();
    tap();
    // Within one frame, creation comes before the queue is read, so a tap waiting at creation is
    // pressed at once.
    EXPECT_EQ(frame(), (Texts{"create 1", "down 1"}));
}

TEST_F(FrameLoopTest, WithoutTheHeadsetTapsAreDroppedAndCreationRetried) {
    tap(2);
    // Two taps in one frame and one in the next are each logged as dropped, 3 in all. The waiting
    // text is logged only when the headset first goes missing, not on each frame.
    EXPECT_EQ(frame(), Texts{});
    tap();
    EXPECT_EQ(frame(), Texts{});
    EXPECT_EQ(countInLog("Korvel: dropped tap command (handle invalid)\n"), 3u);
    EXPECT_EQ(countInLog("Korvel: awaiting HMD container\n"), 1u) << "once while it is missing";

    addHeadset();
    EXPECT_EQ(frame(), Texts{"create 1"});
    // The headset goes away and its component with it: the text comes once more.
    addHeadset(0);
    queueEvent(vr::VREvent_TrackedDeviceDeactivated, vr::k_unTrackedDeviceIndex_Hmd);
    EXPECT_EQ(frame(), Texts{});
    EXPECT_EQ(frame(), Texts{});
    EXPECT_EQ(countInLog("Korvel: awaiting HMD container\n"), 2u);
    addHeadset(9);
    // Handle numbers keep counting, and the new creation names the new container 9.
    EXPECT_EQ(frame(), Texts{"create 2"});
    EXPECT_EQ(runtime_.driverInput.timeline().back().container, 9u);
}

TEST_F(FrameLoopTest, ADeactivatedHeadsetDropsThePressWithoutARelease) {
    withComponent();
    tap();
    EXPECT_EQ(frame(), Texts{"down 1"});
    // Another device's deactivation and another event type change nothing.
    queueEvent(vr::VREvent_TrackedDeviceDeactivated, 1);
    queueEvent(vr::VREvent_TrackedDeviceActivated, vr::k_unTrackedDeviceIndex_Hmd);
    EXPECT_EQ(frame(), Texts{});
    EXPECT_EQ(runtime_.serverDriverHost.queuedEvents(), 0u) << "every event is taken";

    queueEvent(vr::VREvent_TrackedDeviceDeactivated, vr::k_unTrackedDeviceIndex_Hmd);
    // The headset's deactivation throws away handle 1 without sending a release. The container is
    // still set, so the same frame creates handle 2.
    EXPECT_EQ(frame(), Texts{"create 2"}) << "no release; the container is still there";
    EXPECT_EQ(countInLog("Korvel: HMD deactivated, handle invalidated\n"), 1u);
    clock_.advance(150ms);
    // The release due for handle 1 went with it, so nothing is sent when it falls due.
    EXPECT_EQ(frame(), Texts{}) << "the pending release went with the handle";
    tap();
    EXPECT_EQ(frame(), Texts{"down 2"});
}

TEST_F(FrameLoopTest, ARefusedUpdateInvalidatesTheHandle) {
    withComponent();
    // Refused down: nothing is released at the due time, and the component is made again.
    runtime_.driverInput.failUpdates(vr::VRInputError_NoActiveActionSet, 1);
    tap();
    EXPECT_EQ(frame(), Texts{"down 1 failed 8"});
    EXPECT_EQ(countInLog("Korvel: UpdateBooleanComponent(down) failed: NoActiveActionSet (8)\n"),
              1u);
    clock_.advance(150ms);
    // After a refused press no release is sent at the due time; the invalidated handle is replaced
    // by handle 3... no: by handle 2, created on that frame.
    EXPECT_EQ(frame(), Texts{"create 2"});
    EXPECT_EQ(frame(), Texts{});

    // Refused up: the button counts as released, so no watchdog fires later.
    tap();
    EXPECT_EQ(frame(), Texts{"down 2"});
    // The release now fails with error 7; the handle is still invalidated, and the button is
    // treated as released.
    runtime_.driverInput.failUpdates(vr::VRInputError_IPCError, 1);
    clock_.advance(150ms);
    EXPECT_EQ(frame(), Texts{"up 2 failed 7"});
    EXPECT_EQ(countInLog("Korvel: UpdateBooleanComponent(up) failed: IPCError (7)\n"), 1u);
    EXPECT_EQ(frame(), Texts{"create 3"});
    // Well past the 5000 ms hold limit, no watchdog text appears, because no press is counted as
    // held.
    clock_.advance(6s);
    EXPECT_EQ(frame(), Texts{});
    EXPECT_EQ(countInLog("watchdog"), 0u);
}

TEST_F(FrameLoopTest, ARefusedCreationIsLoggedByNameAndRetriedEveryFrame) {
    // An error code and the exact log text its failed creation must give.
    struct Case {
        int error;
        const char* text;
    };
    const Case cases[] = {
        {8, "Korvel: CreateBooleanComponent failed: NoActiveActionSet (8)\n"},
        {21, "Korvel: CreateBooleanComponent failed: Unknown (21)\n"},
    };
    addHeadset();
    for (const Case& c : cases) {
        // The next two creations fail, so two frames each log a failed creation with handle 0, and
        // the third frame is left free to succeed.
        runtime_.driverInput.failCreates(static_cast<vr::EVRInputError>(c.error), 2);
        EXPECT_EQ(frame(), Texts{"create 0 failed " + std::to_string(c.error)});
        EXPECT_EQ(frame(), Texts{"create 0 failed " + std::to_string(c.error)});
        EXPECT_EQ(countInLog(c.text), 2u) << c.text;
    }
    tap();
    // Failed creations gave out no handle number, so the first success is handle 1, and the
    // waiting tap is pressed on that frame.
    EXPECT_EQ(frame(), (Texts{"create 1", "down 1"}));
}

TEST(VRInputErrorNameTest, NamesTheSdksErrorsAndNothingElse) {
    EXPECT_STREQ(VRInputErrorName(vr::VRInputError_None), "None");
    EXPECT_STREQ(VRInputErrorName(vr::VRInputError_IPCError), "IPCError");
    EXPECT_STREQ(VRInputErrorName(vr::VRInputError_NoActiveActionSet), "NoActiveActionSet");
    EXPECT_STREQ(VRInputErrorName(vr::VRInputError_InvalidRenderModel), "InvalidRenderModel");
    // The function takes any integer; 21, negatives and large values all give "Unknown".
    EXPECT_STREQ(VRInputErrorName(21), "Unknown");
    EXPECT_STREQ(VRInputErrorName(-1), "Unknown");
    EXPECT_STREQ(VRInputErrorName(1 << 30), "Unknown");
}

// The release comes first; the watchdog can only fire when the frame's thread was held up
// between the two, past a hold of more than 5000 ms.
TEST_F(FrameLoopTest, TheWatchdogReleasesAPressHeldMoreThan5000ms) {
    withComponent();
    // Read at the press, at the release test (not due yet), at the watchdog test: 5000 ms.
    clock_.advanceOnReads({0ms, 100ms, 4900ms});
    tap();
    EXPECT_EQ(frame(), Texts{"down 1"});
    EXPECT_EQ(frame(), Texts{"up 1"}) << "released when due, not by the watchdog";
    EXPECT_EQ(countInLog("watchdog"), 0u);

    // One more millisecond makes the hold 5001 ms, so the watchdog releases within the pressing
    // frame itself.
    clock_.advanceOnReads({0ms, 100ms, 4901ms});
    tap();
    EXPECT_EQ(frame(), (Texts{"down 1", "up 1"}));
    EXPECT_EQ(countInLog("Korvel: max-hold watchdog fired (no UP received in 5000ms)\n"), 1u);
    clock_.advance(1s);
    // After the watchdog's release, the due time comes and goes with no second release.
    EXPECT_EQ(frame(), Texts{}) << "the watchdog emptied the pending release";
}

TEST_F(FrameLoopTest, TheBannerOpensTheFirstFrameOfEachStart) {
    // Version 0.0.0 and a build stamp in the "Mmm dd yyyy hh:mm:ss" form, where the day may be
    // padded with a space.
    const std::regex banner(
        "Korvel driver v0\\.0\\.0 built [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} - RunFrame starting\n");
    const auto banners = [&] {
        std::size_t count = 0;
        for (const std::string& line : driverLog()) {
            count += std::regex_match(line, banner) ? 1 : 0;
        }
        return count;
    };
    // Three frames in one start give a single banner.
    frame();
    frame();
    frame();
    EXPECT_EQ(banners(), 1u);
    provider().Cleanup();
    provider().RunFrame();  // outside a start: nothing at all
    EXPECT_EQ(banners(), 1u);
    ASSERT_EQ(init(), vr::VRInitError_None);
    frame();
    EXPECT_EQ(banners(), 2u);
}

TEST_F(FrameLoopTest, TheComponentIsMadeAgainAfterARestart) {
    withComponent();
    tap();
    EXPECT_EQ(frame(), Texts{"down 1"});
    // After Cleanup the queue is gone, and the press still held is never released through the
    // runtime.
    provider().Cleanup();  // a button down now is not released through the runtime
    EXPECT_EQ(provider().tapQueueForTesting(), nullptr);
    ASSERT_EQ(init(), vr::VRInitError_None);
    // The fake runtime keeps counting across starts, so the new component gets handle 2.
    EXPECT_EQ(frame(), Texts{"create 2"});
    tap();
    EXPECT_EQ(frame(), Texts{"down 2"});
}

// Init's failures, and what each leaves behind.
class ProviderStartTest : public DriverTest {
  protected:
    // The GET goes to the control API's HTTP server started by Init; healthJson parses its body.
    testing::HttpAnswer health() const { return get("/health"); }
    nlohmann::json healthJson() const { return nlohmann::json::parse(health().body); }
};

TEST_F(ProviderStartTest, ANullContextIsRefusedAndLeavesNothing) {
    // Held so the test can check that the refused Init left the global logger unchanged.
    const std::shared_ptr<common::ILogger> logger = common::getLogger();
    testing::StderrCapture err;
    // The refused Init writes one prefixed line to stderr and nothing else. It creates no data
    // folder and no queue, and the RunFrame and Cleanup calls after it do nothing.
    EXPECT_EQ(provider().Init(nullptr), vr::VRInitError_Init_InvalidInterface);
    provider().RunFrame();
    provider().Cleanup();
    EXPECT_EQ(err.text(),
              "[Korvel Driver] Korvel: DeviceProvider::Init called with null IVRDriverContext — "
              "bailing out (headless test path)\n");
    EXPECT_EQ(common::getLogger(), logger);
    EXPECT_FALSE(std::filesystem::exists(dataFolder()));
    EXPECT_EQ(provider().tapQueueForTesting(), nullptr);
}

// The SDK's set-up fails when the runtime lacks an interface; the driver keeps nothing, not even
// the context.
TEST_F(ProviderStartTest, AContextWithoutAnInterfaceIsRefusedUnchanged) {
    const std::shared_ptr<common::ILogger> logger = common::getLogger();
    // The last two are not checked by the SDK's set-up, but the frame loop calls them.
    for (const char* missing :
         {vr::IVRServerDriverHost_Version, vr::IVRSettings_Version, vr::IVRDriverLog_Version,
          vr::IVRDriverManager_Version, vr::IVRResources_Version, vr::IVRDriverInput_Version,
          vr::IVRProperties_Version}) {
        FakeVrRuntime incomplete({missing});
        // The headset is present, so an empty input timeline after RunFrame shows the driver never
        // started.
        incomplete.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, kHeadsetContainer);
        testing::StderrCapture err;
        EXPECT_EQ(provider().Init(&incomplete), vr::VRInitError_Init_InterfaceNotFound) << missing;
        // The SDK's global context is left null; the driver neither keeps it nor logs through it.
        EXPECT_EQ(vr::VRDriverContext(), nullptr) << missing;
        EXPECT_TRUE(incomplete.driverLog.lines().empty()) << missing;
        EXPECT_EQ(err.text(), "") << missing;
        EXPECT_EQ(common::getLogger(), logger) << missing;
        EXPECT_FALSE(std::filesystem::exists(dataFolder())) << missing;
        EXPECT_EQ(provider().tapQueueForTesting(), nullptr) << "no queue, no server: " << missing;
        provider().RunFrame();  // with the headset present: the driver did not start
        EXPECT_TRUE(incomplete.driverInput.timeline().empty()) << missing;
        provider().Cleanup();
        EXPECT_EQ(err.text(), "") << "Cleanup does nothing: " << missing;
    }
}

TEST_F(ProviderStartTest, WithEveryPortTakenInitFailsBeforeReadingTheSettings) {
    setSetting("enable_driver_audio", true);
    {
        // Every port in the driver's range is held until the end of this block, so the server can
        // bind none of them.
        std::vector<std::unique_ptr<testing::PortHolder>> holders;
        for (int port = testing::kFirstDriverPort; port <= testing::kLastDriverPort; ++port) {
            holders.push_back(std::make_unique<testing::PortHolder>(port));
            ASSERT_FALSE(testing::portIsFree(port)) << port;
        }
        EXPECT_EQ(init(), vr::VRInitError_Driver_Failed);
    }
    // The HTTP server is started after the "initializing" line and before any setting is read, so
    // its failure stops Init before settings, audio and detection.
    EXPECT_EQ(countInLog("Korvel: failed to start HTTP server\n"), 1u);
    EXPECT_EQ(countInLog("Korvel driver initializing (sidecar mode)\n"), 1u);
    EXPECT_EQ(countInLog("enable_driver_audio"), 0u) << "no setting was read";
    EXPECT_EQ(countInLog("AudioWorker created"), 0u);
    // The queue made before the server failed is kept until the next Init replaces it.
    EXPECT_NE(provider().tapQueueForTesting(), nullptr) << "the queue stays until the next Init";
    provider().RunFrame();
    EXPECT_EQ(countInLog("RunFrame starting"), 0u) << "the driver did not start";
    provider().Cleanup();
    EXPECT_EQ(countInLog("cleaning up"), 0u);

    // The next Init replaces what the failed one left.
    ASSERT_EQ(init(), vr::VRInitError_None);
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ProviderStartTest, UnsetSettingsTakeTheirDefaults) {
    ASSERT_EQ(init(), vr::VRInitError_None);
    const std::vector<std::string> log = driverLog();
    // The six "unset" lines must appear in this order, one after another, starting at the first.
    const auto first = std::find(log.begin(), log.end(),
                                 "Korvel: enable_driver_audio unset, defaulting to false\n");
    ASSERT_NE(first, log.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 6),
              (std::vector<std::string>{
                  "Korvel: enable_driver_audio unset, defaulting to false\n",
                  "Korvel: enable_driver_detection unset, defaulting to false\n",
                  "Korvel: detection_sensitivity unset, defaulting to 0.7\n",
                  "Korvel: detection_threshold unset, defaulting to 0.6\n",
                  "Korvel: detection_cooldown_ms unset, defaulting to 1000\n",
                  "Korvel: detection_min_duration_ms unset, defaulting to 200\n",
              }));
    EXPECT_EQ(healthJson(), nlohmann::json::parse(
                                R"({"driver_audio_enabled":false,"driver_detection_active":false,)"
                                R"("driver_training_active":false,"driver_version":"0.0.0",)"
                                R"("status":"healthy"})"));
    // With audio off by default, a training start is refused with 503 and a reason.
    EXPECT_EQ(post("/training/start"),
              (testing::HttpAnswer{
                  503, R"({"error":"audio_disabled","reason":"enable_driver_audio is false"})"}));
}

// Every key by its own name, with its value, its error text and its type's getter.
TEST_F(ProviderStartTest, EachSettingIsReadByName) {
    // Set in the driver's own section; the value in "driver_other" below must never be read.
    runtime_.settings.setBool(testing::kSettingsSection, "enable_driver_audio", false);
    runtime_.settings.setBool(testing::kSettingsSection, "enable_driver_detection", true);
    runtime_.settings.setFloat(testing::kSettingsSection, "detection_sensitivity", 0.25f);
    runtime_.settings.setFloat(testing::kSettingsSection, "detection_threshold", 0.8125f);
    runtime_.settings.setInt32(testing::kSettingsSection, "detection_cooldown_ms", 1500);
    runtime_.settings.setInt32(testing::kSettingsSection, "detection_min_duration_ms", -3);
    runtime_.settings.setFloat("driver_other", "detection_threshold", 0.1f);
    ASSERT_EQ(init(), vr::VRInitError_None);
    for (const char* text : {
             "Korvel: enable_driver_audio = false\n",
             "Korvel: enable_driver_detection = true\n",
             "Korvel: detection_sensitivity = 0.250\n",
             "Korvel: detection_threshold = 0.812\n",
             "Korvel: detection_cooldown_ms = 1500\n",
             "Korvel: detection_min_duration_ms = -3\n",
         }) {
        EXPECT_EQ(countInLog(text), 1u) << text;
    }
    // Detection without audio is skipped.
    EXPECT_EQ(countInLog("Korvel: enable_driver_detection requires enable_driver_audio — skipping "
                         "detection construction\n"),
              1u);
    EXPECT_FALSE(healthJson()["driver_detection_active"].get<bool>());
}

// A read that fails with an error other than "unset" gives the default, whatever value the
// runtime answers along with the error.
TEST_F(ProviderStartTest, ASettingThatCannotBeReadTakesItsDefault) {
    using Value = testing::FakeSettings::Value;
    // Each failing key also answers a value that is not the default, so the test can tell a
    // discarded value from a default.
    const std::pair<const char*, Value> notDefaults[] = {
        {"enable_driver_audio", true},
        {"enable_driver_detection", true},
        {"detection_sensitivity", 0.25f},
        {"detection_threshold", 0.9f},
        {"detection_cooldown_ms", std::int32_t{50}},
        {"detection_min_duration_ms", std::int32_t{10}},
    };
    for (const auto& [key, value] : notDefaults) {
        // Every read fails with VRSettingsError_ReadFailed, which the log shows as error=3.
        runtime_.settings.failKey(testing::kSettingsSection, key, vr::VRSettingsError_ReadFailed,
                                  value);
    }
    const auto expectDefaultDetectionValues = [this] {
        const DetectionConfig& values = provider().detectionConfigForTesting();
        EXPECT_EQ(values.sensitivity, 0.7f);
        EXPECT_EQ(values.threshold, 0.6f);
        EXPECT_EQ(values.cooldownMs, 1000);
        EXPECT_EQ(values.minDurationMs, 200);
    };
    addMicrophone();
    ASSERT_EQ(init(), vr::VRInitError_None);
    for (const char* text : {
             "Korvel: VRSettings GetBool(enable_driver_audio) error=3\n",
             "Korvel: VRSettings GetBool(enable_driver_detection) error=3\n",
             "Korvel: VRSettings GetFloat(detection_sensitivity) error=3, defaulting to 0.7\n",
             "Korvel: VRSettings GetFloat(detection_threshold) error=3, defaulting to 0.6\n",
             "Korvel: VRSettings GetInt32(detection_cooldown_ms) error=3, defaulting to 1000\n",
             "Korvel: VRSettings GetInt32(detection_min_duration_ms) error=3, defaulting to 200\n",
         }) {
        EXPECT_EQ(countInLog(text), 1u) << text;
    }
    EXPECT_FALSE(healthJson()["driver_audio_enabled"].get<bool>());
    EXPECT_EQ(post("/training/start").status, 503) << "no audio";
    // Detection is off by default, so the "requires audio" text never comes.
    EXPECT_EQ(countInLog("requires enable_driver_audio"), 0u) << "detection was not asked for";
    expectDefaultDetectionValues();
    provider().Cleanup();

    // With audio on, detection stays off.
    runtime_.settings.failKey(testing::kSettingsSection, "enable_driver_audio",
                              vr::VRSettingsError_None);
    setSetting("enable_driver_audio", true);
    ASSERT_EQ(init(), vr::VRInitError_None);
    EXPECT_TRUE(healthJson()["driver_audio_enabled"].get<bool>());
    EXPECT_FALSE(healthJson()["driver_detection_active"].get<bool>());
    EXPECT_EQ(countInLog("Korvel detection: thread spawned"), 0u);
    expectDefaultDetectionValues();
}

TEST_F(ProviderStartTest, ALiveMicrophoneGivesDetectionItsRate) {
    // A 44100 Hz single-channel float device, whose rate reaches detection live from the audio
    // worker.
    addEndpoint(L"mic", L"Microphone", platform::floatMixFormat(44100, 1));
    enableAudioAndDetection();
    ASSERT_EQ(init(), vr::VRInitError_None);
    EXPECT_EQ(countInLog("Korvel: detection sampleRate=44100 Hz (live from AudioWorker)\n"), 1u);
    // The detector uses an FFT size of 2048 at the device's rate.
    EXPECT_EQ(countInLog("Korvel detection: thread spawned (sampleRate=44100, fftSize=2048)\n"),
              1u);
    EXPECT_EQ(countInLog("Korvel: DetectionRunner active (sampleRate=44100)\n"), 1u);
    EXPECT_EQ(healthJson(), nlohmann::json::parse(
                                R"({"driver_audio_enabled":true,"driver_detection_active":true,)"
                                R"("driver_training_active":false,"driver_version":"0.0.0",)"
                                R"("status":"healthy"})"));
}

// A microphone whose capture never starts leaves the worker without a rate: Init waits its
// 500 ms and builds detection for 48 kHz.
TEST_F(ProviderStartTest, WithoutASampleRateDetectionAssumes48kHz) {
    addMicrophone();
    // Starting capture fails, so the worker never publishes a rate. Init gives up after 500 ms and
    // falls back to 48000 Hz, and detection still starts.
    audio().failCall(platform::SimulatedCall::Start, E_FAIL);
    enableAudioAndDetection();
    ASSERT_EQ(init(), vr::VRInitError_None);
    EXPECT_EQ(countInLog("Korvel: audio worker capture_->startCapture() failed - bailing out\n"),
              1u);
    EXPECT_EQ(countInLog("Korvel: WARNING - AudioWorker did not publish a sample rate within 500 "
                         "ms; FFT detector built against assumed 48000 Hz (actual device rate may "
                         "differ; trained profile may not match)\n"),
              1u);
    EXPECT_EQ(countInLog("Korvel: DetectionRunner active (sampleRate=48000)\n"), 1u);
    EXPECT_TRUE(healthJson()["driver_detection_active"].get<bool>());
}

// Without a capture device the worker's thread gives up; the driver goes on without audio.
TEST_F(ProviderStartTest, WithoutACaptureDeviceTheDriverRunsWithoutAudio) {
    setSetting("enable_driver_audio", true);
    ASSERT_EQ(init(), vr::VRInitError_None);
    // The worker's thread logs after Init has returned, so the test waits for the line instead of
    // checking at once.
    ASSERT_TRUE(waitForLog(
        "Korvel: audio worker enumerateDevices returned 0 capture endpoints - bailing out\n"));
    EXPECT_EQ(get("/devices").body, R"({"devices":[]})");
    // With no capture, the level reads as -60 dBFS and 0.
    EXPECT_EQ(get("/telemetry/level").body, R"({"dbfs":-60.0,"rms_normalized":0.0})");
    EXPECT_TRUE(healthJson()["driver_audio_enabled"].get<bool>());
    // Training still starts, at the 48000 Hz fallback rate, because audio is enabled even though
    // the worker has no device.
    EXPECT_EQ(post("/training/start").status, 200);
    EXPECT_EQ(countInLog("Korvel: trainingStart fallback sampleRate=48000 (AudioWorker has not "
                         "published a rate)\n"),
              1u);
    EXPECT_EQ(countInLog("[INFO] DeviceProvider: training session started (sampleRate=48000, "
                         "fftSize=2048)\n"),
              1u);
}

TEST_F(ProviderStartTest, CleanupStopsEverythingAndASecondStartWorksLikeTheFirst) {
    addMicrophone();
    enableAudioAndDetection();
    // Both starts must behave alike. Log counts are cumulative, so after start n each
    // cleanup-related text appears n times.
    for (int start = 1; start <= 2; ++start) {
        ASSERT_EQ(init(), vr::VRInitError_None) << start;
        EXPECT_EQ(get("/health").status, 200) << start;
        EXPECT_TRUE(controlApiListens()) << start;
        testing::StderrCapture err;
        provider().Cleanup();
        EXPECT_EQ(countInLog("Korvel driver cleaning up...\n"), static_cast<std::size_t>(start));
        // The context is released before the last line is written, so that line goes to stderr
        // with its prefix, at the start of the capture.
        EXPECT_EQ(err.text().find("[Korvel Driver] Korvel driver cleanup complete\n"), 0u)
            << "written after the context is gone:\n"
            << err.text();
        EXPECT_EQ(vr::VRDriverContext(), nullptr);
        EXPECT_FALSE(controlApiListens()) << "the server is gone";
        provider().Cleanup();
        // A second Cleanup writes nothing more.
        EXPECT_EQ(err.text(), "[Korvel Driver] Korvel driver cleanup complete\n")
            << "a second Cleanup does nothing";
    }
    EXPECT_EQ(countInLog("Korvel driver initializing (sidecar mode)\n"), 2u);
    EXPECT_EQ(countInLog("Korvel detection: thread joined cleanly\n"), 2u);
    EXPECT_EQ(countInLog("Korvel: AudioWorker thread joined cleanly\n"), 2u);
}

TEST_F(ProviderStartTest, StandbyPausesAndResumesDetectionOnly) {
    ASSERT_EQ(init(), vr::VRInitError_None);
    // Without detection, standby only logs its entry and exit.
    provider().EnterStandby();
    provider().LeaveStandby();
    EXPECT_EQ(countInLog("Korvel driver entering standby\n"), 1u);
    EXPECT_EQ(countInLog("Korvel driver leaving standby\n"), 1u);
    EXPECT_EQ(countInLog("Korvel detection:"), 0u) << "no runner to pause";
    provider().Cleanup();

    addMicrophone();
    enableAudioAndDetection();
    ASSERT_EQ(init(), vr::VRInitError_None);
    provider().EnterStandby();
    // Standby pauses only the detection runner; the HTTP server keeps answering.
    EXPECT_EQ(countInLog("Korvel detection: paused\n"), 1u);
    EXPECT_EQ(get("/health").status, 200) << "the server goes on";
    provider().LeaveStandby();
    EXPECT_EQ(countInLog("Korvel detection: resumed\n"), 1u);
}

}  // namespace
}  // namespace korvel::driver
