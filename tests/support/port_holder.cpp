/*
 * Checks that a port is free by holding it briefly.
 */
#include "tests/support/port_holder.h"

namespace korvel::testing {

bool portIsFree(int port) {
    return PortHolder(port).holds();
}

}  // namespace korvel::testing
