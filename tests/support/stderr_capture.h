// Redirects the process's standard error stream (file descriptor 2) into a file for the
// lifetime of the object, so that tests can read what was printed there.
#pragma once

#include <string>

namespace korvel::testing {

class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to the error stream since the capture began.
    std::string text() const;

  private:
    int savedFd_ = -1;
    int captureFd_ = -1;
};

}  // namespace korvel::testing
