// Other processes for tests: a program run with its output streams in files, limits and
// privileges that must stay out of the test process, and another holder of a file.
#pragma once

#include <filesystem>
#include <functional>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/types.h>
#endif

namespace korvel::testing {

// Runs the program without arguments, its standard output and error stream written to the two
// files, and waits for it: its exit code, or -1 when it could not run or did not exit.
int runProgram(const std::filesystem::path& program, const std::filesystem::path& out,
               const std::filesystem::path& err);

#if !defined(_WIN32)
// Runs body in a forked child; its result is the child's exit code (-1 when it did not exit).
int exitCodeInChild(const std::function<int()>& body);

// In a child: become the unprivileged user 65534, so that permission bits apply even when the
// tests run as root. True when permissions now apply.
bool dropToNobody();

// In a child: writes beyond bytes fail (with EFBIG) instead of killing the process.
bool limitFileSize(rlim_t bytes);
#endif

// Holds a file as another program that opened it without sharing would, until released. Off
// Windows that is a child process with an exclusive flock on it; on Windows an open handle that
// shares nothing, which refuses every other open of the file, whichever process makes it.
class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& file);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Lets go of the file; once this returns, others can open it again.
    void release();

  private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    pid_t pid_ = -1;
    int releaseFd_ = -1;
#endif
};

}  // namespace korvel::testing
