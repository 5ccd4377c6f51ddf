// A file written under a temporary name beside its target and then put in the target's place in
// one step, so that a reader of the target sees either its old or its new content, never a
// partial one, and a failed write leaves the target as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/win_base.h"

namespace korvel::driver {

// The caller writes the temporary file by its own means, then puts it in place with one of the
// two platform calls below. Unless one of them has succeeded, the temporary file is removed
// (errors ignored) when the object goes, so that every failure leaves no temporary file behind.
class ReplacementFile {
  public:
    // The temporary file is the target's full name followed by `suffix`.
    ReplacementFile(const std::filesystem::path& target, std::string_view suffix);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& path() const { return temporary_; }

    // ReplaceFileW(target, temporary, no backup, flags), for a target that exists.
    // ERROR_SUCCESS, or the platform's last error.
    DWORD replaceTarget(DWORD flags);
    // MoveFileExW(temporary, target, flags). ERROR_SUCCESS, or the platform's last error.
    DWORD moveOntoTarget(DWORD flags);

    // Gives up the clean-up, for a temporary file that was never created: whatever holds its
    // name then is not the caller's to remove.
    void release() { removeOnExit_ = false; }

  private:
    void markPlacedOn(DWORD error);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    bool removeOnExit_ = true;
};

}  // namespace korvel::driver
