/*
 * Adds a deny entry for the current user to a folder's access control list, and puts the earlier
 * list back on destruction. The descriptor from GetNamedSecurityInfoW owns the earlier list, so it
 * is kept and freed only in the destructor, after the list has been written back.
 */
#include "tests/support/os/folder_write_denial.h"

#include "platform/win_base.h"

#include <aclapi.h>

namespace korvel::testing {
namespace {

// Adding files and folders, removing entries, and (through inheritance) deleting or renaming
// the entries themselves.
constexpr DWORD kDenied = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE;

}  // namespace

FolderWriteDenial::FolderWriteDenial(const std::filesystem::path& folder)
    : folder_(folder.wstring()) {
    PACL earlier = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // If reading the current list fails, nothing is changed and applied_ stays false.
    if (GetNamedSecurityInfoW(folder_.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &earlier, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    descriptor_ = descriptor;
    earlierList_ = earlier;
    EXPLICIT_ACCESS_W deny{};
    wchar_t trustee[] = L"CURRENT_USER";
    BuildExplicitAccessWithNameW(&deny, trustee, kDenied, DENY_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL denying = nullptr;
    // SetEntriesInAclW builds a new list from the earlier one plus the deny entry, which is freed
    // with LocalFree after it is applied.
    if (SetEntriesInAclW(1, &deny, earlier, &denying) != ERROR_SUCCESS) {
        return;
    }
    applied_ = SetNamedSecurityInfoW(folder_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, denying, nullptr) == ERROR_SUCCESS;
    LocalFree(denying);
}

FolderWriteDenial::~FolderWriteDenial() {
    // Only a change that succeeded is undone, and the descriptor is freed afterwards because
    // earlierList_ points into it.
    if (applied_) {
        SetNamedSecurityInfoW(folder_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, static_cast<PACL>(earlierList_), nullptr);
    }
    if (descriptor_ != nullptr) {
        LocalFree(descriptor_);
    }
}

}  // namespace korvel::testing
