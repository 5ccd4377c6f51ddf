#include "common/file_log_sink.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "common/log_line.h"
#include "common/path_text.h"
#include "platform/win_fileapi.h"

namespace korvel::common {

std::mutex FileLogSink::mutex_;

FileLogSink::FileLogSink(std::filesystem::path path) : path_(std::move(path)) {
    if (path_.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
    }
}

void FileLogSink::write(LogLevel level, std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string line = formatLogLine(level, message, std::chrono::system_clock::now());
    {
        std::ofstream f(path_, std::ios::app | std::ios::binary);
        if (!f) {
            return;
        }
        f << line << '\n';
        f.flush();
    }
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_, ec);
    if (!ec && size >= kRotateBytes) {
        rotate();
    }
}

std::filesystem::path FileLogSink::numbered(int n) const {
    std::filesystem::path p = path_;
    p += ".";
    p += std::to_string(n);
    return p;
}

namespace {
constexpr const char* kActiveMove = "active -> .1";
}  // namespace

// The active file is first moved to a staging name: when it cannot be moved (another program
// holds it open), the numbered files are left alone instead of being shifted and lost one
// step per retry. If a later move fails, the staged file goes back into place.
void FileLogSink::rotate() {
    std::filesystem::path staged = path_;
    staged += ".rotating";
    if (!move(path_, staged)) {
        warnOnce(kActiveMove, GetLastError());
        return;
    }
    if (!shiftNumberedFiles()) {
        move(staged, path_);
        return;
    }
    if (!move(staged, numbered(1))) {
        warnOnce(kActiveMove, GetLastError());
        move(staged, path_);
    }
}

bool FileLogSink::shiftNumberedFiles() {
    std::error_code ec;
    std::filesystem::remove(numbered(kKeptFiles), ec);
    for (int n = kKeptFiles - 1; n >= 1; --n) {
        const auto from = numbered(n);
        if (!std::filesystem::exists(from, ec)) {
            continue;
        }
        const auto to = numbered(n + 1);
        if (!move(from, to)) {
            const unsigned long error = GetLastError();
            warnOnce(pathText(from) + " -> " + pathText(to), error);
            return false;
        }
    }
    return true;
}

bool FileLogSink::move(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING) !=
           0;
}

// Printed straight to the error stream: a sink must never log through a logger.
void FileLogSink::warnOnce(const std::string& moved, unsigned long error) {
    if (rotationWarned_) {
        return;
    }
    rotationWarned_ = true;
    std::fprintf(stderr,
                 "[korvel-log-rotation] MoveFileExW(%s) failed (GetLastError=%lu); log will "
                 "continue at oversize. (one-shot warning)\n",
                 moved.c_str(), error);
}

std::shared_ptr<ILogSink> createFileLogSink(std::filesystem::path path) {
    return std::make_shared<FileLogSink>(std::move(path));
}

}  // namespace korvel::common
