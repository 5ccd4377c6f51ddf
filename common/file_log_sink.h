// Appends every message as a time-stamped line to a log file and keeps the five previous files
// beside it (name.1 newest to name.5 oldest), rotating once the file reaches 5 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace korvel::common {

class FileLogSink : public ILogSink {
  public:
    static constexpr std::uintmax_t kRotateBytes = std::uintmax_t{5} * 1024 * 1024;
    static constexpr int kKeptFiles = 5;

    // Creates the file's folder when it has one; a failure shows only as lost lines.
    explicit FileLogSink(std::filesystem::path path);

    // Each line is on disk when write returns; the file is open only while one line is written.
    void write(LogLevel level, std::string_view message) override;

  private:
    std::filesystem::path numbered(int n) const;
    void rotate();
    bool shiftNumberedFiles();
    bool move(const std::filesystem::path& from, const std::filesystem::path& to);
    void warnOnce(const std::string& moved, unsigned long error);

    // One lock for every file sink of the process, held for a whole write and rotation.
    static std::mutex mutex_;

    const std::filesystem::path path_;
    bool rotationWarned_ = false;
};

std::shared_ptr<ILogSink> createFileLogSink(std::filesystem::path path);

}  // namespace korvel::common
