/*
 * Redirects file descriptor 2 into a temporary file for a test and reads it back. The constructor
 * flushes buffered output, creates the file, keeps a duplicate of the current descriptor 2 and
 * points 2 at the file. The destructor flushes, points 2 back and closes both descriptors. On
 * Windows the file has a name, is read through a separate stream and is removed at the end.
 * Elsewhere it is unlinked at once and read with pread through the descriptor kept open. count and
 * waitFor read the whole text anew on each call.
 */
#include "tests/support/os/stderr_capture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#else
#include <unistd.h>
#endif

namespace korvel::testing {
namespace {

// Both buffers are flushed so that text written before the redirect reaches the old stream, and
// text written during the capture is in the file before it is read.
void flushErrorStream() {
    std::cerr.flush();
    std::fflush(stderr);
}

}  // namespace

#if defined(_WIN32)
StderrCapture::StderrCapture() {
    flushErrorStream();
    std::random_device seed;
    // Two random numbers make a clash with another capture's file unlikely, and _O_EXCL makes the
    // open fail rather than share an existing file.
    path_ = std::filesystem::temp_directory_path() /
            ("korvel-stderr-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    captureFd_ =
        ::_wopen(path_.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (captureFd_ < 0) {
        ADD_FAILURE() << "cannot create " << path_;
        return;
    }
    savedFd_ = ::_dup(2);
    ::_dup2(captureFd_, 2);
}

StderrCapture::~StderrCapture() {
    if (savedFd_ >= 0) {
        flushErrorStream();
        ::_dup2(savedFd_, 2);
        ::_close(savedFd_);
    }
    if (captureFd_ >= 0) {
        ::_close(captureFd_);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove(path_, ec);
    }
}

std::string StderrCapture::text() const {
    flushErrorStream();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#else
StderrCapture::StderrCapture() {
    flushErrorStream();
    char name[] = "/tmp/korvel-stderr-XXXXXX";
    // Unlinking right away leaves the file reachable only through captureFd_ and descriptor 2, so
    // it disappears once both are closed.
    captureFd_ = ::mkstemp(name);
    if (captureFd_ < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    ::unlink(name);
    savedFd_ = ::dup(STDERR_FILENO);
    ::dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    if (savedFd_ >= 0) {
        flushErrorStream();
        ::dup2(savedFd_, STDERR_FILENO);
        ::close(savedFd_);
    }
    if (captureFd_ >= 0) {
        ::close(captureFd_);
    }
}

std::string StderrCapture::text() const {
    flushErrorStream();
    std::string result;
    char chunk[4096];
    for (off_t offset = 0;;) {
        // pread reads at its own offset and leaves the file position alone. Descriptor 2 shares
        // that position with captureFd_ as its duplicate, so later writes still append where they
        // left off.
        const ssize_t n = ::pread(captureFd_, chunk, sizeof(chunk), offset);
        if (n <= 0) {
            break;
        }
        result.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return result;
}
#endif

std::size_t StderrCapture::count(std::string_view fragment) const {
    const std::string written = text();
    // The search restarts one byte past each match, so overlapping occurrences count: "aa" in
    // "aaa" counts 2.
    std::size_t found = 0;
    for (auto at = written.find(fragment); at != std::string::npos;
         at = written.find(fragment, at + 1)) {
        ++found;
    }
    return found;
}

// The stream is a file that other threads write through their own calls, so there is nothing
// to wait on but the file itself: it is read again every few milliseconds.
bool StderrCapture::waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only after a miss, so text that already holds the fragment returns
    // true even with a zero timeout.
    while (text().find(fragment) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace korvel::testing
