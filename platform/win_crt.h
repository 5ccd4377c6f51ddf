// C runtime functions of Microsoft's CRT that the system calls: the share-mode open _wfsopen and
// the thread-safe time conversions localtime_s and gmtime_s (Microsoft's argument order).
#pragma once

#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <share.h>
#else

// Off Windows, denying access is an exclusive advisory lock (flock) held while the file is
// open; an open that finds another process's lock fails with last error ERROR_SHARING_VIOLATION.
// _SH_DENYNO denies nothing and holds no lock. Every denial mode takes the same exclusive lock.
inline constexpr int _SH_DENYRW = 0x10;
inline constexpr int _SH_DENYWR = 0x20;
inline constexpr int _SH_DENYRD = 0x30;
inline constexpr int _SH_DENYNO = 0x40;

// Modes "r", "w" and "a", with "+" and "b" or "t". A locked file is refused before a "w" open
// truncates it. On failure the last error holds the Windows code and errno the POSIX one.
std::FILE* _wfsopen(const wchar_t* fileName, const wchar_t* mode, int shareFlag);

int localtime_s(std::tm* result, const std::time_t* time);
int gmtime_s(std::tm* result, const std::time_t* time);

#endif  // _WIN32
