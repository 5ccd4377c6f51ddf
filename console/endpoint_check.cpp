// Checks the training endpoints of the HTTP control server from the outside: a real server with
// stub callbacks in place of the driver, malformed and conflicting requests from an HTTP client,
// and the status codes and error bodies that come back. The first failed check is reported on
// the error stream with exit code 1; a full pass prints "all tests passed" and exits with 0.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "driver/config/config_validation.h"
#include "driver/control_api/control_api_records.h"
#include "driver/control_api/http_server.h"
#include "driver/control_api/tap_command_queue.h"
#include "driver/util/atomic_shared_ptr.h"

namespace {

using korvel::core::AppConfig;
using korvel::driver::FinalizePayload;
using korvel::driver::HttpResult;
using korvel::driver::TrainingProgressView;

// A condition that reads an answer in a form it does not have (a field that is no string) fails
// like any other.
template <typename Condition>
bool checkHolds(const Condition& condition, const char* expression, int line) {
    bool holds = false;
    try {
        holds = condition();
    } catch (const nlohmann::json::exception&) {
    }
    if (!holds) {
        std::fprintf(stderr, "FAIL: %s at line %d\n", expression, line);
    }
    return holds;
}

// The number is the check's own, printed with the condition's text when it fails.
#define KORVEL_CHECK(line, condition)                                                        \
    do {                                                                                     \
        if (!checkHolds([&] { return static_cast<bool>(condition); }, #condition, (line))) { \
            return 1;                                                                        \
        }                                                                                    \
    } while (false)

// A body that is no JSON becomes null, which holds no keys, so the check reading it fails.
nlohmann::json parseAnswer(const std::string& body) {
    try {
        return nlohmann::json::parse(body, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

int runChecks() {
    korvel::driver::AtomicSharedPtr<const AppConfig> cfgSnapshot{std::make_shared<AppConfig>()};
    auto configGetter = [&cfgSnapshot] { return cfgSnapshot.load(); };
    auto configMutator = [&cfgSnapshot](const AppConfig& cfg) {
        if (korvel::driver::validateSettings(cfg)) {
            return false;
        }
        cfgSnapshot.store(std::make_shared<const AppConfig>(cfg));
        return true;
    };
    std::atomic<bool> audioEnabled{true};
    auto driverAudioEnabledGetter = [&audioEnabled] {
        return audioEnabled.load(std::memory_order_acquire);
    };
    std::atomic<bool> trainingActive{false};
    auto trainingActiveGetter = [&trainingActive] {
        return trainingActive.load(std::memory_order_acquire);
    };
    // The same refusals, with the same bodies, as the driver's own callback.
    auto trainingStart = [&audioEnabled, &trainingActive] {
        if (!audioEnabled.load(std::memory_order_acquire)) {
            return HttpResult{
                503, "{\"error\":\"audio_disabled\",\"reason\":\"enable_driver_audio is false\"}"};
        }
        if (trainingActive.load(std::memory_order_acquire)) {
            return HttpResult{
                409,
                "{\"error\":\"training_in_progress\",\"reason\":\"another session is active\"}"};
        }
        return HttpResult{200, "{\"status\":\"ok\"}"};
    };
    auto trainingProgressGetter = [] {
        TrainingProgressView v;
        v.state = "idle";
        return v;
    };
    auto trainingFinalize = [](const FinalizePayload&) {
        return HttpResult{200, "{\"status\":\"ok\"}"};
    };
    auto trainingCancel = [] { return HttpResult{200, "{\"cancelled\":false}"}; };
    auto trainingRecompute = [](float) { return HttpResult{200, "{\"status\":\"ok\"}"}; };

    korvel::driver::TapCommandQueue queue;
    korvel::driver::HttpServer server(queue, 27140, "127.0.0.1",
                                      nullptr,  // driverDetectionActiveGetter
                                      configGetter, configMutator,
                                      nullptr,  // stateGetter
                                      nullptr,  // errorClearer
                                      nullptr,  // rmsGetter
                                      nullptr,  // deviceLister
                                      trainingStart, trainingProgressGetter, trainingFinalize,
                                      trainingCancel, trainingRecompute, trainingActiveGetter,
                                      driverAudioEnabledGetter,
                                      nullptr);  // driverVersionGetter

    KORVEL_CHECK(126, server.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    httplib::Client client("127.0.0.1", server.getPort());
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    const auto post = [&client](const char* path, const nlohmann::json& payload) {
        return client.Post(path, payload.dump(), "application/json");
    };

    const httplib::Result preProgress = client.Get("/training/progress");
    KORVEL_CHECK(135, preProgress);

    {
        const httplib::Result res = post("/training/start", {{"foo", "bar"}});
        KORVEL_CHECK(141, res);
        KORVEL_CHECK(142, res->status == 400);
        const nlohmann::json err = parseAnswer(res->body);
        KORVEL_CHECK(144, err.contains("field"));
        KORVEL_CHECK(145, err.contains("reason"));
    }
    {
        const httplib::Result res = post("/training/finalize", nlohmann::json::object());
        KORVEL_CHECK(152, res);
        KORVEL_CHECK(153, res->status == 400);
        const nlohmann::json err = parseAnswer(res->body);
        KORVEL_CHECK(155, err.contains("field"));
        KORVEL_CHECK(156, err["field"].get<std::string>() == "confirm");
    }
    {
        const httplib::Result res = post("/training/recompute", {{"sensitivity", 2.0f}});
        KORVEL_CHECK(163, res);
        KORVEL_CHECK(164, res->status == 400);
        const nlohmann::json err = parseAnswer(res->body);
        KORVEL_CHECK(166, err.contains("field"));
        KORVEL_CHECK(167, err["field"].get<std::string>() == "sensitivity");
    }
    {
        audioEnabled.store(false, std::memory_order_release);
        const httplib::Result res = post("/training/start", nlohmann::json::object());
        KORVEL_CHECK(175, res);
        KORVEL_CHECK(176, res->status == 503);
        KORVEL_CHECK(177, res->body.find("audio_disabled") != std::string::npos);
    }
    {
        audioEnabled.store(true, std::memory_order_release);
        trainingActive.store(true, std::memory_order_release);
        const httplib::Result res = post("/training/start", nlohmann::json::object());
        KORVEL_CHECK(186, res);
        KORVEL_CHECK(187, res->status == 409);
        KORVEL_CHECK(188, res->body.find("training_in_progress") != std::string::npos);
    }

    trainingActive.store(false, std::memory_order_release);
    const httplib::Result postProgress = client.Get("/training/progress");
    KORVEL_CHECK(195, postProgress);
    KORVEL_CHECK(196, preProgress->status == postProgress->status);

    server.Stop();
    std::fputs("all tests passed\n", stdout);
    return 0;
}

}  // namespace

// A failure outside the checks (a thread or socket the system refuses) fails the run as clearly.
int main() {
    try {
        return runChecks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAIL: unexpected exception: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "FAIL: unexpected exception\n");
    }
    return 1;
}
