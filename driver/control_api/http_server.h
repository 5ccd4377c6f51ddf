// The local HTTP control server. It knows nothing of the driver: every value it serves and every
// action it takes goes through one of its callbacks, and a route whose callback is empty answers
// a fixed fallback, so the server runs with any subset of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_config.h"
#include "driver/control_api/control_api_records.h"
#include "driver/control_api/tap_command_queue.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvel::driver {

class HttpServer {
  public:
    using BoolGetter = std::function<bool()>;
    using ConfigGetter = std::function<std::shared_ptr<const core::AppConfig>()>;
    using ConfigMutator = std::function<bool(const core::AppConfig&)>;
    using StateGetter = std::function<std::shared_ptr<const DriverState>()>;
    using ErrorClearer = std::function<void()>;
    using RmsGetter = std::function<float()>;
    using DeviceLister = std::function<std::vector<DeviceInfo>()>;
    using TrainingAction = std::function<HttpResult()>;
    using TrainingProgressGetter = std::function<TrainingProgressView()>;
    using TrainingFinalizer = std::function<HttpResult(const FinalizePayload&)>;
    using TrainingRecomputer = std::function<HttpResult(float sensitivity)>;
    using VersionGetter = std::function<std::string()>;

    // The points of the server thread at which a test hook runs (see setThreadHookForTesting).
    enum class ThreadPoint {
        AfterBind,     // the port is bound; Start has not yet been told
        BeforeListen,  // Start has been told; the accept loop has not begun
    };
    using ThreadHook = std::function<void(ThreadPoint)>;

    // Starts nothing; Start binds and serves.
    HttpServer(TapCommandQueue& tapQueue, int port, const std::string& host,
               BoolGetter driverDetectionActiveGetter, ConfigGetter configGetter,
               ConfigMutator configMutator, StateGetter stateGetter, ErrorClearer errorClearer,
               RmsGetter rmsGetter, DeviceLister deviceLister, TrainingAction trainingStart,
               TrainingProgressGetter trainingProgressGetter, TrainingFinalizer trainingFinalize,
               TrainingAction trainingCancel, TrainingRecomputer trainingRecompute,
               BoolGetter driverTrainingActiveGetter, BoolGetter driverAudioEnabledGetter,
               VersionGetter driverVersionGetter);
    // Stops serving; once it returns no handler runs and no callback is called any more.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the first port of [port, port + 10] that accepts it and serves on it. True when the
    // server runs, also when it already ran. Always returns, within about 11 x 200 ms.
    bool Start();
    // Ends serving and joins the server thread; safe before Start and when called twice.
    void Stop();
    // The bound port after a successful Start, the last port tried after a failed one.
    int getPort() const { return port_; }

    // For tests only: the hook runs on the server thread at each ThreadPoint, so that a test can
    // delay a bind or the start of the accept loop. Set it before Start.
    void setThreadHookForTesting(ThreadHook hook);

  private:
    using Handler = void (HttpServer::*)(const httplib::Request&, httplib::Response&);
    struct Route {
        const char* method;
        const char* path;
        Handler handler;
    };
    static const Route kRoutes[];

    bool createServer(const char* failureText);
    // Runs for every request before routing; true when it has answered the request itself.
    bool preRoutingHandler(const httplib::Request& req, httplib::Response& res);
    bool tryPort();
    void serverThreadMain();
    void reportBound();
    void finishServerThread();
    void endServerThread();
    void joinServerThread();
    void runThreadHook(ThreadPoint point) const;

    // Registers the route table, and the answer to a request that no route takes.
    void setupRoutes();
    void serveRoute(Handler handler, const httplib::Request& req, httplib::Response& res);
    // Routes a request as the library does, for the requests the pre-routing hook answers itself.
    void routeRequest(const httplib::Request& req, httplib::Response& res);

    void handleHealth(const httplib::Request& req, httplib::Response& res);
    void handlePort(const httplib::Request& req, httplib::Response& res);
    void handleStatus(const httplib::Request& req, httplib::Response& res);
    void handleGetState(const httplib::Request& req, httplib::Response& res);
    void handleGetSettings(const httplib::Request& req, httplib::Response& res);
    void handleGetDevices(const httplib::Request& req, httplib::Response& res);
    void handleTelemetryLevel(const httplib::Request& req, httplib::Response& res);
    void handlePutSettings(const httplib::Request& req, httplib::Response& res);
    void handleClearError(const httplib::Request& req, httplib::Response& res);
    void handleTrainingStart(const httplib::Request& req, httplib::Response& res);
    void handleTrainingProgress(const httplib::Request& req, httplib::Response& res);
    void handleTrainingFinalize(const httplib::Request& req, httplib::Response& res);
    void handleTrainingCancel(const httplib::Request& req, httplib::Response& res);
    void handleTrainingRecompute(const httplib::Request& req, httplib::Response& res);

    [[maybe_unused]] TapCommandQueue& tapQueue_;  // handed over by the owner; no route uses it
    int port_;
    const std::string host_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serverThread_;
    std::atomic<bool> running_{false};

    BoolGetter driverDetectionActiveGetter_;
    ConfigGetter configGetter_;
    ConfigMutator configMutator_;
    StateGetter stateGetter_;
    ErrorClearer errorClearer_;
    RmsGetter rmsGetter_;
    DeviceLister deviceLister_;

    // The device-list cache; the mutex is held while deviceLister_ runs.
    std::mutex devicesMutex_;
    std::chrono::steady_clock::time_point devicesCachedAt_;
    std::vector<DeviceInfo> devicesCache_;
    bool devicesCacheValid_ = false;

    TrainingAction trainingStart_;
    TrainingProgressGetter trainingProgressGetter_;
    TrainingFinalizer trainingFinalize_;
    TrainingAction trainingCancel_;
    TrainingRecomputer trainingRecompute_;
    BoolGetter driverTrainingActiveGetter_;
    BoolGetter driverAudioEnabledGetter_;
    VersionGetter driverVersionGetter_;

    // Hand-over between the controlling thread and the server thread of the current try:
    // whether Start or Stop has given the try up, and whether the thread has finished.
    std::mutex threadMutex_;
    std::condition_variable threadChanged_;
    bool stopRequested_ = false;
    bool threadDone_ = false;

    ThreadHook threadHook_;
};

}  // namespace korvel::driver
