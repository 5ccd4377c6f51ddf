// GET /health served by HttpServer (every callback empty) and by a bare cpp-httplib server with
// one equivalent route, each driven by the same keep-alive client threads on loopback. Prints
// the request rate of both and their ratio: the bare server, measured on the same machine in the
// same run, is what HttpServer's rate is compared with, so the ratio is what its own work per
// request costs, whatever the machine's speed.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/median_reporter.h"
#include "driver/control_api/http_server.h"
#include "driver/control_api/tap_command_queue.h"
#include "tests/support/http/port_holder.h"

namespace {

constexpr int kSearchFrom = 28900;  // where the free ports HttpServer tries are looked for
constexpr int kClientThreads = 4;
constexpr const char* kRateCounter = "requests_per_second";

void driveHealth(benchmark::State& state, int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (auto _ : state) {
        const httplib::Result res = client.Get("/health");
        if (!res || res->status != 200) {
            state.SkipWithError("GET /health failed");
            break;
        }
        benchmark::DoNotOptimize(res->body.data());
    }
    state.counters[kRateCounter] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

int g_httpServerPort = 0;
int g_barePort = 0;

void BM_HttpServerHealth(benchmark::State& state) {
    driveHealth(state, g_httpServerPort);
}
BENCHMARK(BM_HttpServerHealth)->Threads(kClientThreads)->UseRealTime();

void BM_BareLibraryHealth(benchmark::State& state) {
    driveHealth(state, g_barePort);
}
BENCHMARK(BM_BareLibraryHealth)->Threads(kClientThreads)->UseRealTime();

// The same body HttpServer builds with every callback empty, built the same way.
std::string healthBody() {
    const nlohmann::json body = {{"status", "healthy"},
                                 {"driver_detection_active", false},
                                 {"driver_training_active", false},
                                 {"driver_audio_enabled", false},
                                 {"driver_version", std::string()}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

int runBenchmarks() {
    const int firstPort = korvel::testing::findFreePortRun(kSearchFrom);
    if (firstPort == 0) {
        std::fprintf(stderr, "no %d free ports in a row from %d on\n",
                     korvel::testing::kServerPortRange, kSearchFrom);
        return 1;
    }
    korvel::driver::TapCommandQueue queue;
    korvel::driver::HttpServer server(queue, firstPort, "127.0.0.1", nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!server.Start()) {
        std::fprintf(stderr, "HttpServer did not start\n");
        return 1;
    }
    g_httpServerPort = server.getPort();

    // Given the connection settings HttpServer sets, so that the two differ only in what
    // HttpServer does per request.
    httplib::Server bare;
    bare.set_keep_alive_max_count(100);
    bare.set_tcp_nodelay(true);
    const std::string body = healthBody();
    bare.Get("/health", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    g_barePort = bare.bind_to_any_port("127.0.0.1");
    if (g_barePort < 0) {
        std::fprintf(stderr, "the bare server could not bind a port\n");
        return 1;
    }
    std::thread bareThread([&bare] { bare.listen_after_bind(); });
    while (!bare.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    korvel::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bare.stop();
    bareThread.join();
    server.Stop();

    const double ours = reporter.counter("BM_HttpServerHealth", kRateCounter);
    const double theirs = reporter.counter("BM_BareLibraryHealth", kRateCounter);
    std::printf("HttpServer: %.0f requests/s, bare httplib::Server: %.0f requests/s", ours, theirs);
    if (ours > 0.0 && theirs > 0.0) {
        std::printf(", ratio %.3f to the bare server on this machine in this run", ours / theirs);
    }
    std::printf("%s\n", reporter.basis().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    int status = 1;
    try {
        status = runBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_http_server: %s\n", error.what());
    }
    benchmark::Shutdown();
    return status;
}
