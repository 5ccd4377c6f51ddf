#include "tests/support/http/control_api_client.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace korvel::testing {
namespace {

httplib::Client client(int port) {
    httplib::Client cli("127.0.0.1", port);
    // The connect time-out bounds how long a refused or unreachable port takes to fail, while a
    // reply may take up to 10 seconds.
    cli.set_connection_timeout(std::chrono::seconds(2));
    cli.set_read_timeout(std::chrono::seconds(10));
    return cli;
}

HttpAnswer answerOf(const httplib::Result& result) {
    // A failed Result, such as a refused connection or a time-out, carries no response, so the
    // default answer with status 0 and an empty body is returned.
    if (!result) {
        return {};
    }
    return {result->status, result->body};
}

}  // namespace

HttpAnswer httpGet(int port, const std::string& path) {
    return answerOf(client(port).Get(path.c_str()));
}

HttpAnswer httpPost(int port, const std::string& path, const std::string& body) {
    return answerOf(client(port).Post(path.c_str(), body, "application/json"));
}

HttpAnswer httpPut(int port, const std::string& path, const std::string& body) {
    return answerOf(client(port).Put(path.c_str(), body, "application/json"));
}

bool waitForTrainingState(int port, const std::string& state, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const HttpAnswer answer = httpGet(port, "/training/progress");
        // Parsing with exceptions off gives a discarded value for an empty or non-JSON body, which
        // is_object rejects, so that attempt just polls again.
        const nlohmann::json progress = nlohmann::json::parse(answer.body, nullptr, false);
        if (answer.status == 200 && progress.is_object() && progress.value("state", "") == state) {
            return true;
        }
        // The deadline is checked only after an attempt, so even a zero time-out makes one
        // request.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the poll's interval
    }
}

}  // namespace korvel::testing
