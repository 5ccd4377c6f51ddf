#include "driver/config/config_storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/path_text.h"
#include "driver/util/replacement_file.h"
#include "platform/win_base.h"
#include "platform/win_crt.h"
#include "platform/win_fileapi.h"
#include "platform/win_shlobj.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;
using common::logError;
using common::logInfo;
using common::logWarn;
using common::pathText;
using nlohmann::json;

constexpr int kOpenAttempts = 3;
constexpr auto kRetryDelay = std::chrono::milliseconds(50);
constexpr std::size_t kKeptBackups = 5;
constexpr const char* kBackupPrefix = "config.json.corrupted.";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The wide form that the platform calls take. A POSIX name that is not UTF-8 has none; such a
// path then counts as one that cannot be opened instead of throwing out of a load or a save.
std::optional<std::wstring> widePath(const fs::path& path) {
    try {
        return path.wstring();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// _wfsopen denying nothing to other processes; null, with the platform's last error, on failure.
FileHandle openShared(const fs::path& path, const wchar_t* mode) {
    const auto wide = widePath(path);
    if (!wide) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return FileHandle(_wfsopen(wide->c_str(), mode, _SH_DENYNO));
}

fs::path resolveConfigDirectory() {
    wchar_t folder[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        return fs::path(folder) / "Korvel";
    }
    // Without a current directory the folder stays relative instead of throwing out of start-up.
    std::error_code ec;
    return fs::current_path(ec) / ".korvel";
}

// Opens the file for reading, retrying while another process holds it locked; null (after the
// message that says why) when there is nothing to read.
FileHandle openForLoading(const fs::path& path) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        FileHandle file = openShared(path, L"rb");
        if (file) {
            return file;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION) {
            logInfo("No config file at ", pathText(path), "; using defaults (errno=", error, ")");
            return nullptr;
        }
        logWarn("config.json sharing violation (attempt ", attempt + 1, "/", kOpenAttempts,
                "); retrying in 50 ms");
        std::this_thread::sleep_for(kRetryDelay);
    }
    logWarn("config.json read failed after 3 SHARING_VIOLATION attempts; loading defaults");
    return nullptr;
}

// The file's bytes as they are, or nothing (after its message). The file is closed on return, so
// that a corrupt one can be moved aside.
std::optional<std::string> readConfigFile(const fs::path& path) {
    const FileHandle file = openForLoading(path);
    if (!file) {
        return std::nullopt;
    }
    std::string content;
    char buffer[16 * 1024];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        content.append(buffer, count);
    }
    // A read error says nothing about the contents: the file is kept, not treated as corrupt.
    if (std::ferror(file.get()) != 0) {
        logWarn("Could not read config file: ", pathText(path), "; using defaults");
        return std::nullopt;
    }
    return content;
}

// Keeps the five greatest backup names in the folder; everything else in it is left alone.
void pruneBackups(const fs::path& folder) {
    const auto prefix = fs::path(kBackupPrefix).native();
    std::vector<fs::path> backups;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(prefix)) {
            backups.push_back(it->path());
        }
    }
    std::sort(backups.begin(), backups.end(), std::greater<>());
    for (std::size_t i = kKeptBackups; i < backups.size(); ++i) {
        fs::remove(backups[i], ec);
    }
}

void backupCorruptConfig(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return;
    }
    const fs::path backup =
        path.parent_path() /
        (kBackupPrefix + detail::backupTimestamp(std::chrono::system_clock::now()));
    fs::rename(path, backup, ec);
    if (ec) {
        logError("Could not rename corrupt config to ", pathText(backup), ": ", ec.message());
        return;
    }
    logWarn("Backed up corrupt config to: ", pathText(backup));
    pruneBackups(path.parent_path());
}

bool writeConfigAtomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        logError("Could not create config directory: ", ec.message());
        return false;
    }
    ReplacementFile temp(path, ".tmp");
    // The temporary name has a wide form exactly when the target has one.
    FileHandle file = openShared(temp.path(), L"wb");
    if (!file) {
        // Nothing was created: whatever holds the temporary name is left alone.
        temp.release();
        logError("Could not open temp config file: ", pathText(temp.path()));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
                         std::fflush(file.get()) == 0;
    // A close can report a deferred write error too; only a complete file may take the target's
    // place.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        return false;
    }
    const bool targetExists = fs::exists(path, ec);
    const DWORD error =
        targetExists ? temp.replaceTarget(REPLACEFILE_IGNORE_MERGE_ERRORS)
                     : temp.moveOntoTarget(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (error != ERROR_SUCCESS) {
        logError(targetExists ? "ReplaceFileW failed (GetLastError="
                              : "MoveFileExW failed on first save (GetLastError=",
                 error, ")");
        return false;
    }
    return true;
}

// Two saves of one target share its temporary file, and their callers (concurrent PUT /settings
// requests) hold no lock, so saves are serialised per target here. Keys are normalised absolute
// paths, so two spellings of one file share a mutex. Entries are never removed, so a returned
// mutex stays valid after the registry's lock is released; a process saves to a handful of
// targets at most. The registry is never destroyed, so a late save cannot find it gone.
std::mutex& saveMutexFor(const fs::path& target) {
    struct Registry {
        std::mutex mutex;
        std::map<fs::path, std::mutex> targets;
    };
    static Registry& registry = *new Registry;
    std::error_code ec;
    fs::path key = fs::absolute(target, ec);
    if (ec) {
        key = target;
    }
    const std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.targets[key.lexically_normal()];
}

}  // namespace

fs::path configDirectory() {
    return resolveConfigDirectory();
}

fs::path configFilePath() {
    return configDirectory() / "config.json";
}

std::optional<json> parseConfigObject(const std::string& content) {
    json value = json::parse(content, nullptr, false, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

bool loadConfigJson(const fs::path& path, core::AppConfig& cfg) {
    return detail::loadConfigJsonUsing(
        path, cfg, [](const json& object, core::AppConfig& target) { object.get_to(target); });
}

bool saveConfigJson(const fs::path& path, const core::AppConfig& cfg) {
    std::string error;
    const auto text = core::configText(cfg, error);
    if (!text) {
        logError("Config serialisation failed: ", error);
        return false;
    }
    const std::lock_guard<std::mutex> lock(saveMutexFor(path));
    return writeConfigAtomically(path, *text);
}

namespace detail {

std::string backupTimestamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_s(&local, &seconds);
    char text[16];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return std::string(text, length);
}

bool loadConfigJsonUsing(const fs::path& path, core::AppConfig& cfg,
                         const ConfigConverter& convert) {
    if (path.empty()) {
        return false;
    }
    const auto content = readConfigFile(path);
    if (!content) {
        return true;
    }
    const auto object = parseConfigObject(*content);
    if (!object) {
        logWarn("Config file corrupted; backing up and using defaults: ", pathText(path));
        backupCorruptConfig(path);
        return true;
    }
    const core::AppConfig onEntry = cfg;
    try {
        convert(*object, cfg);
    } catch (const json::exception& e) {
        logWarn("Config from_json threw: ", e.what(), "; backing up + defaults");
        backupCorruptConfig(path);
        cfg = onEntry;
        return true;
    }
    logInfo("Driver loaded config from: ", pathText(path));
    return true;
}

}  // namespace detail
}  // namespace korvel::driver
