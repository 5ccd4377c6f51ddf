// The built driver module, loaded as the VR runtime loads it: with dlopen off Windows, with
// LoadLibraryW on Windows. It stays loaded for the object's lifetime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

// The module of an installed driver folder, found as the VR runtime finds it: the manifest at the
// folder's root (driver.vrdrivermanifest) names the driver, whose module is
// bin/<platform>/driver_<name> below the folder that the manifest's "directory" names, relative
// to the manifest (its own folder when empty or absent). Nothing, with the reason in error, when
// the manifest cannot be read or names no driver.
std::optional<std::filesystem::path> installedDriverModule(const std::filesystem::path& folder,
                                                           std::string& error);

class DriverModule {
  public:
    using Factory = void* (*)(const char* interfaceName, int* returnCode);

    explicit DriverModule(const std::filesystem::path& path);
    ~DriverModule();
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Unloads the module now; false, with the error set, when the system refused.
    bool unload();
    // Why the load or the entry point's look-up failed.
    const std::string& error() const { return error_; }
    // The entry point HmdDriverFactory, or null.
    Factory factory() const { return factory_; }

    // The names the module exports: from its dynamic symbol table (nm -D) off Windows, from the
    // export directory of its loaded image on Windows.
    std::vector<std::string> exportedNames() const;
#if defined(_WIN32)
    // The DLLs named by the loaded image's import directory, as it names them.
    std::vector<std::string> importedLibraries() const;
#endif

  private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
    Factory factory_ = nullptr;
    std::string error_;
};

}  // namespace korvel::testing
