// A global set-up for suites that serve HTTP from several threads at once: one request through a
// throwaway cpp-httplib server and client on 127.0.0.1, so that the library's lazily built tables
// exist before a test's threads first reach them together. Debian's cpp-httplib is not built with
// ThreadSanitizer, which cannot see the guard of that first use and would report the next
// thread's read of a table as a race.
#pragma once

#include <gtest/gtest.h>

namespace korvel::testing {

class HttplibWarmUp : public ::testing::Environment {
  public:
    void SetUp() override;
};

}  // namespace korvel::testing
