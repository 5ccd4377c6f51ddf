/*
 * Exercises the local HTTP control server over loopback: starting and stopping, choosing a port
 * within a run, the answer of each route with and without callbacks, refusal of requests whose
 * Host or Origin is foreign, what a connection does after an answer when content was left unread,
 * and survival under malformed, oversized and concurrent input. Each HttpServerTest case finds a
 * free port run in SetUp, sets the Callbacks it needs, builds the server through makeServer and
 * talks to it with httplib clients or RawConnection. Answers are reduced to Answer so they can be
 * compared whole. Log expectations read the driver log of the FakeVrRuntime that
 * ScopedDriverContext is given.
 */
#include "driver/control_api/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http/httplib_warm_up.h"
#include "tests/support/http/loopback_socket.h"
#include "tests/support/http/port_holder.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"

namespace korvel::driver {
namespace {

using namespace std::chrono_literals;
using testing::FakeVrRuntime;
using testing::PortHolder;
using testing::ScopedDriverContext;

// Registered during static initialisation, before any test runs; Google Test takes ownership of
// the environment, and the pointer exists only so the call has somewhere to go.
[[maybe_unused]] const ::testing::Environment* const kHttplibWarmUp =
    ::testing::AddGlobalTestEnvironment(new testing::HttplibWarmUp);

// Where a case begins to look for the free ports its server tries.
constexpr int kSearchFrom = 28000;

// Serves both as the content type of request bodies and as the expected type of JSON answers.
constexpr const char* kJson = "application/json";
// The progress answer when no callback is set; its keys come in sorted order, like every JSON
// answer checked here.
constexpr const char* kIdleProgress =
    R"({"last_error":null,"samples_collected":0,"state":"idle","target":100,"thresholds_preview":null})";

// The fifteen callbacks, all empty unless a test sets them.
struct Callbacks {
    // makeServer passes the members to the HttpServer constructor in this order; a member left
    // empty makes its route answer with the fallbacks that FallbackRouteTest lists.
    HttpServer::BoolGetter driverDetectionActiveGetter;
    HttpServer::ConfigGetter configGetter;
    HttpServer::ConfigMutator configMutator;
    HttpServer::StateGetter stateGetter;
    HttpServer::ErrorClearer errorClearer;
    HttpServer::RmsGetter rmsGetter;
    HttpServer::DeviceLister deviceLister;
    HttpServer::TrainingAction trainingStart;
    HttpServer::TrainingProgressGetter trainingProgressGetter;
    HttpServer::TrainingFinalizer trainingFinalize;
    HttpServer::TrainingAction trainingCancel;
    HttpServer::TrainingRecomputer trainingRecompute;
    HttpServer::BoolGetter driverTrainingActiveGetter;
    HttpServer::BoolGetter driverAudioEnabledGetter;
    HttpServer::VersionGetter driverVersionGetter;
};

std::unique_ptr<HttpServer> makeServer(TapCommandQueue& queue, int port, Callbacks c) {
    return std::make_unique<HttpServer>(
        queue, port, "127.0.0.1", std::move(c.driverDetectionActiveGetter),
        std::move(c.configGetter), std::move(c.configMutator), std::move(c.stateGetter),
        std::move(c.errorClearer), std::move(c.rmsGetter), std::move(c.deviceLister),
        std::move(c.trainingStart), std::move(c.trainingProgressGetter),
        std::move(c.trainingFinalize), std::move(c.trainingCancel), std::move(c.trainingRecompute),
        std::move(c.driverTrainingActiveGetter), std::move(c.driverAudioEnabledGetter),
        std::move(c.driverVersionGetter));
}

// A client connection that speaks raw bytes, for answers whose exact bytes matter and for
// requests no HTTP client would send.
class RawConnection {
  public:
    // Uses EXPECT rather than ASSERT because fatal assertions cannot be used in a constructor; a
    // failed connect is recorded and the test goes on.
    explicit RawConnection(int port) : fd_(testing::connectToLoopback(port)) {
        EXPECT_NE(fd_, testing::kNoSocket);
    }
    // Copying is deleted so exactly one object owns the socket and closes it once.
    ~RawConnection() { testing::closeSocket(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Loops because one send may take only part of the bytes; it stops quietly at the first send
    // that returns zero or less, and the test then judges whatever the server answered.
    void send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const auto n = testing::sendBytes(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // Everything the server writes until it closes the connection or falls silent for `idle`.
    std::string readUntilClosed(std::chrono::milliseconds idle = 5000ms) {
        // readSome returns false as soon as a receive brings no bytes, so the loop ends at the
        // close, an error or the idle limit, whichever comes first.
        std::string answer;
        while (readSome(answer, idle)) {
        }
        return answer;
    }

    // One answer: its head and as many body bytes as its Content-Length gives.
    std::string readAnswer(std::chrono::milliseconds idle = 5000ms) {
        std::string answer;
        std::size_t headEnd;
        // First the head: keeps reading until the blank line that ends it arrives, or returns what
        // came if nothing more arrives.
        while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(answer, idle)) {
                return answer;
            }
        }
        // The header is looked for by its exact spelling and counts only if it lies inside the
        // head; 16 is the length of "Content-Length: ", and stoul stops at the \r that ends the
        // number.
        const std::size_t length = answer.find("Content-Length: ");
        const std::size_t bodySize =
            length < headEnd ? std::stoul(answer.substr(length + 16)) : std::size_t{0};
        // Reads until head, blank line and body are all there: a head ending at offset 100 with
        // Content-Length 21 needs 100 + 4 + 21 = 125 bytes. Bytes of a later answer that arrive in
        // the same chunk stay in the result.
        while (answer.size() < headEnd + 4 + bodySize && readSome(answer, idle)) {
        }
        return answer;
    }

  private:
    // One receive of at most 4096 bytes, appended to answer; it returns true only if bytes
    // arrived, so every other outcome ends the callers' loops alike.
    bool readSome(std::string& answer, std::chrono::milliseconds idle) {
        char chunk[4096];
        const auto n = testing::receiveBytes(fd_, chunk, sizeof(chunk), idle);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        return n > 0;
    }

    testing::SocketHandle fd_;
};

// A status of -1 marks a request that got no HTTP answer; body then holds the reason or the raw
// bytes.
struct Answer {
    int status;
    std::string body;
    std::string contentType;
};

// Answers compared whole: status, body byte for byte and content type.
void PrintTo(const Answer& a, std::ostream* os) {
    *os << a.status << " [" << a.contentType << "] " << a.body;
}
// All three fields must match; when they do not, Google Test shows both sides through the PrintTo
// above.
bool operator==(const Answer& a, const Answer& b) {
    return a.status == b.status && a.body == b.body && a.contentType == b.contentType;
}

// A failed result has no status, so it becomes -1 with the library's error name in the body, which
// then shows in the failure message; an absent Content-Type reads as empty.
Answer answerOf(const httplib::Result& result) {
    if (!result) {
        return {-1, "no answer: " + httplib::to_string(result.error()), ""};
    }
    return {result->status, result->body, result->get_header_value("Content-Type")};
}

// A raw answer read as one: its status, everything after its head, and its content type.
Answer rawAnswerOf(const std::string& raw) {
    // Anything that does not start with an HTTP/1.1 status line, or has no blank line, is returned
    // whole with status -1, so a wrong answer still shows its bytes.
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) {
        return {-1, raw, ""};
    }
    // The head keeps the CRLF of its last header, so the end of the Content-Type line can be found
    // even when that line is the last; the leading \r\n in the search pattern ties the match to
    // the start of a line.
    const std::string head = raw.substr(0, headEnd + 2);
    const std::size_t type = head.find("\r\nContent-Type: ");
    std::string contentType;
    if (type != std::string::npos) {
        // The 16 skips the CRLF and the 14 characters of "Content-Type: ".
        const std::size_t start = type + 16;
        contentType = head.substr(start, head.find("\r\n", start) - start);
    }
    // The status is the three digits after the 9 bytes of "HTTP/1.1 "; the body is everything
    // after the blank line, so two answers read together count as one body, which is how
    // ConnectionTest catches an extra answer.
    return {std::stoi(raw.substr(9, 3)), raw.substr(headEnd + 4), contentType};
}

// The head, then content that holds a complete PUT /settings without an Origin header where the
// library begins a new read of the connection (it reads 4096 bytes at a time, and a request
// begins with a read of its own), so that content left unread would be read as that request.
std::string withSmuggledRequest(std::string head) {
    const std::string inner =
        "PUT /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    // Pads up to the next multiple of 4096 bytes: a 150-byte head gets 3946 spaces, so the inner
    // request starts at byte 4096; the outer % 4096 gives no padding to a head that already ends
    // on a multiple.
    const std::string content = std::string((4096 - head.size() % 4096) % 4096, ' ') + inner;
    // Heads mark Content-Length with the placeholder 0000; the content sizes these heads produce
    // also have four digits, so the replacement keeps the head's length and the padding stays
    // right. A head without the placeholder, such as the chunked one, keeps its own framing.
    const std::size_t length = head.find("Content-Length: 0000");
    if (length != std::string::npos) {
        head.replace(length + 16, 4, std::to_string(content.size()));
    }
    return head + content;
}

// The exact lines the server logs, newline included, so logCount can compare whole lines.
std::string createdLine(int port) {
    return "HttpServer created (host: 127.0.0.1, port: " + std::to_string(port) + ")\n";
}

std::string tryingLine(int port) {
    return "Trying to bind to port " + std::to_string(port) + "...\n";
}

std::string bindFailedLine(int port) {
    return "HttpServer failed to bind to 127.0.0.1:" + std::to_string(port) +
           " (port may be in use)\n";
}

// What a Start from `first` logs that bound `bound`: one failed try for each port before it.
std::vector<std::string> startLog(int first, int bound) {
    // For first 28000 and bound 28001 this gives 8 lines: the starting line, three for the failed
    // try at 28000, three for the bind at 28001, and the started line; the created line is not
    // part of it.
    std::vector<std::string> lines{"Starting HttpServer...\n"};
    for (int port = first; port <= bound; ++port) {
        lines.push_back(tryingLine(port));
        lines.push_back("HttpServer thread starting on 127.0.0.1:" + std::to_string(port) + "\n");
        lines.push_back(port < bound ? bindFailedLine(port)
                                     : "Successfully bound to port " + std::to_string(port) + "\n");
    }
    lines.push_back("HttpServer started successfully on port " + std::to_string(bound) + "\n");
    return lines;
}

// Each case gives its server the first port of a run of eleven that were free at set-up, so that
// other programs holding ports cost it nothing; one may still take a port of the run before the
// server binds it, so a case reads back the port that was bound. All the cases of one CTest run
// would find the same run at the same time: the resource lock korvel_http_server_ports keeps them
// apart.
class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // findFreePortRun returns 0 when it finds no run; the ASSERT in SetUp keeps the test body
        // from running.
        first_ = testing::findFreePortRun(kSearchFrom);
        ASSERT_NE(first_, 0) << "no " << testing::kServerPortRange << " free ports in a row";
    }

    // The server gets a copy of callbacks_ as they are at this moment, so a test must set its
    // callbacks before calling.
    void createServer() { server_ = makeServer(queue_, first_, callbacks_); }
    void startServer() {
        createServer();
        ASSERT_TRUE(server_->Start());
    }
    // The port the server holds now; after a failed Start it is the last port tried.
    int port() const { return server_->getPort(); }
    // The last port of the run: 28010 for an eleven-port run that starts at 28000.
    int lastPort() const { return first_ + testing::kServerPortRange - 1; }

    // Five-second time-outs turn a hung server into a failed request instead of a hung test.
    httplib::Client client() const {
        httplib::Client client("127.0.0.1", port());
        client.set_connection_timeout(5s);
        client.set_read_timeout(5s);
        return client;
    }

    Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                   const httplib::Headers& headers = {}) const {
        // A new client for every request. Methods not listed below go out as POST; GET, HEAD and
        // OPTIONS send no body, whatever body holds.
        httplib::Client c = client();
        if (method == "GET") {
            return answerOf(c.Get(path, headers));
        }
        if (method == "HEAD") {
            return answerOf(c.Head(path, headers));
        }
        if (method == "OPTIONS") {
            return answerOf(c.Options(path, headers));
        }
        if (method == "PUT") {
            return answerOf(c.Put(path, headers, body, kJson));
        }
        if (method == "PATCH") {
            return answerOf(c.Patch(path, headers, body, kJson));
        }
        if (method == "DELETE") {
            return answerOf(c.Delete(path, headers, body, kJson));
        }
        return answerOf(c.Post(path, headers, body, kJson));
    }

    Answer get(const std::string& path) const { return request("GET", path); }
    Answer post(const std::string& path, const std::string& body) const {
        return request("POST", path, body);
    }
    Answer put(const std::string& path, const std::string& body) const {
        return request("PUT", path, body);
    }

    // Sends the bytes on a fresh connection and returns what the server answers until it closes.
    std::string exchangeRaw(const std::string& bytes,
                            std::chrono::milliseconds idle = 5000ms) const {
        // The connection is closed by RawConnection's destructor when this returns.
        RawConnection connection(port());
        connection.send(bytes);
        return connection.readUntilClosed(idle);
    }

    std::vector<std::string> logLines() const { return runtime_.driverLog.lines(); }
    // Counts lines that equal the given one as a whole, newline included.
    std::size_t logCount(const std::string& line) const {
        const std::vector<std::string> lines = logLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // runtime_ comes before context_, which is built from it; server_ is declared after queue_ and
    // callbacks_, so it is destroyed before them, because members go in reverse order.
    FakeVrRuntime runtime_;
    ScopedDriverContext context_{runtime_};
    TapCommandQueue queue_;
    Callbacks callbacks_;
    std::unique_ptr<HttpServer> server_;
    // Stays 0 until SetUp finds a run.
    int first_ = 0;
};

Answer json200(const std::string& body) {
    return {200, body, kJson};
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(HttpServerTest, StopBeforeStartAndTwiceAfterStopLogsNothing) {
    // Construction logs only its created line, which names first_; two Stops on a server never
    // started add nothing.
    createServer();
    EXPECT_EQ(logLines(), std::vector<std::string>{createdLine(first_)});
    server_->Stop();
    server_->Stop();
    EXPECT_EQ(logLines().size(), 1u);

    ASSERT_TRUE(server_->Start());
    // After a real Stop, a second one adds nothing, and "HttpServer stopped" appears only once.
    server_->Stop();
    const std::size_t afterFirstStop = logLines().size();
    server_->Stop();
    EXPECT_EQ(logLines().size(), afterFirstStop);
    EXPECT_EQ(logCount("HttpServer stopped\n"), 1u);
}

TEST_F(HttpServerTest, StartLogsItsStepsAndServesOnThePort) {
    startServer();
    // With the first port free, the bound port is usually first_, but the expected lines follow
    // the port actually bound, so they still match if a port was taken in the meantime.
    std::vector<std::string> expected = startLog(first_, port());
    expected.insert(expected.begin(), createdLine(first_));
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(get("/port"), (Answer{200, std::to_string(port()), "text/plain"}));
}

TEST_F(HttpServerTest, StartOnARunningServerChangesNothing) {
    startServer();
    const std::size_t before = logLines().size();
    // A second Start reports success, adds one line and keeps serving on the same port.
    EXPECT_TRUE(server_->Start());
    EXPECT_EQ(logLines().size(), before + 1);
    EXPECT_EQ(logLines().back(), "HttpServer already running\n");
    EXPECT_EQ(get("/port").body, std::to_string(port()));
}

// The first port is held here, or by a program that took it first; the server takes a later one.
TEST_F(HttpServerTest, StartTakesTheNextPortWhenTheFirstIsInUse) {
    // Held for the whole test; the ASSERT checks that the port really is taken, by this holder or
    // by another program.
    const PortHolder taken(first_);
    ASSERT_FALSE(testing::portIsFree(first_));
    startServer();

    EXPECT_GT(port(), first_);
    EXPECT_EQ(get("/port"), (Answer{200, std::to_string(port()), "text/plain"}));
    const std::vector<std::string> lines = logLines();
    // The created line is skipped; every port before the bound one logs a failed try, which
    // startLog reproduces.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), startLog(first_, port()));
}

TEST_F(HttpServerTest, StartFailsWhenAllElevenPortsAreInUse) {
    // Each holder is a unique_ptr, so one can be released later without the others.
    std::vector<std::unique_ptr<PortHolder>> taken;
    for (int port = first_; port <= lastPort(); ++port) {
        taken.push_back(std::make_unique<PortHolder>(port));
        ASSERT_FALSE(testing::portIsFree(port)) << port;
    }
    createServer();
    // With every port held, Start reports failure after one try per port.
    EXPECT_FALSE(server_->Start());

    EXPECT_EQ(port(), lastPort());
    for (int port = first_; port <= lastPort(); ++port) {
        EXPECT_EQ(logCount(tryingLine(port)), 1u);
        EXPECT_EQ(logCount(bindFailedLine(port)), 1u);
    }
    EXPECT_EQ(logLines().back(), "HttpServer failed to start - no available ports in range " +
                                     std::to_string(first_) + "-" + std::to_string(lastPort()) +
                                     "\n");
    const std::size_t before = logLines().size();
    server_->Stop();
    EXPECT_EQ(logLines().size(), before) << "a failed start leaves nothing to stop";

    // A new Start begins at the last port tried.
    ASSERT_TRUE(taken.back()->holds()) << "the last port is this test's to free";
    // Frees only the last port; the next Start begins at the port the server holds, which is the
    // last one tried, so it binds at once.
    taken.back().reset();
    ASSERT_TRUE(server_->Start());
    EXPECT_EQ(port(), lastPort());
}

TEST_F(HttpServerTest, DestroyingARunningServerStopsItAndFreesThePort) {
    startServer();
    const int bound = port();
    // Destruction runs the Stop sequence, whose last three log lines are checked, and frees the
    // bound port.
    server_.reset();
    const std::vector<std::string> lines = logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Stopping HttpServer...\n");
    EXPECT_EQ(lines[lines.size() - 2], "HttpServer thread exiting\n");
    EXPECT_EQ(lines.back(), "HttpServer stopped\n");
    EXPECT_TRUE(testing::portIsFree(bound));
}

TEST_F(HttpServerTest, ServerCanBeStartedAgainAfterStop) {
    startServer();
    const int bound = port();
    server_->Stop();
    // After Stop nothing listens, so the client gets no answer, which answerOf turns into -1.
    EXPECT_EQ(get("/health").status, -1) << "nothing serves after Stop";
    ASSERT_TRUE(server_->Start());
    // Each Start begins at the port the server holds, so the bound port is tried twice, once per
    // Start.
    EXPECT_EQ(logCount(tryingLine(bound)), 2u) << "the new Start begins at the bound port";
    EXPECT_EQ(get("/port").body, std::to_string(port()));
}

// A try whose thread binds only after the try has been judged a failure must not keep
// listening: Start returns, takes the next port and releases the late one.
TEST_F(HttpServerTest, LateBindIsEndedAndTheNextPortIsTried) {
    createServer();
    std::atomic<int> binds{0};
    std::atomic<int> latePort{0};
    // The hook runs on the server thread; binds counts across tries, so only the first try sleeps,
    // and the 400 ms keep that try past the point where Start gives up on it. Both counters are
    // atomic because the test reads them after Start.
    server_->setThreadHookForTesting([&, server = server_.get()](HttpServer::ThreadPoint point) {
        if (point == HttpServer::ThreadPoint::AfterBind && binds.fetch_add(1) == 0) {
            latePort = server->getPort();
            std::this_thread::sleep_for(400ms);
        }
    });
    ASSERT_TRUE(server_->Start());

    const int late = latePort.load();
    EXPECT_GT(port(), late);
    EXPECT_EQ(logCount(tryingLine(late)), 1u);
    EXPECT_EQ(logCount(tryingLine(port())), 1u);
    // The late port was released, not left listening next to the new one.
    EXPECT_TRUE(testing::portIsFree(late));
    EXPECT_EQ(get("/port").body, std::to_string(port()));
}

// A Stop that comes after the bind but before the accept loop has begun still ends the loop.
TEST_F(HttpServerTest, StopBetweenBindAndAcceptLoopEndsTheLoop) {
    createServer();
    std::promise<void> inWindow;
    // At BeforeListen the promise tells the test the thread is between bind and accept loop, and
    // the 300 ms sleep keeps it there while Stop runs.
    server_->setThreadHookForTesting([&](HttpServer::ThreadPoint point) {
        if (point == HttpServer::ThreadPoint::BeforeListen) {
            inWindow.set_value();
            std::this_thread::sleep_for(300ms);
        }
    });
    ASSERT_TRUE(server_->Start());
    // Waits until the server thread is in that window, so Stop lands inside it.
    inWindow.get_future().wait();
    server_->Stop();

    // The thread ended exactly once and the port is free, so the accept loop that begins after the
    // sleep did not keep running.
    EXPECT_EQ(logCount("HttpServer thread exiting\n"), 1u);
    EXPECT_EQ(logLines().back(), "HttpServer stopped\n");
    EXPECT_TRUE(testing::portIsFree(port()));
}

// Once Stop returns, no handler runs any more, so the owner may destroy what callbacks use.
TEST_F(HttpServerTest, StopWaitsForARunningHandler) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handlerDone{false};
    // The handler reports that it has started, then blocks until the test releases it; handlerDone
    // is set only after the wait.
    callbacks_.rmsGetter = [&] {
        entered.set_value();
        released.wait();
        handlerDone = true;
        return 0.5f;
    };
    startServer();
    // The answer is not checked; the request only has to put a handler in flight.
    std::thread requester([&] { get("/telemetry/level"); });
    entered.get_future().wait();

    std::atomic<bool> doneWhenStopReturned{false};
    std::thread stopper([&] {
        server_->Stop();
        // Reads handlerDone the moment Stop returns, so the flag is true only if Stop waited for
        // the handler.
        doneWhenStopReturned = handlerDone.load();
    });
    std::this_thread::sleep_for(50ms);  // room for a Stop that does not wait to return early
    // Released only after the 50 ms, so a Stop that returned without waiting would already have
    // read false.
    release.set_value();
    stopper.join();
    requester.join();
    EXPECT_TRUE(doneWhenStopReturned);
}

// ---------------------------------------------------------------------------------------------
// Routes without callbacks

struct RouteCase {
    const char* method;
    const char* path;
    const char* body;
    Answer expected;
    // Extra request headers, empty for the cases sent the way a local client sends them.
    httplib::Headers headers = {};
};

// Lets Google Test name a failing case by its method, path, body and extra headers.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.method << " " << c.path << " " << c.body;
    for (const auto& [name, value] : c.headers) {
        *os << " [" << name << ": " << value << "]";
    }
}

// The answer every refused request gets, whatever its path or method.
const Answer kForbidden{403, R"({"error":"forbidden"})", kJson};
// An expected body that the case fills in with the port the server bound.
constexpr const char* kBoundPort = "(the bound port)";
// Sent with the request so the server sees a Host or Origin that is not local.
const httplib::Headers kForeignHost{{"Host", "evil.example"}};
const httplib::Headers kForeignOrigin{{"Origin", "http://evil.example"}};

// Each case is a full HttpServerTest, with its own port run and a server whose callbacks are all
// empty.
class FallbackRouteTest : public HttpServerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(FallbackRouteTest, AnswersItsFallback) {
    // Many cases are settled by validation before the missing callback matters: an fftSize of 1000
    // is refused as not a power of 2, finalize with "{}" lacks confirm, and recompute with 2.0 is
    // out of range, each a 400 rather than a 503.
    startServer();
    const RouteCase& c = GetParam();
    Answer expected = c.expected;
    // The bound port is known only after Start, so the placeholder is filled in here.
    if (expected.body == kBoundPort) {
        expected.body = std::to_string(port());
    }
    // Training start and cancel accept an empty body or an empty object but refuse "[1]" and
    // "null"; HEAD keeps the GET's status and content type without a body; a foreign Host or
    // Origin gets 403 even on paths and methods that would otherwise be 404.
    EXPECT_EQ(request(c.method, c.path, c.body, c.headers), expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryRoute, FallbackRouteTest, ::testing::Values(
    RouteCase{"GET", "/health", "", json200(R"({"driver_audio_enabled":false,"driver_detection_active":false,"driver_training_active":false,"driver_version":"","status":"healthy"})")},
    RouteCase{"GET", "/health?x=1", "", json200(R"({"driver_audio_enabled":false,"driver_detection_active":false,"driver_training_active":false,"driver_version":"","status":"healthy"})")},
    RouteCase{"GET", "/port", "", {200, kBoundPort, "text/plain"}},
    RouteCase{"GET", "/status", "", json200(R"({"ok":true,"endpoint":"/button"})")},
    RouteCase{"GET", "/state", "", json200(R"({"audio_device_id":"","audio_device_state":"ok","detection_state":"idle","driver_loaded":true,"last_error":null,"last_trigger_at":null,"steamvr_running":true})")},
    RouteCase{"GET", "/settings", "", {503, R"({"error":"settings unavailable"})", kJson}},
    RouteCase{"GET", "/devices", "", json200(R"({"devices":[]})")},
    RouteCase{"GET", "/telemetry/level", "", json200(R"({"dbfs":-60.0,"rms_normalized":0.0})")},
    RouteCase{"PUT", "/settings", "{}", {503, R"({"error":"settings mutator unavailable"})", kJson}},
    RouteCase{"PUT", "/settings", "", {400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}},
    RouteCase{"PUT", "/settings", "[]", {400, R"j({"field":"(structural)","reason":"top-level must be a JSON object"})j", kJson}},
    RouteCase{"PUT", "/settings", R"({"detection":{"fftSize":1000}})", {400, R"({"field":"detection.fftSize","reason":"must be a power of 2; got 1000"})", kJson}},
    RouteCase{"POST", "/state/clear-error", "ignored", json200(R"({"status":"ok"})")},
    RouteCase{"POST", "/training/start", "", {503, R"({"error":"training unavailable"})", kJson}},
    RouteCase{"POST", "/training/start", "{}", {503, R"({"error":"training unavailable"})", kJson}},
    RouteCase{"POST", "/training/start", "[1]", {400, R"j({"field":"(structural)","reason":"expected empty body or empty JSON object"})j", kJson}},
    RouteCase{"POST", "/training/start", "{", {400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}},
    RouteCase{"GET", "/training/progress", "", json200(kIdleProgress)},
    // HEAD runs the GET route and keeps its status and headers, without the body.
    RouteCase{"HEAD", "/health", "", {200, "", kJson}},
    RouteCase{"HEAD", "/port", "", {200, "", "text/plain"}},
    RouteCase{"HEAD", "/settings", "", {503, "", kJson}},
    RouteCase{"POST", "/training/finalize", "", {400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}},
    RouteCase{"POST", "/training/finalize", "{}", {400, R"({"field":"confirm","reason":"missing required field"})", kJson}},
    RouteCase{"POST", "/training/finalize", R"({"confirm":true})", {503, R"({"error":"training unavailable"})", kJson}},
    RouteCase{"POST", "/training/cancel", "", {503, R"({"error":"training unavailable"})", kJson}},
    RouteCase{"POST", "/training/cancel", "null", {400, R"j({"field":"(structural)","reason":"expected empty body or empty JSON object"})j", kJson}},
    RouteCase{"POST", "/training/recompute", "", {400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}},
    RouteCase{"POST", "/training/recompute", R"({"sensitivity":2.0})", {400, R"({"field":"sensitivity","reason":"must be in [0.0, 1.0]; got 2.000000"})", kJson}},
    RouteCase{"POST", "/training/recompute", R"({"sensitivity":0.5})", {503, R"({"error":"training unavailable"})", kJson}},
    // Wrong method, longer path, unknown path: the library's 404 with an empty body.
    RouteCase{"GET", "/training/start", "", {404, "", ""}},
    RouteCase{"POST", "/health", "{}", {404, "", ""}},
    RouteCase{"GET", "/health/extra", "", {404, "", ""}},
    RouteCase{"GET", "/button", "", {404, "", ""}},
    RouteCase{"HEAD", "/button", "", {404, "", ""}},
    RouteCase{"PUT", "/training/start", "{}", {404, "", ""}},
    RouteCase{"DELETE", "/settings", "", {404, "", ""}},
    RouteCase{"OPTIONS", "/health", "", {404, "", ""}},
    RouteCase{"PATCH", "/settings", "{}", {404, "", ""}},
    // From a web page, whatever the path and method: 403, so that the page learns no paths.
    RouteCase{"GET", "/nowhere", "", kForbidden, kForeignHost},
    RouteCase{"GET", "/training/start", "", kForbidden, kForeignOrigin},
    RouteCase{"GET", "/health%0A", "", kForbidden, kForeignHost},
    RouteCase{"HEAD", "/button", "", {403, "", kJson}, kForeignHost},
    RouteCase{"POST", "/health", "{}", kForbidden, kForeignOrigin},
    RouteCase{"POST", "/nowhere", "text", kForbidden, kForeignHost},
    RouteCase{"PUT", "/training/start", "{}", kForbidden, kForeignOrigin},
    RouteCase{"DELETE", "/settings", "", kForbidden, kForeignHost},
    RouteCase{"OPTIONS", "/training/start", "", kForbidden, kForeignOrigin},
    RouteCase{"PATCH", "/settings", "{}", kForbidden, kForeignHost}));
// clang-format on

// The library adds Accept-Ranges to every HEAD answer, which the GET does not carry; every other
// header, Content-Length among them, is the GET's.
TEST_F(HttpServerTest, HeadGetsTheHeadersOfTheGetAndTheLibrarysAcceptRanges) {
    startServer();
    for (const char* path : {"/health", "/port", "/settings"}) {
        SCOPED_TRACE(path);
        // Two separate requests, each on its own client.
        const httplib::Result get = client().Get(path);
        const httplib::Result head = client().Head(path);
        ASSERT_TRUE(get && head);
        // The GET's headers plus Accept-Ranges: bytes must equal the HEAD's headers, so a HEAD
        // that dropped or changed any header fails.
        httplib::Headers expected = get->headers;
        expected.emplace("Accept-Ranges", "bytes");
        EXPECT_EQ(head->status, get->status);
        EXPECT_EQ(std::vector(head->headers.begin(), head->headers.end()),
                  std::vector(expected.begin(), expected.end()));
    }
}

// ---------------------------------------------------------------------------------------------
// Status, state, settings and device routes with callbacks

TEST_F(HttpServerTest, HealthReportsItsFourCallbacks) {
    callbacks_.driverDetectionActiveGetter = [] { return true; };
    callbacks_.driverTrainingActiveGetter = [] { return false; };
    callbacks_.driverAudioEnabledGetter = [] { return true; };
    // The version text goes into the JSON byte for byte.
    callbacks_.driverVersionGetter = [] { return std::string("1.2.3 \xC3\xA9"); };
    startServer();
    // Each getter's value lands under its own key, with the keys in sorted order.
    EXPECT_EQ(get("/health"),
              json200("{\"driver_audio_enabled\":true,\"driver_detection_active\":true,"
                      "\"driver_training_active\":false,\"driver_version\":\"1.2.3 \xC3\xA9\","
                      "\"status\":\"healthy\"}"));
}

TEST_F(HttpServerTest, StateWritesTheSnapshot) {
    DriverState state;
    state.detectionState = "cooldown";
    // 2024-03-01 12:34:56.789 UTC: the fraction of a second is dropped.
    state.lastTriggerAt = std::chrono::system_clock::time_point(1709296496789ms);
    state.lastError = "device lost";
    state.audioDeviceId = "{0.0.1}";
    state.audioDeviceState = "unplugged";
    // The same snapshot is returned until returnNull is set; the flag is atomic because the getter
    // runs on the server thread.
    auto snapshot = std::make_shared<const DriverState>(state);
    std::atomic<bool> returnNull{false};
    callbacks_.stateGetter = [&]() -> std::shared_ptr<const DriverState> {
        return returnNull ? nullptr : snapshot;
    };
    startServer();

    EXPECT_EQ(get("/state"),
              json200(R"({"audio_device_id":"{0.0.1}","audio_device_state":"unplugged",)"
                      R"("detection_state":"cooldown","driver_loaded":true,)"
                      R"("last_error":"device lost","last_trigger_at":"2024-03-01T12:34:56Z",)"
                      R"("steamvr_running":true})"));
    // A null snapshot gives the same defaults as the route without a callback.
    returnNull = true;
    EXPECT_EQ(get("/state"), json200(R"({"audio_device_id":"","audio_device_state":"ok",)"
                                     R"("detection_state":"idle","driver_loaded":true,)"
                                     R"("last_error":null,"last_trigger_at":null,)"
                                     R"("steamvr_running":true})"));
}

TEST_F(HttpServerTest, GetSettingsWritesTheSnapshotCompactly) {
    std::atomic<bool> returnNull{false};
    callbacks_.configGetter = [&]() -> std::shared_ptr<const core::AppConfig> {
        return returnNull ? nullptr : std::make_shared<const core::AppConfig>();
    };
    startServer();

    // A default AppConfig written compactly, with keys sorted at every level; sensitivity is a
    // float written through its double value, hence 0.699999988079071.
    EXPECT_EQ(
        get("/settings"),
        json200(R"({"audio":{"bufferSizeMs":10,"deviceId":null,"deviceNamePattern":"Razevi"},)"
                R"("detection":{"cooldownMs":300,"fftSize":2048,"minDurationMs":300,)"
                R"("sensitivity":0.699999988079071},"shownTrayNotification":false,)"
                R"("steamvr":{"customActionBinding":null,"dashboardClickEnabled":true},)"
                R"("training":{"dataFile":"training_data.bin","lastTrainedTimestamp":null},)"
                R"("version":1})"));
    returnNull = true;
    // A null config snapshot has a 503 of its own, distinct from the one for a missing getter.
    EXPECT_EQ(get("/settings"), (Answer{503, R"({"error":"settings snapshot null"})", kJson}));
}

// PUT replaces the whole configuration: what the body leaves out takes its default.
TEST_F(HttpServerTest, PutSettingsHandsTheMutatorTheCandidate) {
    std::vector<core::AppConfig> received;
    std::atomic<bool> accept{true};
    // received is filled on the server thread; each check reads it only after the request's answer
    // has come back.
    callbacks_.configMutator = [&](const core::AppConfig& config) {
        received.push_back(config);
        return accept.load();
    };
    startServer();

    EXPECT_EQ(put("/settings", "{}"), json200(R"({"status":"ok"})"));
    // The "version" string and the unknown "extra" key do not stop the request, and the candidate
    // still equals the default apart from fftSize 4096.
    EXPECT_EQ(put("/settings", R"({"detection":{"fftSize":4096},"version":"2","extra":1})"),
              json200(R"({"status":"ok"})"));
    accept = false;
    // A mutator that returns false gives 500.
    EXPECT_EQ(put("/settings", "{}"),
              (Answer{500, R"({"error":"failed to persist config to disk"})", kJson}));
    // The body has two invalid fields but only the first is reported: audio.bufferSizeMs 3 lies
    // below 5, and detection.fftSize 1000 is never mentioned.
    EXPECT_EQ(
        put("/settings", R"({"audio":{"bufferSizeMs":3},"detection":{"fftSize":1000}})"),
        (Answer{400, R"({"field":"audio.bufferSizeMs","reason":"must be in [5, 100]; got 3"})",
                kJson}));

    // Three calls from the three valid bodies: the two accepted and the one the mutator refused.
    ASSERT_EQ(received.size(), 3u) << "an invalid body never reaches the mutator";
    EXPECT_EQ(received[0], core::AppConfig{});
    core::AppConfig expected;
    expected.detection.fftSize = 4096;
    EXPECT_EQ(received[1], expected);
}

TEST_F(HttpServerTest, DevicesAreListedAtMostOncePerSecond) {
    std::atomic<int> listings{0};
    // Counts real listings so that cache hits can be told apart.
    callbacks_.deviceLister = [&] {
        listings.fetch_add(1);
        return std::vector<DeviceInfo>{{"{id-1}", "Razevi Mic", true},
                                       {"{id-2}", "Line In", false}};
    };
    startServer();
    const Answer expected =
        json200(R"({"devices":[{"id":"{id-1}","isDefault":true,"name":"Razevi Mic"},)"
                R"({"id":"{id-2}","isDefault":false,"name":"Line In"}]})");

    EXPECT_EQ(get("/devices"), expected);
    EXPECT_EQ(get("/devices"), expected);
    // The second request within the second is served from the cache.
    EXPECT_EQ(listings.load(), 1);
    std::this_thread::sleep_for(1100ms);  // the cache's lifetime is the behaviour under test
    EXPECT_EQ(get("/devices"), expected);
    // After 1100 ms the cache has expired and the lister runs again.
    EXPECT_EQ(listings.load(), 2);
}

// A listing that throws is answered 500 and leaves the cache as it was, lock released.
TEST_F(HttpServerTest, ThrowingDeviceListerLeavesTheCacheUntouched) {
    std::atomic<int> listings{0};
    callbacks_.deviceLister = [&]() -> std::vector<DeviceInfo> {
        if (listings.fetch_add(1) == 0) {
            throw std::runtime_error("enumeration failed");
        }
        return {{"a", "Mic", false}};
    };
    startServer();
    // The throw escapes the handler and gets an empty 500 with no content type.
    EXPECT_EQ(get("/devices"), (Answer{500, "", ""}));
    EXPECT_EQ(get("/devices"),
              json200(R"({"devices":[{"id":"a","isDefault":false,"name":"Mic"}]})"));
    // The second request listed again, so the failure was not cached.
    EXPECT_EQ(listings.load(), 2);
}

TEST_F(HttpServerTest, LevelIsWrittenInDecibelsWithAFloor) {
    struct Case {
        float rms;
        const char* body;
    };
    // dbfs is 20 × log10(rms), held at no less than -60: 0.0001 gives -80 and is raised to -60, 1
    // gives 0, 10 gives 20, 100 gives 40. -1 and NaN take the floor, and NaN's rms is written
    // null; infinity gives infinite decibels, so both fields are null. rms is written through
    // double, hence 9.999999747378752e-05.
    const Case cases[] = {
        {0.0001f, R"({"dbfs":-60.0,"rms_normalized":9.999999747378752e-05})"},
        {1.0f, R"({"dbfs":0.0,"rms_normalized":1.0})"},
        {10.0f, R"({"dbfs":20.0,"rms_normalized":10.0})"},
        {100.0f, R"({"dbfs":40.0,"rms_normalized":100.0})"},
        {-1.0f, R"({"dbfs":-60.0,"rms_normalized":-1.0})"},
        {std::numeric_limits<float>::quiet_NaN(), R"({"dbfs":-60.0,"rms_normalized":null})"},
        {std::numeric_limits<float>::infinity(), R"({"dbfs":null,"rms_normalized":null})"},
    };
    // Atomic because the getter runs on a server thread while the loop changes the value.
    std::atomic<float> rms{0.0f};
    callbacks_.rmsGetter = [&] { return rms.load(); };
    startServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rms);
        rms = c.rms;
        EXPECT_EQ(get("/telemetry/level"), json200(c.body));
    }
}

TEST_F(HttpServerTest, ClearErrorCallsTheClearer) {
    std::atomic<int> clears{0};
    callbacks_.errorClearer = [&] { clears.fetch_add(1); };
    startServer();
    // The request body is ignored; the clearer runs once per request.
    EXPECT_EQ(post("/state/clear-error", ""), json200(R"({"status":"ok"})"));
    EXPECT_EQ(clears.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Training routes with callbacks

TEST_F(HttpServerTest, TrainingCallbackAnswersArePassedOnUnchanged) {
    const std::string conflict =
        R"({"error":"training_in_progress","reason":"another session is active"})";
    // Each training callback's status and body are passed on untouched, even a body that is not
    // JSON, and the content type stays application/json.
    callbacks_.trainingStart = [&] { return HttpResult{409, conflict}; };
    callbacks_.trainingFinalize = [](const FinalizePayload&) {
        return HttpResult{500, "not even JSON"};
    };
    callbacks_.trainingCancel = [] { return HttpResult{202, R"({"cancelled":true})"}; };
    callbacks_.trainingRecompute = [](float) { return HttpResult{503, R"({"error":"x"})"}; };
    startServer();

    EXPECT_EQ(post("/training/start", ""), (Answer{409, conflict, kJson}));
    EXPECT_EQ(post("/training/finalize", R"({"confirm":true})"),
              (Answer{500, "not even JSON", kJson}));
    EXPECT_EQ(post("/training/cancel", "{}"), (Answer{202, R"({"cancelled":true})", kJson}));
    EXPECT_EQ(post("/training/recompute", R"({"sensitivity":1})"),
              (Answer{503, R"({"error":"x"})", kJson}));
}

TEST_F(HttpServerTest, EmptyCallbackBodiesAreReplacedByTheRouteDefault) {
    callbacks_.trainingStart = [] { return HttpResult{200, ""}; };
    callbacks_.trainingFinalize = [](const FinalizePayload&) { return HttpResult{200, ""}; };
    callbacks_.trainingCancel = [] { return HttpResult{200, ""}; };
    callbacks_.trainingRecompute = [](float) { return HttpResult{201, ""}; };
    startServer();

    // "{ }" counts as the empty object. Each empty body is replaced by the route's default,
    // {"cancelled":false} for cancel and {"status":"ok"} for the others, while the callback's
    // status is kept, as 201 shows.
    EXPECT_EQ(post("/training/start", "{ }"), json200(R"({"status":"ok"})"));
    EXPECT_EQ(post("/training/finalize", R"({"confirm":true})"), json200(R"({"status":"ok"})"));
    EXPECT_EQ(post("/training/cancel", ""), json200(R"({"cancelled":false})"));
    EXPECT_EQ(post("/training/recompute", R"({"sensitivity":0})"),
              (Answer{201, R"({"status":"ok"})", kJson}));
}

// An error with an empty body is sent empty, as the library answers a failed handler: only a
// success takes the route's default.
TEST_F(HttpServerTest, OnlyASuccessfulEmptyBodyIsReplacedByTheRouteDefault) {
    std::atomic<int> status{0};
    // All four callbacks read status on the server thread; it is set before each request.
    callbacks_.trainingStart = [&] { return HttpResult{status.load(), ""}; };
    callbacks_.trainingFinalize = [&](const FinalizePayload&) {
        return HttpResult{status.load(), ""};
    };
    callbacks_.trainingCancel = [&] { return HttpResult{status.load(), ""}; };
    callbacks_.trainingRecompute = [&](float) { return HttpResult{status.load(), ""}; };
    startServer();
    struct Case {
        int status;
        const char* path;
        const char* body;
        const char* expected;
    };
    // 299 is still a success and gets the default; 300 and above keep the empty body, and the
    // content type stays JSON.
    const Case cases[] = {
        {299, "/training/start", "", R"({"status":"ok"})"},
        {299, "/training/cancel", "", R"({"cancelled":false})"},
        {500, "/training/start", "", ""},
        {300, "/training/start", "", ""},
        {409, "/training/finalize", R"({"confirm":true})", ""},
        {404, "/training/cancel", "", ""},
        {500, "/training/recompute", R"({"sensitivity":0.5})", ""},
    };
    for (const Case& c : cases) {
        status = c.status;
        EXPECT_EQ(post(c.path, c.body), (Answer{c.status, c.expected, kJson}))
            << c.status << " " << c.path;
    }
}

TEST_F(HttpServerTest, FinalizeAndRecomputeReceiveTheValidatedValues) {
    std::vector<FinalizePayload> payloads;
    std::vector<float> sensitivities;
    // Payloads reach the callback only after validation; the vectors are read after the answers
    // have come back.
    callbacks_.trainingFinalize = [&](const FinalizePayload& payload) {
        payloads.push_back(payload);
        return HttpResult{200, ""};
    };
    callbacks_.trainingRecompute = [&](float sensitivity) {
        sensitivities.push_back(sensitivity);
        return HttpResult{200, ""};
    };
    startServer();

    EXPECT_EQ(post("/training/finalize", R"({"confirm":true,"sensitivity":0.25})").status, 200);
    // confirm false is valid and still reaches the callback, here with threshold given instead of
    // sensitivity.
    EXPECT_EQ(post("/training/finalize", R"({"confirm":false,"threshold":1000})").status, 200);
    // An unknown field fails validation, so only two payloads arrive.
    EXPECT_EQ(post("/training/finalize", R"({"confirm":true,"bogus":1})"),
              (Answer{400, R"({"field":"bogus","reason":"unknown field"})", kJson}));
    EXPECT_EQ(post("/training/recompute", R"({"sensitivity":0.5})").status, 200);

    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_TRUE(payloads[0].confirm);
    EXPECT_EQ(payloads[0].sensitivity, 0.25f);
    // A field absent from the body is left without a value.
    EXPECT_FALSE(payloads[0].threshold.has_value());
    EXPECT_FALSE(payloads[1].confirm);
    EXPECT_EQ(payloads[1].threshold, 1000.0f);
    EXPECT_EQ(sensitivities, std::vector<float>{0.5f});
}

TEST_F(HttpServerTest, ProgressViewIsWrittenWithSortedKeysAndWidenedFloats) {
    std::atomic<int> which{0};
    callbacks_.trainingProgressGetter = [&] {
        TrainingProgressView view;
        if (which == 0) {
            view.samplesCollected = 100;
            view.state = "ready";
            // Sensitivity 0.5, energy threshold 0.25, and a spectral summary with mean 0.125,
            // stddev 0.5 and size 1025, as the expected JSON shows.
            view.thresholdsPreview = ThresholdsPreview{0.5f, 0.25f, {0.125f, 0.5f, 1025}};
        } else {
            view.samplesCollected = 7;
            view.state = "cancelled";
            view.lastError = "no input for 30 s";
            // An infinite energy threshold is written null, the empty summary gives zeros, and
            // 0.7f through double shows as 0.699999988079071.
            view.thresholdsPreview =
                ThresholdsPreview{0.7f, std::numeric_limits<float>::infinity(), {}};
        }
        return view;
    };
    startServer();

    // target is 100 whatever the view holds.
    EXPECT_EQ(get("/training/progress"),
              json200(R"({"last_error":null,"samples_collected":100,"state":"ready","target":100,)"
                      R"("thresholds_preview":{"energy_threshold":0.25,"sensitivity":0.5,)"
                      R"("spectral_profile_summary":{"mean":0.125,"size":1025,"stddev":0.5}}})"));
    which = 1;
    EXPECT_EQ(get("/training/progress"),
              json200(R"({"last_error":"no input for 30 s","samples_collected":7,)"
                      R"("state":"cancelled","target":100,"thresholds_preview":)"
                      R"({"energy_threshold":null,"sensitivity":0.699999988079071,)"
                      R"("spectral_profile_summary":{"mean":0.0,"size":0,"stddev":0.0}}})"));
}

// ---------------------------------------------------------------------------------------------
// Failures inside handlers

TEST_F(HttpServerTest, EscapingExceptionIsAnswered500WithoutItsText) {
    callbacks_.trainingStart = []() -> HttpResult { throw std::runtime_error("secret detail"); };
    startServer();
    // Raw bytes, so the exact head and the absence of a body can be checked.
    const std::string answer = exchangeRaw(
        "POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");

    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
    // Neither the exception's text nor a header named EXCEPTION_WHAT reaches the client.
    EXPECT_EQ(answer.find("EXCEPTION_WHAT"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "no body: " << answer;
    // A later request on a new connection is answered normally.
    EXPECT_EQ(get("/health").status, 200) << "the worker survives";
}

TEST_F(HttpServerTest, TextThatIsNotUtf8IsAnswered500) {
    // Text that is not valid UTF-8 cannot be written into the JSON, so the route gets the same
    // empty 500 as a handler that throws.
    callbacks_.driverVersionGetter = [] { return std::string("\xFF\xFE"); };
    startServer();
    EXPECT_EQ(get("/health"), (Answer{500, "", ""}));
}

// ---------------------------------------------------------------------------------------------
// Requests from web pages

// Every Host and Origin header of a request is judged, whatever the case of its name, and a
// request refused for one never reaches its callback.
TEST_F(HttpServerTest, EveryHostAndOriginHeaderIsJudged) {
    std::atomic<int> starts{0};
    // Counts the requests that got past the header checks.
    callbacks_.trainingStart = [&] {
        starts.fetch_add(1);
        return HttpResult{200, ""};
    };
    startServer();
    struct Case {
        const char* headers;
        Answer expected;
    };
    // Only the first two pass: a local Host, or [::1] with a localhost Origin. A foreign or "null"
    // value refuses the request even when another header of the same name is local, and the case
    // of the header name makes no difference.
    const Case cases[] = {
        {"Host: 127.0.0.1\r\n", json200(R"({"status":"ok"})")},
        {"host: [::1]\r\nOrigin: http://localhost\r\n", json200(R"({"status":"ok"})")},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", kForbidden},
        {"HOST: evil.example\r\nHost: 127.0.0.1\r\n", kForbidden},
        {"Host: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: null\r\n", kForbidden},
        {"Host: localhost\r\norigin: http://evil.example\r\n", kForbidden},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            rawAnswerOf(exchangeRaw(std::string("POST /training/start HTTP/1.1\r\n") + c.headers +
                                    "Content-Length: 0\r\nConnection: close\r\n\r\n")),
            c.expected)
            << c.headers;
    }
    // Exactly the two accepted requests reached the callback.
    EXPECT_EQ(starts.load(), 2);
    // HTTP/1.0 lets a request leave out Host, and such a request is refused too.
    const std::string noHost = exchangeRaw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(rawAnswerOf(noHost), kForbidden) << noHost;
}

// ---------------------------------------------------------------------------------------------
// What a connection does after an answer

struct ConnectionCase {
    std::string bytes;
    Answer expected;
    bool endsConnection;  // else it goes on with the next request
};

// Prints the first request line, cut at 80 characters, or the first 80 bytes if there is no line
// end.
void PrintTo(const ConnectionCase& c, std::ostream* os) {
    *os << c.bytes.substr(0, std::min<std::size_t>(c.bytes.find("\r\n"), 80));
}

// The client never closes its side of the connection: a server that waited for the end of a
// request without content would answer only after its own read time-out, and then 400.
class ConnectionTest : public HttpServerTest,
                       public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionTest, AnswersThenGoesOnOrEnds) {
    std::atomic<int> mutations{0};
    // Counts mutator calls: a smuggled PUT /settings read as a request of its own would raise this
    // count.
    callbacks_.configMutator = [&](const core::AppConfig&) {
        mutations.fetch_add(1);
        return true;
    };
    callbacks_.trainingStart = [] { return HttpResult{200, ""}; };
    callbacks_.trainingCancel = [] { return HttpResult{200, ""}; };
    startServer();
    const ConnectionCase& c = GetParam();

    RawConnection connection(port());
    connection.send(c.bytes);
    // Only the first answer, read by its Content-Length, with a 30 s idle limit.
    EXPECT_EQ(rawAnswerOf(connection.readAnswer(30s)), c.expected);
    // A follow-up on the same connection shows whether the server is still reading it.
    connection.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string rest = connection.readUntilClosed();
    if (c.endsConnection) {
        // A connection that ended sends nothing more.
        EXPECT_EQ(rest, "");
    } else {
        EXPECT_EQ(rawAnswerOf(rest), json200(R"({"ok":true,"endpoint":"/button"})"))
            << "the next request, and nothing else";
    }
    // No case may change the settings.
    EXPECT_EQ(mutations.load(), 0);
}

// The query alone is 9000 bytes, so the request line is longer than one 4096-byte read; the case
// that uses it expects 414 and an ended connection.
const std::string kLongTarget = "/training/start?" + std::string(9000, 'a');

// No content is ever read as a request of its own, though a page can send any bytes, for example
// a complete PUT /settings without an Origin header, in the content of a cross-site POST (which
// the library reads, refused or not, so the connection goes on), or of an OPTIONS from a page
// whose name was rebound to 127.0.0.1. Content the library does not read, and requests it answers
// before it has read them whole, end the connection after the answer.
// clang-format off
INSTANTIATE_TEST_SUITE_P(UnreadContent, ConnectionTest, ::testing::Values(
    ConnectionCase{withSmuggledRequest("POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 0000\r\n\r\n"), kForbidden, false},
    ConnectionCase{withSmuggledRequest("POST /nowhere HTTP/1.1\r\nHost: evil.example\r\nContent-Type: text/plain\r\nContent-Length: 0000\r\n\r\n"), kForbidden, false},
    ConnectionCase{withSmuggledRequest("PATCH /settings HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0000\r\n\r\n"), kForbidden, false},
    ConnectionCase{withSmuggledRequest("DELETE /settings HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0000\r\n\r\n"), kForbidden, false},
    ConnectionCase{withSmuggledRequest("OPTIONS /nowhere HTTP/1.1\r\nHost: evil.example:8080\r\nOrigin: http://evil.example:8080\r\nContent-Length: 0000\r\n\r\n"), kForbidden, true},
    ConnectionCase{withSmuggledRequest("OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0000\r\n\r\n"), {404, "", ""}, true},
    ConnectionCase{withSmuggledRequest("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0000\r\n\r\n"), json200(R"({"driver_audio_enabled":false,"driver_detection_active":false,"driver_training_active":false,"driver_version":"","status":"healthy"})"), true},
    ConnectionCase{withSmuggledRequest("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nContent-Length: 0000\r\n\r\n"), kForbidden, true},
    ConnectionCase{withSmuggledRequest("DELETE /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"), {404, "", ""}, true},
    ConnectionCase{withSmuggledRequest("FOO /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0000\r\n\r\n"), {400, "", ""}, true},
    ConnectionCase{withSmuggledRequest("POST " + kLongTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 0000\r\n\r\n"), {414, "", ""}, true},
    ConnectionCase{withSmuggledRequest("POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=x\r\nContent-Length: 0000\r\n\r\n"), {416, "", ""}, true}));

// A POST, PUT or PATCH without Content-Length and Transfer-Encoding has no content: it is answered
// at once, as with an empty body, and the connection goes on (but for the library's empty 404,
// which ends it like every answer the library makes itself).
INSTANTIATE_TEST_SUITE_P(NoContentLength, ConnectionTest, ::testing::Values(
    ConnectionCase{"POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", json200(R"({"status":"ok"})"), false},
    ConnectionCase{"POST /training/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", json200(R"({"cancelled":false})"), false},
    ConnectionCase{"PUT /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}, false},
    ConnectionCase{"POST /training/finalize HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}, false},
    ConnectionCase{"POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", kForbidden, false},
    ConnectionCase{"POST /nowhere HTTP/1.1\r\nHost: evil.example\r\n\r\n", kForbidden, false},
    ConnectionCase{"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404, "", ""}, true},
    ConnectionCase{"PATCH /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404, "", ""}, true},
    // Chunked content is still read as such.
    ConnectionCase{"POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", json200(R"({"status":"ok"})"), false},
    ConnectionCase{"POST /training/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", json200(R"({"cancelled":false})"), false},
    ConnectionCase{"PUT /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", {400, R"j({"field":"(structural)","reason":"top-level must be a JSON object"})j", kJson}, false}));
// clang-format on

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(HttpServerTest, OversizedAndDeeplyNestedBodiesGetTheirAnswers) {
    // The mutator accepts, so every non-200 answer below comes from validation.
    callbacks_.configMutator = [](const core::AppConfig&) { return true; };
    startServer();
    // 4 << 20 is 4,194,304 bytes of x, which is not JSON, so the answer is a 400 and not a size
    // error.
    const std::string junk(4 << 20, 'x');
    // 100,000 opening brackets, then as many closing ones: valid JSON whose top level is an array.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(post("/training/finalize", junk),
              (Answer{400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}));
    EXPECT_EQ(post("/training/start", junk),
              (Answer{400, R"j({"field":"(structural)","reason":"malformed JSON body"})j", kJson}));
    EXPECT_EQ(
        put("/settings", nested),
        (Answer{400, R"j({"field":"(structural)","reason":"top-level must be a JSON object"})j",
                kJson}));
    EXPECT_EQ(
        post("/training/recompute", nested),
        (Answer{400, R"j({"field":"(structural)","reason":"top-level must be a JSON object"})j",
                kJson}));
    // The same nesting inside a settings field still gets 200.
    EXPECT_EQ(put("/settings", R"({"detection":{"sensitivity":[)" + nested + "]}}"),
              json200(R"({"status":"ok"})"));
}

TEST_F(HttpServerTest, MalformedRequestsLeaveTheServerServing) {
    startServer();
    // Each entry breaks a different part of a request: empty lines, a non-HTTP line, an unknown
    // version, a 20,000-byte target, a 20,000-byte header, a Content-Length larger than the bytes
    // sent, a negative one, a chunk size that is not hex, and a NUL in the path, where the length
    // 25 keeps the NUL and the bytes after it, which the literal alone would cut off.
    const std::string garbage[] = {
        "\r\n\r\n",
        "NOT-HTTP\r\n\r\n",
        "GET /health HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
        "GET " + std::string(20000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(20000, 'b') + "\r\n\r\n",
        "POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999\r\n\r\n{}",
        "POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
        std::string("POST /training/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
        std::string("GET /he\0alth HTTP/1.1\r\n\r\n", 25),
    };
    for (const std::string& bytes : garbage) {
        // With a 300 ms idle limit, a request the server is still waiting on, like the
        // short-content one, costs the test little; the answers are not checked.
        exchangeRaw(bytes, 300ms);
    }
    // The server still answers after all of them.
    EXPECT_EQ(get("/status"), json200(R"({"ok":true,"endpoint":"/button"})"));
}

// Concurrent requests share one listing per second, and listings never overlap.
TEST_F(HttpServerTest, ConcurrentRequestsAreServedSafely) {
    std::atomic<bool> listing{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> listings{0};
    callbacks_.deviceLister = [&] {
        // exchange sets the flag and reports whether another listing already held it; the 5 ms
        // sleep widens the window in which two listings could meet.
        if (listing.exchange(true)) {
            overlapped = true;
        }
        listings.fetch_add(1);
        std::this_thread::sleep_for(5ms);
        listing = false;
        return std::vector<DeviceInfo>{{"id", "Mic", true}};
    };
    callbacks_.driverAudioEnabledGetter = [] { return true; };
    startServer();

    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    clients.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // 8 threads each send 20 requests on a kept-alive connection; (i + t) % 2 alternates
        // between /devices and /health, so 80 of the 160 requests ask for devices.
        clients.emplace_back([&, t] {
            httplib::Client c = client();
            c.set_keep_alive(true);
            for (int i = 0; i < kRequestsEach; ++i) {
                const char* path = (i + t) % 2 == 0 ? "/devices" : "/health";
                const httplib::Result res = c.Get(path);
                if (!res || res->status != 200) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    // Every request was answered 200.
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(overlapped.load());
    // At least one listing; how many depends on how the requests spread over the cache's seconds.
    EXPECT_GE(listings.load(), 1);
}

}  // namespace
}  // namespace korvel::driver
