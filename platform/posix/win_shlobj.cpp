/*
 * Answers only the roaming application-data folder, from XDG_CONFIG_HOME or else HOME plus
 * .config; every other folder request fails with E_FAIL.
 */
#include "platform/win_shlobj.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/posix/posix_support.h"
#include "platform/win_combaseapi.h"

namespace {

std::optional<std::string> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // Empty and relative values are ignored, so such a setting falls back to HOME or to failure.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value);
}

// The roaming application-data folder as XDG defines the user's configuration folder.
std::optional<std::wstring> roamingAppData() {
    std::optional<std::string> folder = absoluteEnv("XDG_CONFIG_HOME");
    if (!folder) {
        folder = absoluteEnv("HOME");
        if (!folder) {
            return std::nullopt;
        }
        *folder += folder->back() == '/' ? ".config" : "/.config";
    }
    // Strict decoding turns a folder name that is not valid UTF-8 into a failure rather than a
    // path with replacement characters.
    return korvel::platform::decodeUtf8(*folder, true);
}

}  // namespace

HRESULT SHGetFolderPathW(HWND /*owner*/, int csidl, HANDLE /*token*/, DWORD /*flags*/,
                         LPWSTR path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // Only the low byte selects the folder, so flag bits ORed into csidl are ignored.
    const auto folder = (csidl & 0xFF) == CSIDL_APPDATA ? roamingAppData() : std::nullopt;
    // The path and its terminator must fit in MAX_PATH; on failure the buffer holds an empty
    // string.
    if (!folder || folder->size() >= MAX_PATH) {
        path[0] = L'\0';
        return E_FAIL;
    }
    std::wmemcpy(path, folder->c_str(), folder->size() + 1);
    return S_OK;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD /*flags*/, HANDLE /*token*/,
                             PWSTR* path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    *path = nullptr;
    const auto folder = folderId == FOLDERID_RoamingAppData ? roamingAppData() : std::nullopt;
    if (!folder) {
        return E_FAIL;
    }
    // Allocated with CoTaskMemAlloc so the caller releases it with CoTaskMemFree.
    auto* buffer = static_cast<PWSTR>(CoTaskMemAlloc((folder->size() + 1) * sizeof(wchar_t)));
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::wmemcpy(buffer, folder->c_str(), folder->size() + 1);
    *path = buffer;
    return S_OK;
}
