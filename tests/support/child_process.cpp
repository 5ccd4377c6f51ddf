/*
 * Forking helpers: exitCodeInChild runs a function in a child and waits for it, so limits and
 * identity changes made by dropToNobody or limitFileSize inside that function never reach the test
 * process. LockHolder forks a child that takes an exclusive flock and keeps it until the parent
 * closes a pipe; one pipe carries the child's lock result back, the other carries the release.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace korvel::testing {

int exitCodeInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives −1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool dropToNobody() {
    // Permission bits already apply to a non-root user, so nothing changes.
    if (::geteuid() != 0) {
        return true;
    }
    // Groups are cleared and the gid set before setuid, since afterwards the process could no
    // longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool limitFileSize(rlim_t bytes) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

LockHolder::LockHolder(const std::filesystem::path& file) {
    int ready[2];
    int release[2];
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
        // The child reports 'L' only when both the open and the flock succeeded.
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
    // Blocks until the child reports; a failed read or 'E' adds a failure.
    if (::read(ready[0], &status, 1) != 1 || status != 'L') {
        ADD_FAILURE() << "the child could not lock " << file;
    }
    ::close(ready[0]);
}

LockHolder::~LockHolder() {
    release();
}

void LockHolder::release() {
    // −1 marks a finished release, so a second call and the destructor do nothing.
    if (releaseFd_ < 0) {
        return;
    }
    ::close(releaseFd_);
    releaseFd_ = -1;
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace korvel::testing
