/*
 * Finds a driver's module from its installed manifest and loads it, keeping the OS handle and the
 * HmdDriverFactory entry point for the object's lifetime. A failed load leaves the handle null; a
 * failed look-up leaves only the factory null. In both cases the system's reason is kept in
 * error_. unload releases the handle at most once and clears both fields, after which any further
 * call returns true at once. Exported and imported names come from the loaded image's headers on
 * Windows and from nm's listing of the file elsewhere.
 */
#include "tests/support/vr_runtime/driver_module.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace korvel::testing {

namespace {

#if defined(_WIN32)
constexpr const char* kPlatformFolder = "win64";
constexpr const char* kModuleSuffix = ".dll";
#else
constexpr const char* kPlatformFolder = "linux64";
constexpr const char* kModuleSuffix = ".so";
#endif

}  // namespace

std::optional<std::filesystem::path> installedDriverModule(const std::filesystem::path& folder,
                                                           std::string& error) {
    const std::filesystem::path manifestPath = folder / "driver.vrdrivermanifest";
    std::ifstream in(manifestPath, std::ios::binary);
    if (!in) {
        error = "cannot read " + manifestPath.string();
        return std::nullopt;
    }
    // Parsed without exceptions: malformed JSON becomes a discarded value, which is not an object
    // and so is reported as naming no driver.
    const nlohmann::json manifest = nlohmann::json::parse(
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    const auto name = manifest.is_object() ? manifest.find("name") : manifest.end();
    if (!manifest.is_object() || name == manifest.end() || !name->is_string() ||
        name->get<std::string>().empty()) {
        error = manifestPath.string() + " names no driver";
        return std::nullopt;
    }
    std::filesystem::path root = folder;
    if (const auto directory = manifest.find("directory"); directory != manifest.end()) {
        if (!directory->is_string()) {
            error = manifestPath.string() + ": \"directory\" is not a text";
            return std::nullopt;
        }
        // Under std::filesystem's rules an absolute directory replaces root, while a relative one
        // is appended to it.
        root /= directory->get<std::string>();
    }
    // For folder /x, directory "d" and name "korvel", off Windows this yields
    // /x/d/bin/linux64/driver_korvel.so.
    return root / "bin" / kPlatformFolder / ("driver_" + name->get<std::string>() + kModuleSuffix);
}

DriverModule::~DriverModule() {
    unload();
}

#if defined(_WIN32)
namespace {

const BYTE* imageBase(void* handle) {
    return static_cast<const BYTE*>(handle);
}

const IMAGE_DATA_DIRECTORY& imageDirectory(void* handle, int entry) {
    const BYTE* base = imageBase(handle);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // e_lfanew is the offset from the image base to the NT headers, whose optional header holds
    // the data directory table.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[entry];
}

}  // namespace

DriverModule::DriverModule(const std::filesystem::path& path) : path_(path) {
    handle_ = LoadLibraryW(path.wstring().c_str());
    if (handle_ == nullptr) {
        error_ = "LoadLibraryW failed with error " + std::to_string(GetLastError());
        return;
    }
    // The entry point is a C function, which GetProcAddress hands out as a generic one.
    factory_ = reinterpret_cast<Factory>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "HmdDriverFactory")));
    if (factory_ == nullptr) {
        error_ = "GetProcAddress failed with error " + std::to_string(GetLastError());
    }
}

bool DriverModule::unload() {
    if (handle_ == nullptr) {
        return true;
    }
    const bool unloaded = FreeLibrary(static_cast<HMODULE>(handle_)) != 0;
    if (!unloaded) {
        error_ = "FreeLibrary failed with error " + std::to_string(GetLastError());
    }
    // Cleared even when FreeLibrary fails, so neither a second unload nor the destructor tries
    // again.
    handle_ = nullptr;
    factory_ = nullptr;
    return unloaded;
}

// Every export has a name: a count of functions above the count of names would mean exports by
// ordinal only, which are listed as "#<ordinal>".
std::vector<std::string> DriverModule::exportedNames() const {
    std::vector<std::string> names;
    if (handle_ == nullptr) {
        return names;
    }
    const IMAGE_DATA_DIRECTORY& directory = imageDirectory(handle_, IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (directory.Size == 0) {
        return names;
    }
    const BYTE* base = imageBase(handle_);
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    // Each entry is an RVA from the image base to a NUL-terminated name; for a loaded module the
    // handle is that base.
    const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        names.emplace_back(reinterpret_cast<const char*>(base + nameOffsets[i]));
    }
    for (DWORD i = exports->NumberOfNames; i < exports->NumberOfFunctions; ++i) {
        std::string ordinal(1, '#');  // not "#" + …: GCC 12 warns falsely there (-Wrestrict)
        // With Base 1, three functions and two names, the one extra entry is "#3".
        ordinal += std::to_string(exports->Base + i);
        names.push_back(std::move(ordinal));
    }
    return names;
}

std::vector<std::string> DriverModule::importedLibraries() const {
    std::vector<std::string> libraries;
    if (handle_ == nullptr) {
        return libraries;
    }
    const IMAGE_DATA_DIRECTORY& directory = imageDirectory(handle_, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (directory.Size == 0) {
        return libraries;
    }
    const BYTE* base = imageBase(handle_);
    for (const auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        libraries.emplace_back(reinterpret_cast<const char*>(base + entry->Name));
    }
    return libraries;
}
#else
DriverModule::DriverModule(const std::filesystem::path& path) : path_(path) {
    // RTLD_NOW resolves every undefined symbol at load, so an unresolvable dependency fails here
    // rather than on first use. RTLD_LOCAL keeps the module's symbols out of the global scope.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        error_ = ::dlerror();
        return;
    }
    // A failed look-up leaves the module loaded: loaded() stays true while factory() is null.
    factory_ = reinterpret_cast<Factory>(::dlsym(handle_, "HmdDriverFactory"));
    if (factory_ == nullptr) {
        error_ = ::dlerror();
    }
}

bool DriverModule::unload() {
    if (handle_ == nullptr) {
        return true;
    }
    const bool unloaded = ::dlclose(handle_) == 0;
    if (!unloaded) {
        error_ = ::dlerror();
    }
    handle_ = nullptr;
    factory_ = nullptr;
    return unloaded;
}

std::vector<std::string> DriverModule::exportedNames() const {
    const std::string command = "nm -D --defined-only '" + path_.string() + "'";
    // A successfully opened pipe is closed by pclose whenever the function returns.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> names;
    if (!pipe) {
        return names;
    }
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        // nm prints address, type and name for each defined symbol; a line that does not split
        // into three fields is skipped.
        if (fields >> address >> type >> name) {
            names.push_back(name);
        }
    }
    return names;
}
#endif

}  // namespace korvel::testing
