#include "driver/control_api/request_origin.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvel::driver {
namespace {

// The values of a request's Host headers and of its Origin headers, as the server reads them.
struct OriginCase {
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
    bool local;
};

void PrintTo(const OriginCase& c, std::ostream* os) {
    for (const std::string& host : c.hosts) {
        *os << "[Host: " << host << "] ";
    }
    for (const std::string& origin : c.origins) {
        *os << "[Origin: " << origin << "] ";
    }
    *os << (c.local ? "local" : "foreign");
}

class RequestOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(RequestOriginTest, IsLocalOnlyFromThisMachine) {
    const OriginCase& c = GetParam();
    EXPECT_EQ(isLocalRequest(c.hosts, c.origins), c.local);
}

OriginCase host(const std::string& value, bool local) {
    return {{value}, {}, local};
}

OriginCase origin(const std::string& value, bool local) {
    return {{"127.0.0.1"}, {value}, local};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(HostNames, RequestOriginTest, ::testing::Values(
    host("127.0.0.1", true),
    host("localhost", true),
    host("LocalHost", true),
    host("LOCALHOST", true),
    host("127.4.5.6", true),
    host("127.255.255.255", true),
    host("evil.example", false),
    host("127.0.0.1.evil.example", false),
    host("localhost.evil.example", false),
    host("evil.localhost", false),
    host("localhost.", false),
    host("10.0.0.1", false),
    host("128.0.0.1", false),
    host("0.0.0.0", false),
    host("127.0.0", false),
    host("", false)));

// Any port, or none; a colon must come with one.
INSTANTIATE_TEST_SUITE_P(HostPorts, RequestOriginTest, ::testing::Values(
    host("127.0.0.1:27015", true),
    host("LocalHost:27015", true),
    host("127.4.5.6:80", true),
    host("localhost:0", true),
    host("evil.example:27015", false),
    host("127.0.0.1:x", false),
    host("127.0.0.1:", false),
    host("127.0.0.1:80:80", false),
    host("127.0.0.1:+80", false),
    host("localhost:-1", false)));

// Only the bracketed loopback address, in any of its spellings.
INSTANTIATE_TEST_SUITE_P(Ipv6Hosts, RequestOriginTest, ::testing::Values(
    host("[::1]", true),
    host("[::1]:27015", true),
    host("[0:0:0:0:0:0:0:1]:8080", true),
    host("[::2]:27015", false),
    host("[::]", false),
    host("[::1", false),
    host("[::1]:", false),
    host("[::1]x", false),
    host("[::1]]", false),
    host("::1", false),
    host("[127.0.0.1]", false),
    host("[localhost]", false)));

// A request without a Host is refused; with several, each must be local.
INSTANTIATE_TEST_SUITE_P(MissingOrSeveralHosts, RequestOriginTest, ::testing::Values(
    OriginCase{{}, {}, false},
    OriginCase{{}, {"http://127.0.0.1"}, false},
    OriginCase{{"127.0.0.1", "localhost:27015"}, {}, true},
    OriginCase{{"127.0.0.1", "evil.example"}, {}, false},
    OriginCase{{"evil.example", "127.0.0.1"}, {}, false},
    OriginCase{{"127.0.0.1", ""}, {}, false}));

// No Origin at all is local; each one present must name this machine, with any scheme and port.
INSTANTIATE_TEST_SUITE_P(Origins, RequestOriginTest, ::testing::Values(
    OriginCase{{"127.0.0.1"}, {}, true},
    origin("http://127.0.0.1:27015", true),
    origin("http://localhost", true),
    origin("HTTP://LOCALHOST", true),
    origin("https://[::1]:8443", true),
    origin("http://127.4.5.6", true),
    origin("http://evil.example", false),
    origin("http://evil.example:27015", false),
    origin("null", false),
    origin("", false),
    origin("http://127.0.0.1.evil.example", false),
    origin("127.0.0.1", false),
    origin("//127.0.0.1", false),
    origin("http://localhost/", false),
    origin("http://127.0.0.1:", false),
    origin("http://[::2]", false),
    OriginCase{{"127.0.0.1"}, {"http://localhost", "http://127.0.0.1:27015"}, true},
    OriginCase{{"127.0.0.1"}, {"http://localhost", "null"}, false},
    OriginCase{{"127.0.0.1"}, {"http://evil.example", "http://localhost"}, false},
    OriginCase{{"evil.example"}, {"http://localhost"}, false}));
// clang-format on

}  // namespace
}  // namespace korvel::driver
