/*
 * Provides the shared pieces the POSIX platform layer builds on. These are a per-thread last-error
 * value behind GetLastError and SetLastError, a two-way table between errno values and Windows
 * last-error codes, and an error_category that lets those codes compare with std::errc conditions.
 * It also converts between wide text and UTF-8, strictly or with replacement. Callers convert a
 * wide path with toNative, call POSIX, and on failure translate errno through win32ErrorFromErrno
 * or failWithErrno, refining ENOENT with missingPathError.
 */
#include "platform/posix/posix_support.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

namespace korvel::platform {

// Each thread starts at ERROR_SUCCESS and sees only its own value, so a failure on one thread
// never changes what another thread's GetLastError reports.
thread_local DWORD tlsLastError = ERROR_SUCCESS;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// POSIX errors and the Windows last-error codes that stand for them. Each direction takes the
// first pair that matches, so the more common meaning comes first.
struct ErrorPair {
    int posix;
    DWORD win32;
};
// ENOENT maps to ERROR_FILE_NOT_FOUND because that pair comes first, while ERROR_PATH_NOT_FOUND
// maps back to ENOENT, not ENOTDIR. An errno missing here becomes ERROR_GEN_FAILURE, and a Windows
// code missing here has no POSIX error.
constexpr ErrorPair kErrorPairs[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOENT, ERROR_PATH_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EEXIST, ERROR_FILE_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EINVAL, ERROR_INVALID_NAME},
    {EINVAL, ERROR_INVALID_FLAGS},
    {EIO, ERROR_GEN_FAILURE},
    {ENOSYS, ERROR_INVALID_FUNCTION},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
};

// Rejects values above U+10FFFF and the surrogate range U+D800 to U+DFFF, so a lone UTF-16
// surrogate held in a wchar_t is not a code point.
bool isScalarValue(std::uint32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// cp must pass isScalarValue. Example: U+00E9 takes the two-byte branch, 0xC0 | 0x03 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the sequence a lead byte starts and the allowed range of its second byte
// (the well-formed table of the Unicode standard); 0 for a byte that cannot start one.
struct LeadInfo {
    int length;
    std::uint8_t secondLow;
    std::uint8_t secondHigh;
};

// The second-byte range is what rejects overlong forms, surrogates and values past U+10FFFF. E0 80
// 80 fails at its second byte because E0 needs A0..BF, and ED A0 80 fails because ED stops at 9F.
// C0, C1, F5..FF and all continuation bytes 80..BF fall through to length 0.
LeadInfo leadInfo(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
        return {3, 0x80, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

// Zero is tested first because it has no table entry and would otherwise fall through to
// ERROR_GEN_FAILURE.
DWORD win32ErrorFromErrno(int error) {
    if (error == 0) {
        return ERROR_SUCCESS;
    }
    for (const ErrorPair& pair : kErrorPairs) {
        if (pair.posix == error) {
            return pair.win32;
        }
    }
    return ERROR_GEN_FAILURE;
}

// Reads errno when called, so it must run right after the failing POSIX call, before anything else
// can change errno.
BOOL failWithErrno() {
    SetLastError(win32ErrorFromErrno(errno));
    return FALSE;
}

namespace {

// The POSIX error a last-error code stands for; 0 for a code that has none.
int errnoFromWin32Error(DWORD error) {
    // Scans the same table in the other direction, so ERROR_ACCESS_DENIED, listed four times, maps
    // to EACCES.
    for (const ErrorPair& pair : kErrorPairs) {
        if (pair.win32 == error) {
            return pair.posix;
        }
    }
    return 0;
}

// Equivalence comes from the POSIX meaning, so lastErrorCode(ERROR_FILE_NOT_FOUND) ==
// std::errc::no_such_file_or_directory holds.
class LastErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override {
        // ERROR_SUCCESS has no table entry and would otherwise read as "Windows error 0".
        if (code == static_cast<int>(ERROR_SUCCESS)) {
            return std::generic_category().message(0);
        }
        const int posixError = errnoFromWin32Error(static_cast<DWORD>(code));
        return posixError != 0 ? std::generic_category().message(posixError)
                               : "Windows error " + std::to_string(code);
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        const int posixError = errnoFromWin32Error(static_cast<DWORD>(code));
        // Codes without a POSIX error stay in this category and match only conditions of this
        // category with the same value.
        return posixError != 0 ? std::error_condition(posixError, std::generic_category())
                               : std::error_condition(code, *this);
    }
};

}  // namespace

std::error_code lastErrorCode(DWORD error) {
    // One shared category object, which error_code and error_condition equality compares by
    // identity.
    static const LastErrorCategory category;
    return {static_cast<int>(error), category};
}

// Each element is one code point, so a UTF-16 surrogate pair is two invalid elements. Strict mode
// fails, lenient mode writes two U+FFFD. Empty input gives an empty string, not nullopt.
std::optional<std::string> encodeUtf8(std::wstring_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t element : text) {
        // wchar_t is signed here: a negative element becomes a value above U+10FFFF, never a
        // code point.
        const auto cp =
            static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(element));
        if (isScalarValue(cp)) {
            appendUtf8(out, cp);
        } else if (strict) {
            return std::nullopt;
        } else {
            appendUtf8(out, kReplacement);
        }
    }
    return out;
}

// In lenient mode each maximal valid prefix of a bad sequence becomes one U+FFFD and decoding
// resumes after it. F0 9F 41 yields U+FFFD then 'A', and a stray continuation byte costs one
// U+FFFD per byte. The output never has more elements than the input has bytes.
std::optional<std::wstring> decodeUtf8(std::string_view text, bool strict) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        const LeadInfo lead = leadInfo(b0);
        // For a length-0 lead this value is never used, because complete starts false.
        std::uint32_t cp = lead.length == 2   ? (b0 & 0x1F)
                           : lead.length == 3 ? (b0 & 0x0F)
                                              : (b0 & 0x07);
        std::size_t used = 1;  // bytes of the maximal valid prefix
        bool complete = lead.length > 0;
        for (int k = 1; complete && k < lead.length; ++k) {
            const std::size_t at = i + static_cast<std::size_t>(k);
            const auto b = at < text.size() ? static_cast<std::uint8_t>(text[at]) : 0;
            // Only the second byte has a lead-specific range; the lead and second byte together
            // already exclude every ill-formed value.
            const std::uint8_t low = k == 1 ? lead.secondLow : 0x80;
            const std::uint8_t high = k == 1 ? lead.secondHigh : 0xBF;
            if (at >= text.size() || b < low || b > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
            ++used;
        }
        if (!complete) {
            if (strict) {
                return std::nullopt;
            }
            out.push_back(static_cast<wchar_t>(kReplacement));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += used;
    }
    return out;
}

// The is_directory error is discarded, so a parent that cannot be examined counts as missing. A
// bare name such as "a.txt" has an empty parent and always gives ERROR_FILE_NOT_FOUND.
DWORD missingPathError(const std::string& path) {
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    const bool folderExists = parent.empty() || std::filesystem::is_directory(parent, ec);
    return folderExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Strict encoding, because a replaced character would name a different file. Both failures set the
// last error, so callers can return FALSE at once.
std::optional<std::string> toNative(LPCWSTR path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    auto native = encodeUtf8(path, true);
    if (!native) {
        SetLastError(ERROR_INVALID_NAME);
    }
    return native;
}

}  // namespace korvel::platform

// Global entry points over the same thread-local value the helpers above write.
DWORD GetLastError() {
    return korvel::platform::tlsLastError;
}
void SetLastError(DWORD errorCode) {
    korvel::platform::tlsLastError = errorCode;
}
