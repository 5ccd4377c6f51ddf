/*
 * Gives each case a temporary home, config and local-data folder through environment overrides. It
 * also builds the provider on the manual clock when first needed and reads the control API's port
 * back from the driver's log after Init. Audio reaches the simulated microphone one drained packet
 * at a time. Whether the port is still held is answered from the kernel's socket tables, not by
 * connecting.
 */
#include "tests/support/vr_runtime/driver_fixture.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "tests/support/http/httplib_warm_up.h"

namespace korvel::testing {
namespace {

// The driver serves HTTP from several threads at once.
[[maybe_unused]] const ::testing::Environment* const kHttplibWarmUp =
    ::testing::AddGlobalTestEnvironment(new HttplibWarmUp);

// The endpoint id that addMicrophone registers and that feed sends every packet to.
constexpr std::wstring_view kMicrophone = L"mic";
constexpr std::size_t kBurst = 8;  // packets fed at once: half the sample ring
constexpr std::chrono::milliseconds kBurstPatience{250};

// The links in /proc/self/fd of the sockets that listen on the TCP port, in any process.
std::set<std::filesystem::path> listeningSockets(int port) {
    // The state column value of a listening socket, compared as text as the table prints it.
    constexpr const char* kListen = "0A";
    std::set<std::filesystem::path> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // The local column reads address:port, both in hex, so port 27015 appears as 6987 and
            // is read back with base 16.
            const std::size_t colon = local.rfind(':');
            if (state == kListen && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
                // Written the way readlink shows a socket descriptor in /proc/self/fd, so
                // controlApiListens can compare the two directly.
                sockets.insert("socket:[" + inode + "]");
            }
        }
    }
    return sockets;
}

}  // namespace

// An empty fragment is found at position 0 of every text, so it counts them all.
std::size_t countContaining(const std::vector<std::string>& texts, std::string_view fragment) {
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(),
        [&](const std::string& text) { return text.find(fragment) != std::string::npos; }));
}

// folder_ is declared before the ScopedEnv members and is therefore built first, which these
// initializers rely on.
DriverTest::DriverTest()
    : configHome_("XDG_CONFIG_HOME", (folder_ / "config").string()),
      home_("HOME", (folder_ / "home").string()),
      localAppData_("LOCALAPPDATA", (folder_ / "local").string()) {}

// The provider goes first, then the driver context, then the simulated audio, so the driver has
// stopped before its endpoints are removed.
void DriverTest::TearDown() {
    provider_.reset();
    vr::CleanupDriverContext();
    SimulatedAudioTest::TearDown();
}

void DriverTest::setSetting(const std::string& key, bool value) {
    runtime_.settings.setBool(kSettingsSection, key, value);
}

void DriverTest::enableAudioAndDetection() {
    setSetting("enable_driver_audio", true);
    setSetting("enable_driver_detection", true);
}

void DriverTest::addMicrophone(const std::wstring& name) {
    addEndpoint(std::wstring(kMicrophone), name, platform::floatMixFormat(48000, 1));
    audio().setDefaultEndpoint(std::wstring(kMicrophone));
}

driver::DeviceProvider& DriverTest::provider() {
    if (!provider_) {
        provider_ = std::make_unique<driver::DeviceProvider>(clock_.function());
    }
    return *provider_;
}

vr::EVRInitError DriverTest::init() {
    return init(provider());
}

vr::EVRInitError DriverTest::init(vr::IServerTrackedDeviceProvider& provider) {
    const vr::EVRInitError result = provider.Init(&runtime_);
    // Read whatever Init returned: with no listening line in the log, numberAfter yields 0 and so
    // does port_.
    port_ = controlApiPort(runtime_.driverLog);
    return result;
}

bool DriverTest::controlApiListens() const {
    const std::set<std::filesystem::path> sockets = listeningSockets(port_);
    // The tables list sockets of every process; only those that one of this process's descriptors
    // links to count. A link that cannot be read gives an empty path, which matches no socket.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (sockets.count(std::filesystem::read_symlink(fd.path(), error)) != 0) {
            return true;
        }
    }
    return false;
}

std::size_t DriverTest::countInLog(std::string_view fragment) const {
    return countContaining(driverLog(), fragment);
}

bool DriverTest::waitForLog(std::string_view fragment) const {
    return runtime_.driverLog.waitForLine(fragment, kAudioTimeout);
}

void DriverTest::feed(const std::vector<float>& packet) {
    ASSERT_TRUE(audio().feedPacket(std::wstring(kMicrophone), sampleBytes(packet)));
    ASSERT_TRUE(audio().waitForDrain(std::wstring(kMicrophone), kAudioTimeout));
}

// A burst finds room in the ring once the session has taken the one before. Blocks that a
// detection pass begun before the session took, or that met a ring still full of them, are lost
// to the session: a burst that made no progress within its patience is fed again.
void DriverTest::trainWith(const std::vector<float>& packet, std::size_t packets) {
    const auto held = [this] {
        // Any state but collecting yields SIZE_MAX, which is never below packets, so the loop ends
        // as soon as the session stops collecting.
        const nlohmann::json progress = nlohmann::json::parse(get("/training/progress").body);
        return progress["state"] == "collecting" ? progress["samples_collected"].get<std::size_t>()
                                                 : SIZE_MAX;
    };
    const auto deadline = std::chrono::steady_clock::now() + kAudioTimeout;
    for (std::size_t taken = held(); taken < packets;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session took no block";
        // With 20 packets wanted and 16 taken, the burst is min(8, 4) = 4.
        const std::size_t burst = std::min(kBurst, packets - taken);
        for (std::size_t i = 0; i < burst; ++i) {
            feed(packet);
        }
        const auto patience = std::chrono::steady_clock::now() + kBurstPatience;
        const std::size_t before = taken;
        // Polls every millisecond until the session holds the whole burst or 250 ms pass. A
        // shortfall leaves taken lower, so the next pass feeds the missing blocks again.
        while ((taken = held()) < before + burst && std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace korvel::testing
