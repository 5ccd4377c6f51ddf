// Sets the process's local time zone (TZ) for the lifetime of the object, so that conversions to
// local time give known results whatever zone the machine is in.
#pragma once

#include <optional>
#include <string>

#include "tests/support/os/scoped_env.h"

namespace korvel::testing {

class ScopedTimeZone {
  public:
    // zone is a TZ rule of a three-letter name and an offset west of UTC, such as "UTC0" or
    // "IST-5:30", which needs no zone files and which the C libraries of Linux and Windows read
    // alike.
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<ScopedEnv> tz_;
};

}  // namespace korvel::testing
