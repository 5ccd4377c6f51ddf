#include "tests/support/control_api_client.h"

#include <httplib.h>

#include <chrono>

namespace korvel::testing {
namespace {

httplib::Client client(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(std::chrono::seconds(2));
    cli.set_read_timeout(std::chrono::seconds(10));
    return cli;
}

HttpAnswer answerOf(const httplib::Result& result) {
    // A failed connection or a timeout gives a default HttpAnswer.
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

int controlApiPort(const std::vector<std::string>& driverLog) {
    const std::string listening = "Korvel: HTTP server listening on port ";
    int port = 0;
    for (const std::string& line : driverLog) {
        // A prefix test; each later match overwrites, so the last announced port wins, and 0 stays
        // when none was logged. "…listening on port 8080" gives 8080.
        if (line.rfind(listening, 0) == 0) {
            port = std::stoi(line.substr(listening.size()));
        }
    }
    return port;
}

}  // namespace korvel::testing
