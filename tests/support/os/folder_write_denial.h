// Windows: keeps the current user from changing what a folder holds (adding, renaming or removing
// its entries) through a deny entry in the folder's access control list, inherited by what is in
// it, until destroyed. Off Windows the tests drop to an unprivileged user in a child process
// instead (child_process.h).
#pragma once

#if defined(_WIN32)

#include <filesystem>
#include <string>

namespace korvel::testing {

class FolderWriteDenial {
  public:
    explicit FolderWriteDenial(const std::filesystem::path& folder);
    // Puts the folder's earlier access control list back.
    ~FolderWriteDenial();
    FolderWriteDenial(const FolderWriteDenial&) = delete;
    FolderWriteDenial& operator=(const FolderWriteDenial&) = delete;

    bool applied() const { return applied_; }

  private:
    std::wstring folder_;
    void* descriptor_ = nullptr;  // holds the earlier list
    void* earlierList_ = nullptr;
    bool applied_ = false;
};

}  // namespace korvel::testing

#endif  // _WIN32
