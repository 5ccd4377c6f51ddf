// The free-port finder that the suites serving on real ports start from: the run it returns lies
// past every port that something holds, and is free.
#include "tests/support/http/port_holder.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::testing {
namespace {

// Above every other suite's ports (27015, 27140 and the server suite's from 28000 on), so that
// nothing but this suite holds ports here; the lock korvel_port_holder_ports keeps its cases from
// holding the same ones at once.
constexpr int kSearchFrom = 29500;
constexpr int kRun = 4;

// Ports held from the first of a free stretch on, and where the run of four ports that the finder
// returns from there begins; both as offsets from that first port.
struct HeldPorts {
    const char* name;
    std::vector<int> held;
    int run;
};

void PrintTo(const HeldPorts& ports, std::ostream* out) {
    *out << ports.name;
}

class FindFreePortRunTest : public ::testing::TestWithParam<HeldPorts> {};

TEST_P(FindFreePortRunTest, ReturnsTheFirstRunPastTheHeldPorts) {
    // Long enough for every case's run after its held ports.
    const int first = findFreePortRun(kSearchFrom, 3 * kRun);
    ASSERT_NE(first, 0) << "no " << 3 * kRun << " free ports in a row";
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (const int offset : GetParam().held) {
        holders.push_back(std::make_unique<PortHolder>(first + offset));
        ASSERT_TRUE(holders.back()->holds()) << "another program took port " << first + offset;
    }

    const int run = findFreePortRun(first, kRun);
    EXPECT_EQ(run, first + GetParam().run);
    for (int port = run; port < run + kRun; ++port) {
        EXPECT_TRUE(portIsFree(port)) << port;
    }
}

INSTANTIATE_TEST_SUITE_P(HeldPorts, FindFreePortRunTest,
                         ::testing::Values(HeldPorts{"none", {}, 0}, HeldPorts{"theFirst", {0}, 1},
                                           HeldPorts{"oneInsideTheFirstRun", {2}, 3},
                                           HeldPorts{"theLastOfTheFirstRun", {3}, 4},
                                           HeldPorts{"aWholeRun", {0, 1, 2, 3}, 4},
                                           HeldPorts{"twoWithTooFewBetween", {1, 4}, 5},
                                           HeldPorts{"twoWithARunBetween", {0, 5}, 1}),
                         [](const ::testing::TestParamInfo<HeldPorts>& info) {
                             return std::string(info.param.name);
                         });

TEST(FindFreePortRunLimitTest, OffersNoRunThatReachesThePortsForOutgoingConnections) {
    EXPECT_EQ(findFreePortRun(kLastFixedPort - kRun + 2, kRun), 0);
}

}  // namespace
}  // namespace korvel::testing
