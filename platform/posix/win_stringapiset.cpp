/*
 * Implements WideCharToMultiByte and MultiByteToWideChar for UTF-8 only, treating CP_ACP as UTF-8.
 * Each validates its arguments and converts the whole input with encodeUtf8 or decodeUtf8. deliver
 * then either answers a size query or copies the result into the caller's buffer.
 */
#include "platform/win_stringapiset.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/posix/posix_support.h"

namespace {

bool isUtf8CodePage(UINT codePage) {
    return codePage == CP_UTF8 || codePage == CP_ACP;
}

// Copies a converted text out the way the Windows calls do: size query, or copy when it fits.
template <typename Char>
int deliver(const std::basic_string<Char>& converted, Char* out, int outSize) {
    // The count is returned as int, so a longer result cannot be reported.
    if (converted.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const int needed = static_cast<int>(converted.size());
    // A zero outSize is a size query: nothing is written and out may be null.
    if (outSize == 0) {
        return needed;
    }
    // A buffer that is too small receives nothing, not a truncated prefix.
    if (needed > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As on Windows, the output holds a terminator only when the input held one.
    std::memcpy(out, converted.data(),  // NOLINT(bugprone-not-null-terminated-result)
                converted.size() * sizeof(Char));
    return needed;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideText, int wideLength,
                        LPSTR narrowText, int narrowSize, LPCCH defaultChar,
                        LPBOOL usedDefaultChar) {
    // Default characters are refused because UTF-8 has no unmappable characters. A zero length is
    // an error, not an empty result.
    if (!isUtf8CodePage(codePage) || defaultChar != nullptr || usedDefaultChar != nullptr ||
        wideText == nullptr || wideLength == 0 || wideLength < -1 || narrowSize < 0 ||
        (narrowSize > 0 && narrowText == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is counted and converted, so the output ends in one too: L"ab" with
    // -1 converts three elements and returns 3.
    const std::size_t length =
        wideLength == -1 ? std::wcslen(wideText) + 1 : static_cast<std::size_t>(wideLength);
    auto encoded =
        korvel::platform::encodeUtf8({wideText, length}, (flags & WC_ERR_INVALID_CHARS) != 0);
    if (!encoded) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(*encoded, narrowText, narrowSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrowText, int narrowLength,
                        LPWSTR wideText, int wideSize) {
    if (!isUtf8CodePage(codePage) || narrowText == nullptr || narrowLength == 0 ||
        narrowLength < -1 || wideSize < 0 || (wideSize > 0 && wideText == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const std::size_t length =
        narrowLength == -1 ? std::strlen(narrowText) + 1 : static_cast<std::size_t>(narrowLength);
    auto decoded =
        korvel::platform::decodeUtf8({narrowText, length}, (flags & MB_ERR_INVALID_CHARS) != 0);
    if (!decoded) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(*decoded, wideText, wideSize);
}
