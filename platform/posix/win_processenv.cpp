/*
 * Reads an environment variable with getenv, decodes it leniently and returns it under the Windows
 * buffer rules.
 */
#include "platform/win_processenv.h"

#include <cstdlib>
#include <cwchar>

#include "platform/posix/posix_support.h"

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    const auto nativeName = korvel::platform::toNative(name);
    if (!nativeName) {
        return 0;
    }
    const char* value = std::getenv(nativeName->c_str());
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Lenient decoding cannot fail, so wide always holds a value.
    const auto wide = korvel::platform::decodeUtf8(value, false);
    const auto length = static_cast<DWORD>(wide->size());
    // Too small or null returns the size with terminator, while success returns the length without
    // it. Comparing the result with size tells the two apart.
    if (buffer == nullptr || length >= size) {
        return length + 1;
    }
    std::wmemcpy(buffer, wide->c_str(), wide->size() + 1);
    return length;
}
