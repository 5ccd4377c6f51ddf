#include "tests/support/stderr_capture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

namespace korvel::testing {

StderrCapture::StderrCapture() {
    std::cerr.flush();
    std::fflush(stderr);
    char name[] = "/tmp/korvel-stderr-XXXXXX";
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
        std::cerr.flush();
        std::fflush(stderr);
        ::dup2(savedFd_, STDERR_FILENO);
        ::close(savedFd_);
    }
    if (captureFd_ >= 0) {
        ::close(captureFd_);
    }
}

std::string StderrCapture::text() const {
    std::cerr.flush();
    std::fflush(stderr);
    std::string result;
    char chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(captureFd_, chunk, sizeof(chunk), offset);
        if (n <= 0) {
            break;
        }
        result.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return result;
}

// The stream is a file that other threads write through their own calls, so there is nothing
// to wait on but the file itself: it is read again every few milliseconds.
bool StderrCapture::waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text().find(fragment) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace korvel::testing
