// Forked child processes for tests: limits and privileges that must stay out of the test
// process, and another process holding a file lock.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace korvel::testing {

// Runs body in a forked child; its result is the child's exit code (-1 when it did not exit).
int exitCodeInChild(const std::function<int()>& body);

// In a child: become the unprivileged user 65534, so that permission bits apply even when the
// tests run as root. True when permissions now apply.
bool dropToNobody();

// In a child: writes beyond bytes fail (with EFBIG) instead of killing the process.
bool limitFileSize(rlim_t bytes);

// A child process that holds an exclusive flock on a file, as another program holding the file
// open without sharing would, until released.
class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& file);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Lets go of the lock; once this returns the child has exited and the lock is gone.
    void release();

  private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
};

}  // namespace korvel::testing
