/*
 * Makes a uniquely named folder under the system temporary folder and removes it with all its
 * contents on destruction, plus whole-file read, write and listing helpers. On Windows random
 * names are tried until create_directory makes a new folder; elsewhere mkdtemp picks and creates
 * the name. Problems are reported as test failures rather than exceptions, except in namesIn,
 * whose directory_iterator throws.
 */
#include "tests/support/os/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace korvel::testing {

#if defined(_WIN32)
// Windows has no mkdtemp: a random name that no folder has yet, created atomically.
TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::error_code ec;
    // create_directory returns false when the name exists or creation fails, so up to 100 names,
    // each one of 10^9 values, are tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = std::filesystem::temp_directory_path() /
                ("korvel-test-" + std::to_string(random() % 1000000000));
        if (std::filesystem::create_directory(path_, ec)) {
            return;
        }
    }
    ADD_FAILURE() << "no temporary folder could be made in "
                  << std::filesystem::temp_directory_path();
}
#else
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    // When mkdtemp fails, path_ still holds the pattern with its XXXXXX in place.
    path_ = pattern;
}
#endif

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // owner_all is added, not set, so other bits stay. Any error lands in ec and ends the
        // walk, and remove_all then removes what it can.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    // trunc drops any earlier contents. The stream state after write reflects both a failed open
    // and a short write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted because directory_iterator gives its entries in no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace korvel::testing
