/*
 * Implements MoveFileExW and ReplaceFileW on rename, adding what the Windows calls promise. A move
 * refuses an existing destination unless replacing, and copies then deletes across file systems
 * when allowed. Write-through syncs the file, then the destination folder. Paths are converted
 * strictly first, and each failure sets a last error derived from errno, with ENOENT split into
 * missing file or missing path.
 */
#include "platform/win_fileapi.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/posix/posix_support.h"

namespace {

using korvel::platform::failWithErrno;
using korvel::platform::missingPathError;
using korvel::platform::toNative;

// errno from fsync is restored after close, so a following failWithErrno reports the sync failure.
bool fsyncPath(const std::string& path, int openFlags) {
    const int fd = ::open(path.c_str(), openFlags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

// A bare name's folder is the working directory. Syncing the folder makes the rename itself
// durable, not only the file data.
bool fsyncParentFolder(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    return fsyncPath(parent.string(), O_RDONLY | O_DIRECTORY);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// rename(2) that refuses an existing destination.
int renameNoReplace(const std::string& from, const std::string& to) {
    const int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // Only EINVAL and ENOSYS, which signal that RENAME_NOREPLACE is unsupported, fall back; any
    // other error, EEXIST included, is returned as is.
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) {
        return rc;
    }
    // The file system cannot refuse atomically; test first instead.
    if (exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

bool copyThenDelete(const std::string& from, const std::string& to, bool replace) {
    std::error_code ec;
    const auto options = replace ? std::filesystem::copy_options::overwrite_existing
                                 : std::filesystem::copy_options::none;
    if (!std::filesystem::copy_file(from, to, options, ec) || !std::filesystem::remove(from, ec)) {
        // EIO covers a false result that carries no error code.
        errno = ec ? ec.value() : EIO;
        return false;
    }
    return true;
}

BOOL failMove(const std::string& from) {
    // Only ENOENT needs telling apart; other errors translate directly.
    if (errno != ENOENT) {
        return failWithErrno();
    }
    // Either the source is missing, or the destination's folder is.
    SetLastError(exists(from) ? ERROR_PATH_NOT_FOUND : missingPathError(from));
    return FALSE;
}

BOOL failMissing(const std::string& path) {
    if (errno != ENOENT) {
        return failWithErrno();
    }
    SetLastError(missingPathError(path));
    return FALSE;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    const auto from = toNative(existingFileName);
    const auto to = toNative(newFileName);
    if (!from || !to) {
        return FALSE;
    }
    const bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    // The source is synced only when it exists, so a missing source reaches rename and gets the
    // proper not-found error.
    if (writeThrough && exists(*from) && !fsyncPath(*from, O_RDONLY)) {
        return failWithErrno();
    }
    // Plain rename overwrites, which is what MOVEFILE_REPLACE_EXISTING asks for.
    int rc = replace ? ::rename(from->c_str(), to->c_str()) : renameNoReplace(*from, *to);
    // The copy fallback runs only for a cross-device failure and only when the caller allowed
    // copying.
    if (rc != 0 && errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) {
        rc = copyThenDelete(*from, *to, replace) ? 0 : -1;
    }
    if (rc != 0) {
        return failMove(*from);
    }
    if (writeThrough && !fsyncParentFolder(*to)) {
        return failWithErrno();
    }
    return TRUE;
}

BOOL ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName, LPCWSTR backupFileName,
                  DWORD replaceFlags, LPVOID exclude, LPVOID reserved) {
    // Backup files and the exclude and reserved arguments are unsupported, so any of them fails
    // before the file system is touched.
    if (backupFileName != nullptr || exclude != nullptr || reserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto replaced = toNative(replacedFileName);
    const auto replacement = toNative(replacementFileName);
    if (!replaced || !replacement) {
        return FALSE;
    }
    struct stat replacedStat {};
    // stat follows links for the replaced file, while lstat checks the replacement entry itself;
    // both must exist.
    if (::stat(replaced->c_str(), &replacedStat) != 0) {
        return failMissing(*replaced);
    }
    struct stat replacementStat {};
    if (::lstat(replacement->c_str(), &replacementStat) != 0) {
        return failMissing(*replacement);
    }
    // The replacement takes the replaced file's permission bits before it takes its name, so the
    // result keeps the old mode. REPLACEFILE_IGNORE_MERGE_ERRORS lets a chmod failure pass.
    const bool keptMode = ::chmod(replacement->c_str(), replacedStat.st_mode & 07777) == 0;
    if (!keptMode && (replaceFlags & REPLACEFILE_IGNORE_MERGE_ERRORS) == 0) {
        return failWithErrno();
    }
    const bool writeThrough = (replaceFlags & REPLACEFILE_WRITE_THROUGH) != 0;
    if (writeThrough && !fsyncPath(*replacement, O_RDONLY)) {
        return failWithErrno();
    }
    // rename atomically puts the replacement in the replaced file's place.
    if (::rename(replacement->c_str(), replaced->c_str()) != 0) {
        return failWithErrno();
    }
    if (writeThrough && !fsyncParentFolder(*replaced)) {
        return failWithErrno();
    }
    return TRUE;
}
