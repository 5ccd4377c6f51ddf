/*
 * Implements _wfsopen on open, flock and fdopen, and the _s time conversions on the reentrant
 * POSIX calls. _wfsopen converts name and mode, opens without truncating, rejects folders, takes
 * the share lock, then truncates and wraps the descriptor in a FILE. Each failure sets both the
 * Windows last error and errno and returns null.
 */
#include "platform/win_crt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/posix/posix_support.h"

namespace {

struct OpenMode {
    int flags;
    std::string stdioMode;
};

// Later access letters override earlier ones, '+' anywhere adds update, and b and t are ignored.
// Example: "a+b" gives O_RDWR | O_CREAT | O_APPEND with stdio mode "a+".
std::optional<OpenMode> parseMode(const wchar_t* mode) {
    if (mode == nullptr) {
        return std::nullopt;
    }
    int access = -1;
    int extra = 0;
    bool update = false;
    for (const wchar_t* m = mode; *m != L'\0'; ++m) {
        switch (*m) {
            case L'r':
                access = O_RDONLY;
                break;
            case L'w':
                access = O_WRONLY;
                extra = O_CREAT | O_TRUNC;
                break;
            case L'a':
                access = O_WRONLY;
                extra = O_CREAT | O_APPEND;
                break;
            case L'+':
                update = true;
                break;
            case L'b':
            case L't':
                break;
            default:
                return std::nullopt;
        }
    }
    if (access < 0) {
        return std::nullopt;
    }
    // Rebuilt from the parsed access so fdopen gets a mode matching the descriptor, without b or
    // t.
    const char first = access == O_RDONLY ? 'r' : (extra & O_APPEND) != 0 ? 'a' : 'w';
    std::string stdioMode(1, first);
    if (update) {
        stdioMode += '+';
    }
    return OpenMode{(update ? O_RDWR : access) | extra, stdioMode};
}

std::FILE* fail(DWORD win32Error, int posixError) {
    SetLastError(win32Error);
    errno = posixError;
    return nullptr;
}

// Takes the lock that the share mode asks for; false when another process holds a conflicting one.
bool applyShareMode(int fd, int shareFlag) {
    // _SH_DENYNO only probes with a shared lock and releases it: it fails while another process
    // holds an exclusive lock but keeps nothing. Every deny mode keeps an exclusive lock until the
    // descriptor is closed.
    const int operation = shareFlag == _SH_DENYNO ? LOCK_SH : LOCK_EX;
    if (::flock(fd, operation | LOCK_NB) != 0) {
        // A file system without locks cannot be locked by anyone else either.
        return errno != EWOULDBLOCK;
    }
    if (shareFlag == _SH_DENYNO) {
        ::flock(fd, LOCK_UN);
    }
    return true;
}

}  // namespace

std::FILE* _wfsopen(const wchar_t* fileName, const wchar_t* mode, int shareFlag) {
    const auto path = korvel::platform::toNative(fileName);
    const auto parsed = parseMode(mode);
    const bool knownShare = shareFlag == _SH_DENYNO || shareFlag == _SH_DENYRW ||
                            shareFlag == _SH_DENYWR || shareFlag == _SH_DENYRD;
    if (!path || !parsed || !knownShare) {
        return fail(ERROR_INVALID_PARAMETER, EINVAL);
    }
    // O_TRUNC is held back until the share lock is taken, so a file another process has locked is
    // not emptied. O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path->c_str(), (parsed->flags & ~O_TRUNC) | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        // ENOENT is split into missing file or missing folder, as Windows reports them.
        return fail(error == ENOENT ? korvel::platform::missingPathError(*path)
                                    : korvel::platform::win32ErrorFromErrno(error),
                    error);
    }
    // Windows opens no folder as a file; reading one here would only fail later.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(ERROR_ACCESS_DENIED, EISDIR);
    }
    if (!applyShareMode(fd, shareFlag)) {
        ::close(fd);
        return fail(ERROR_SHARING_VIOLATION, EACCES);
    }
    if ((parsed->flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(korvel::platform::win32ErrorFromErrno(error), error);
    }
    // On success the FILE owns fd and fclose closes it; only on failure is fd still closed here.
    std::FILE* file = ::fdopen(fd, parsed->stdioMode.c_str());
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return fail(korvel::platform::win32ErrorFromErrno(error), error);
    }
    return file;
}

int localtime_s(std::tm* result, const std::time_t* time) {
    // A null result from localtime_r is reported as EINVAL, the same as a null pointer argument.
    if (result == nullptr || time == nullptr || ::localtime_r(time, result) == nullptr) {
        return EINVAL;
    }
    return 0;
}

int gmtime_s(std::tm* result, const std::time_t* time) {
    if (result == nullptr || time == nullptr || ::gmtime_r(time, result) == nullptr) {
        return EINVAL;
    }
    return 0;
}
