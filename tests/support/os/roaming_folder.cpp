/*
 * Asks the shell for the roaming application-data folder and returns it as a path, or an empty
 * path with a test failure when the call fails.
 */
#include "tests/support/os/roaming_folder.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

namespace korvel::testing {

std::filesystem::path roamingFolder() {
    PWSTR roaming = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
    std::filesystem::path folder;
    if (SUCCEEDED(hr) && roaming != nullptr) {
        folder = roaming;
    } else {
        ADD_FAILURE() << "no roaming application-data folder (hr=" << hr << ")";
    }
    // Freed on both paths: the path already holds its own copy of the text, and CoTaskMemFree
    // ignores null.
    CoTaskMemFree(roaming);
    return folder;
}

}  // namespace korvel::testing
