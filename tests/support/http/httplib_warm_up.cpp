#include "tests/support/http/httplib_warm_up.h"

#include <httplib.h>

#include <thread>

namespace korvel::testing {

void HttplibWarmUp::SetUp() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    // The socket listens once bound, so the request waits in its backlog until the loop runs.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0) << "no port for the warm-up server";
    std::thread loop([&server] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    const httplib::Result res = client.Get("/");
    EXPECT_TRUE(res && res->status == 200) << "the warm-up request failed";
    server.stop();
    loop.join();
}

}  // namespace korvel::testing
