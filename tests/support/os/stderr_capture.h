// Redirects the process's standard error stream (file descriptor 2) into a file for the
// lifetime of the object, so that tests can read what was printed there.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::testing {

class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to the error stream since the capture began, byte for byte: on Windows
    // the stream is in binary mode meanwhile, so line ends stay "\n".
    std::string text() const;
    // How often the fragment occurs in the text.
    std::size_t count(std::string_view fragment) const;
    // Waits until the text contains the fragment (written by any thread or by a child process
    // that shares the stream); false on time-out.
    bool waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const;

  private:
    int savedFd_ = -1;
    int captureFd_ = -1;
#if defined(_WIN32)
    std::filesystem::path path_;  // read through a second handle, removed at the end
#endif
};

}  // namespace korvel::testing
