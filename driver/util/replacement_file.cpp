#include "driver/util/replacement_file.h"

#include <string>
#include <system_error>

#include "platform/win_fileapi.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;

fs::path withSuffix(fs::path path, std::string_view suffix) {
    path += suffix;
    return path;
}

// Runs a platform call on the wide forms of two paths. A POSIX name that is not UTF-8 has no
// wide form; it fails as Windows fails a name it cannot map, instead of throwing.
template <typename Call>
DWORD callWithWidePaths(const fs::path& first, const fs::path& second, Call call) {
    std::wstring wideFirst;
    std::wstring wideSecond;
    try {
        wideFirst = first.wstring();
        wideSecond = second.wstring();
    } catch (const std::system_error&) {
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    return call(wideFirst.c_str(), wideSecond.c_str()) != FALSE ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

ReplacementFile::ReplacementFile(const fs::path& target, std::string_view suffix)
    : target_(target), temporary_(withSuffix(target, suffix)) {}

ReplacementFile::~ReplacementFile() {
    if (removeOnExit_) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
    }
}

// Once in place the temporary name is gone; removing it then could only hit another writer's file.
void ReplacementFile::markPlacedOn(DWORD error) {
    if (error == ERROR_SUCCESS) {
        removeOnExit_ = false;
    }
}

DWORD ReplacementFile::replaceTarget(DWORD flags) {
    const DWORD error =
        callWithWidePaths(target_, temporary_, [flags](LPCWSTR target, LPCWSTR temporary) {
            return ReplaceFileW(target, temporary, nullptr, flags, nullptr, nullptr);
        });
    markPlacedOn(error);
    return error;
}

DWORD ReplacementFile::moveOntoTarget(DWORD flags) {
    const DWORD error =
        callWithWidePaths(temporary_, target_, [flags](LPCWSTR temporary, LPCWSTR target) {
            return MoveFileExW(temporary, target, flags);
        });
    markPlacedOn(error);
    return error;
}

}  // namespace korvel::driver
