// The user's roaming application-data folder as Windows itself names it, for the tests that
// check where the driver keeps its files there.
#pragma once

#include <filesystem>

namespace korvel::testing {

// FOLDERID_RoamingAppData; a test failure and an empty path when the system names none.
std::filesystem::path roamingFolder();

}  // namespace korvel::testing
