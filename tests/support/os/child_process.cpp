/*
 * Starts and controls other processes for tests. runProgram launches a program with its standard
 * streams redirected to files and waits for its exit code. Off Windows, exitCodeInChild,
 * dropToNobody and limitFileSize let a test run code in a forked child with fewer rights or a
 * file-size limit. LockHolder keeps a file from others: on Windows through a handle that shares
 * nothing, elsewhere through a child that holds a flock and waits on a pipe for the parent to let
 * go.
 */
#include "tests/support/os/child_process.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <string>

#include "platform/win_base.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace korvel::testing {

#if defined(_WIN32)
namespace {

// A handle that the child inherits as one of its standard streams.
HANDLE inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
    // With bInheritHandle TRUE, CreateProcessW (called with inheritance on) passes the handle to
    // the child.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void closeIfOpen(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        CloseHandle(handle);
    }
}

}  // namespace

int runProgram(const std::filesystem::path& program, const std::filesystem::path& out,
               const std::filesystem::path& err) {
    // Standard input reads the null device, so a child reading it sees end of file at once.
    const HANDLE input = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE output = inheritable(out.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE error = inheritable(err.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    int exitCode = -1;
    if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
        error != INVALID_HANDLE_VALUE) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = error;
        PROCESS_INFORMATION process{};
        // The program path is quoted so that spaces in it do not split the child's first argument.
        std::wstring commandLine = L"\"" + program.wstring() + L"\"";
        if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process)) {
            DWORD code = 0;
            if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(process.hProcess, &code)) {
                exitCode = static_cast<int>(code);
            }
            // Both handles from CreateProcessW are closed whether or not the wait and the
            // exit-code query succeeded.
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        } else {
            ADD_FAILURE() << "cannot start " << program << " (GetLastError=" << GetLastError()
                          << ")";
        }
    }
    // The parent's copies are closed once the child has exited or failed to start; closeIfOpen
    // skips any that failed to open.
    closeIfOpen(input);
    closeIfOpen(output);
    closeIfOpen(error);
    return exitCode;
}

LockHolder::LockHolder(const std::filesystem::path& file) {
    // Share mode 0 refuses every other open while this handle lives. A failed open records a test
    // failure and leaves handle_ null, so release does nothing.
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open " << file << " (GetLastError=" << GetLastError() << ")";
        return;
    }
    handle_ = handle;
}

void LockHolder::release() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
}
#else
int runProgram(const std::filesystem::path& program, const std::filesystem::path& out,
               const std::filesystem::path& err) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Runs in the forked child. The files are created owner-only and truncated, and any
        // failure here or in execl exits with 127 so the child never goes on running the test
        // binary's code.
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
            ::dup2(errFd, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and a child ended by a signal all give -1.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int exitCodeInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit skips the atexit handlers and stdio flushing of the parent's copied state.
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool dropToNobody() {
    // A process not running as root is already subject to permission bits, so nothing changes.
    if (::geteuid() != 0) {
        return true;
    }
    // Supplementary groups go first and the group before the user, since after setuid the process
    // could no longer change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool limitFileSize(rlim_t bytes) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    // Soft and hard limits are both set.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

LockHolder::LockHolder(const std::filesystem::path& file) {
    int ready[2];
    int release[2];
    // ready carries one status byte from child to parent, and release stays open until the parent
    // closes its write end.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only the parent may hold the write end, or the read below never sees its close.
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(file.c_str(), O_RDONLY);
        // flock blocks until the lock is granted. 'L' reports it taken; 'E' reports a failed open
        // or flock.
        const char status = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
        (void)!::write(ready[1], &status, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);  // returns at end of file: the parent let go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char status = 0;
    // The constructor blocks until the child reports, so a constructor that records no failure
    // returns with the file already locked.
    if (::read(ready[0], &status, 1) != 1 || status != 'L') {
        ADD_FAILURE() << "the child could not lock " << file;
    }
    ::close(ready[0]);
}

void LockHolder::release() {
    // releaseFd_ stays -1 after a failed pipe setup or an earlier release, so a second call, such
    // as the destructor's, does nothing.
    if (releaseFd_ < 0) {
        return;
    }
    ::close(releaseFd_);
    // Waiting for the child means its flock, which ends with its descriptor, is gone by the time
    // release returns.
    releaseFd_ = -1;
    ::waitpid(pid_, nullptr, 0);
}
#endif

// Releasing here ends the hold even when a test never calls release.
LockHolder::~LockHolder() {
    release();
}

}  // namespace korvel::testing
