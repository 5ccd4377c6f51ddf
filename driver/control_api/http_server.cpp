#include "driver/control_api/http_server.h"

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "driver/log/driver_log.h"

namespace korvel::driver {

namespace {

using namespace std::chrono_literals;

// How long a try waits for its thread to bind the port.
constexpr auto kBindWait = 200ms;
// How often a stop looks for the library's accept loop to have begun.
constexpr auto kLoopStartPoll = 1ms;

// Debian's cpp-httplib 0.11.4 sets SO_REUSEPORT on Linux, which lets a second socket bind a port
// that another program already serves and so defeats the port probe. Only SO_REUSEADDR is set
// instead; on Windows, where SO_REUSEADDR itself allows that, SO_EXCLUSIVEADDRUSE.
void setListenSocketOptions(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

// Whether the library reads the request's content, which it does before routing, for these
// methods only, whether or not a route exists (for a DELETE only with a Content-Length).
bool libraryReadsContent(const httplib::Request& req) {
    const std::string& method = req.method;
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" ||
           (method == "DELETE" && req.has_header("Content-Length"));
}

bool carriesContent(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           req.get_header_value<std::uint64_t>("Content-Length") != 0;
}

// A POST, PUT or PATCH without Content-Length and Transfer-Encoding has no content, but the
// library would wait for the connection to end (up to its 5-second read time-out) and answer 400.
bool awaitsMissingContent(const httplib::Request& req) {
    return (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
           !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

// Whether bytes of the request may still be unread when this answer goes out, to be read as the
// next request on the connection: content the library does not read (that of a GET or OPTIONS,
// or of a method it refuses), or any answer the library makes itself, an error without a body
// (every route's answer has one), which it may give before it has read the request whole (a
// request line it cannot parse, an overlong target, a bad Range, content it cannot read).
bool mayLeaveRequestUnread(const httplib::Request& req, const httplib::Response& res) {
    return (carriesContent(req) && !libraryReadsContent(req)) ||
           (res.status >= 400 && res.body.empty());
}

// 0.11.4 ends a connection after an answer only when writing the answer fails, whatever its
// headers say. So the body goes out through a content provider that reports failure once it has
// written the body: the client gets the whole answer, then the library closes the connection.
// The library writes no body for HEAD, so a HEAD request cannot end its connection this way.
void endConnectionAfter(httplib::Response& res) {
    httplib::Headers headers = std::move(res.headers);  // as the library has settled them
    headers.erase("Keep-Alive");
    headers.erase("Connection");
    headers.emplace("Connection", "close");
    auto body = std::make_shared<const std::string>(std::move(res.body));
    res.body.clear();
    res.set_content_provider(std::string(), [body](std::size_t, httplib::DataSink& sink) {
        sink.write(body->data(), body->size());
        return false;
    });
    res.headers = std::move(headers);  // without the provider's content type
}

// A library server with the settings this server is written for, where 0.11.4's differ.
std::unique_ptr<httplib::Server> makeLibraryServer() {
    auto server = std::make_unique<httplib::Server>();
    server->set_keep_alive_max_count(100);  // 0.11.4 closes a connection after 5 requests
    server->set_socket_options(setListenSocketOptions);
    // An answer is written as head and body; with Nagle's algorithm the body waits for the
    // client's delayed acknowledgement, some 40 ms on every keep-alive request.
    server->set_tcp_nodelay(true);
    // The library's default answer to an exception puts its text into a response header; an
    // escaping exception is answered 500 with an empty body and nothing else.
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.headers.clear();
            res.body.clear();
        });
    server->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "HEAD" && mayLeaveRequestUnread(req, res)) {
            endConnectionAfter(res);
        }
    });
    return server;
}

}  // namespace

HttpServer::HttpServer(TapCommandQueue& tapQueue, int port, const std::string& host,
                       BoolGetter driverDetectionActiveGetter, ConfigGetter configGetter,
                       ConfigMutator configMutator, StateGetter stateGetter,
                       ErrorClearer errorClearer, RmsGetter rmsGetter, DeviceLister deviceLister,
                       TrainingAction trainingStart, TrainingProgressGetter trainingProgressGetter,
                       TrainingFinalizer trainingFinalize, TrainingAction trainingCancel,
                       TrainingRecomputer trainingRecompute, BoolGetter driverTrainingActiveGetter,
                       BoolGetter driverAudioEnabledGetter, VersionGetter driverVersionGetter)
    : tapQueue_(tapQueue),
      port_(port),
      host_(host),
      driverDetectionActiveGetter_(std::move(driverDetectionActiveGetter)),
      configGetter_(std::move(configGetter)),
      configMutator_(std::move(configMutator)),
      stateGetter_(std::move(stateGetter)),
      errorClearer_(std::move(errorClearer)),
      rmsGetter_(std::move(rmsGetter)),
      deviceLister_(std::move(deviceLister)),
      trainingStart_(std::move(trainingStart)),
      trainingProgressGetter_(std::move(trainingProgressGetter)),
      trainingFinalize_(std::move(trainingFinalize)),
      trainingCancel_(std::move(trainingCancel)),
      trainingRecompute_(std::move(trainingRecompute)),
      driverTrainingActiveGetter_(std::move(driverTrainingActiveGetter)),
      driverAudioEnabledGetter_(std::move(driverAudioEnabledGetter)),
      driverVersionGetter_(std::move(driverVersionGetter)) {
    driverLog("HttpServer created (host: %s, port: %d)\n", host_.c_str(), port_);
}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::setThreadHookForTesting(ThreadHook hook) {
    threadHook_ = std::move(hook);
}

bool HttpServer::Start() {
    if (running_) {
        driverLog("HttpServer already running\n");
        return true;
    }
    driverLog("Starting HttpServer...\n");
    joinServerThread();  // one whose accept loop failed has ended by itself
    if (!createServer("Failed to create HTTP server\n")) {
        return false;
    }
    const int first = port_;
    const int last = first + 10;
    for (int port = first; port <= last; ++port) {
        driverLog("Trying to bind to port %d...\n", port);
        port_ = port;
        if (tryPort()) {
            driverLog("Successfully bound to port %d\n", port_);
            driverLog("HttpServer started successfully on port %d\n", port_);
            return true;
        }
        // A library server whose bind failed cannot be bound again.
        endServerThread();
        if (!createServer("Failed to recreate HTTP server\n")) {
            return false;
        }
    }
    driverLog("HttpServer failed to start - no available ports in range %d-%d\n", first, last);
    return false;
}

void HttpServer::Stop() {
    if (!running_) {
        joinServerThread();
        return;
    }
    driverLog("Stopping HttpServer...\n");
    running_ = false;
    endServerThread();
    server_.reset();
    driverLog("HttpServer stopped\n");
}

bool HttpServer::createServer(const char* failureText) {
    server_ = makeLibraryServer();
    if (!server_->is_valid()) {
        driverLog("%s", failureText);
        return false;
    }
    setupRoutes();
    return true;
}

bool HttpServer::preRoutingHandler(const httplib::Request& req, httplib::Response& res) {
    running_ = true;
    if (!awaitsMissingContent(req)) {
        return false;
    }
    // Served here, with the empty body the request has; nothing of it is left to read.
    routeRequest(req, res);
    return true;
}

bool HttpServer::tryPort() {
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        stopRequested_ = false;
        threadDone_ = false;
    }
    serverThread_ = std::thread(&HttpServer::serverThreadMain, this);
    std::unique_lock<std::mutex> lock(threadMutex_);
    threadChanged_.wait_for(lock, kBindWait, [this] { return running_ || threadDone_; });
    if (running_) {
        return true;
    }
    // Judged under the lock, so that a bind coming after this never reports success.
    stopRequested_ = true;
    return false;
}

void HttpServer::serverThreadMain() {
    driverLog("HttpServer thread starting on %s:%d\n", host_.c_str(), port_);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return preRoutingHandler(req, res) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
    });
    // 0.11.4's listen_after_bind returns true without serving after a failed bind.
    if (server_->bind_to_port(host_, port_, 0)) {
        runThreadHook(ThreadPoint::AfterBind);
        reportBound();
        runThreadHook(ThreadPoint::BeforeListen);
        // Entered even when the try was given up meanwhile: only the library's stop, once this
        // loop runs, closes the bound socket (endServerThread waits for that).
        if (server_->listen_after_bind()) {
            driverLog("HttpServer thread exiting\n");
        } else {
            driverLog("HttpServer listen failed on %s:%d\n", host_.c_str(), port_);
        }
    } else {
        driverLog("HttpServer failed to bind to %s:%d (port may be in use)\n", host_.c_str(),
                  port_);
    }
    finishServerThread();
}

void HttpServer::reportBound() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!stopRequested_) {
        running_ = true;
        threadChanged_.notify_all();
    }
}

void HttpServer::finishServerThread() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    running_ = false;  // after the library has finished every handler
    threadDone_ = true;
    threadChanged_.notify_all();
}

// Ends the current thread whatever it is doing: binding, bound but not yet in the accept loop,
// or serving. The library's stop closes the socket only once its accept loop has begun, and a
// thread that has bound always goes on into that loop, so the stop waits for the loop to begin
// (a few instructions after the hook point) or for the thread to end.
void HttpServer::endServerThread() {
    if (!serverThread_.joinable()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(threadMutex_);
        stopRequested_ = true;
        while (!threadDone_ && !server_->is_running()) {
            threadChanged_.wait_for(lock, kLoopStartPoll);
        }
    }
    server_->stop();
    joinServerThread();
}

void HttpServer::joinServerThread() {
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
}

void HttpServer::runThreadHook(ThreadPoint point) const {
    if (threadHook_) {
        threadHook_(point);
    }
}

}  // namespace korvel::driver
