/*
 * Probes a port by briefly binding a PortHolder, and scans for runs of consecutive free ports.
 */
#include "tests/support/http/port_holder.h"

namespace korvel::testing {

bool portIsFree(int port) {
    return PortHolder(port).holds();
}

int findFreePortRun(int from, int length) {
    int first = from;
    for (int port = from; port <= kLastFixedPort; ++port) {
        if (!portIsFree(port)) {
            // A taken port restarts the run at the next port. From 8000 with 8002 taken, the run
            // restarts at 8003.
            first = port + 1;
        } else if (port - first + 1 == length) {
            return first;
        }
    }
    return 0;
}

}  // namespace korvel::testing
