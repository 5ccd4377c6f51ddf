#include "tests/support/os/scoped_time_zone.h"

#include <time.h>

namespace korvel::testing {

// The C library reads TZ only in tzset(); localtime_r does not call it again by itself.
ScopedTimeZone::ScopedTimeZone(const std::string& zone) : tz_(std::in_place, "TZ", zone) {
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    tz_.reset();
    ::tzset();
}

}  // namespace korvel::testing
