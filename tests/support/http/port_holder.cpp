#include "tests/support/http/port_holder.h"

namespace korvel::testing {
namespace {

// Linux hands out ports from 32768 on to outgoing connections, Windows from 49152 on.
constexpr int kLastFixedPort = 32767;

}  // namespace

bool portIsFree(int port) {
    return PortHolder(port).holds();
}

int findFreePortRun(int from, int length) {
    int first = from;
    for (int port = from; port <= kLastFixedPort; ++port) {
        if (!portIsFree(port)) {
            first = port + 1;
        } else if (port - first + 1 == length) {
            return first;
        }
    }
    return 0;
}

}  // namespace korvel::testing
