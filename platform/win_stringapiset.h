// Text conversions between UTF-8 and wide strings (WideCharToMultiByte, MultiByteToWideChar).
// Off Windows, wchar_t is 32 bits and a wide string holds one code point per element.
#pragma once

#include "platform/win_base.h"

#if !defined(_WIN32)

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Only CP_UTF8 (and CP_ACP, which is UTF-8 here) is supported. A length of -1 means the input
// is NUL-terminated and the terminator is converted too; an output size of 0 asks for the size.
// Without the error flag, invalid input becomes U+FFFD; with it the call fails with
// ERROR_NO_UNICODE_TRANSLATION.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideText, int wideLength,
                        LPSTR narrowText, int narrowSize, LPCCH defaultChar,
                        LPBOOL usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrowText, int narrowLength,
                        LPWSTR wideText, int wideSize);

#endif  // !_WIN32
