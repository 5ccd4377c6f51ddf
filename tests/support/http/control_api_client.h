// Requests to the driver's control API on 127.0.0.1, as a local program makes them.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace korvel::testing {

struct HttpAnswer {
    int status = 0;  // 0: no answer (the connection failed)
    std::string body;

    bool operator==(const HttpAnswer&) const = default;
};

inline void PrintTo(const HttpAnswer& answer, std::ostream* out) {
    *out << answer.status << " " << answer.body;
}

HttpAnswer httpGet(int port, const std::string& path);
HttpAnswer httpPost(int port, const std::string& path, const std::string& body);
HttpAnswer httpPut(int port, const std::string& path, const std::string& body);

// Polls GET /training/progress, as a user's page does, until its state is the one given; false
// when it is not by the time-out.
bool waitForTrainingState(int port, const std::string& state, std::chrono::milliseconds timeout);

}  // namespace korvel::testing
