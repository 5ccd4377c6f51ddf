// Helpers shared by the POSIX implementations of the platform layer; not for system code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_base.h"

namespace korvel::platform {

// Windows last-error code for an errno value.
DWORD win32ErrorFromErrno(int error);

// Sets the thread's last error from errno and returns FALSE, for the failure paths of BOOL calls.
BOOL failWithErrno();

// UTF-8 encoding of a wide text (one code point per element). Invalid elements become U+FFFD,
// or make the result empty when strict is set.
std::optional<std::string> encodeUtf8(std::wstring_view text, bool strict);

// Decoding of UTF-8; invalid sequences become U+FFFD, or make the result empty when strict.
std::optional<std::wstring> decodeUtf8(std::string_view text, bool strict);

// Last-error code for a path that does not exist: a missing file (2) when its folder exists,
// a missing path (3) otherwise, as Windows tells them apart.
DWORD missingPathError(const std::string& path);

// The native (UTF-8) form of a wide path or name; empty, with the last error set, for a null
// pointer or a text that holds no valid code points.
std::optional<std::string> toNative(LPCWSTR path);

}  // namespace korvel::platform
