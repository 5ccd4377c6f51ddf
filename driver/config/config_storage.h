// Where config.json lives, how it is loaded at driver start and how a new one is saved.
// Loading never fails the driver: a missing, locked or corrupt file leaves the caller's record
// as it was, and a corrupt file is moved aside. Saving replaces the file in one step.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_config.h"

namespace korvel::driver {

// The data folder: "Korvel" in the roaming application-data folder, or ".korvel" in the
// current directory when that folder cannot be determined. Nothing is created here.
std::filesystem::path configDirectory();
// configDirectory() joined with "config.json".
std::filesystem::path configFilePath();

// Fills cfg from the file; false only for an empty path. On every other road the result is true
// and cfg keeps what the caller passed unless the file held a JSON object.
bool loadConfigJson(const std::filesystem::path& path, core::AppConfig& cfg);

// Writes cfg's text form through "<name>.tmp" beside the target, which then takes the target's
// place; true when the new file is in place. Saves of one path within the process never overlap.
bool saveConfigJson(const std::filesystem::path& path, const core::AppConfig& cfg);

// The JSON object that a config file's bytes hold: one value, no comments, nothing after it.
// Empty for a syntax error or a value that is not an object.
std::optional<nlohmann::json> parseConfigObject(const std::string& content);

// Internals, exposed for the tests.
namespace detail {

// The local time at `at` as "%Y%m%d-%H%M%S", 15 characters: the suffix of a corrupt file's
// backup.
std::string backupTimestamp(std::chrono::system_clock::time_point at);

using ConfigConverter = std::function<void(const nlohmann::json& object, core::AppConfig& cfg)>;

// loadConfigJson with the conversion of the parsed object into cfg given by the caller.
bool loadConfigJsonUsing(const std::filesystem::path& path, core::AppConfig& cfg,
                         const ConfigConverter& convert);

}  // namespace detail
}  // namespace korvel::driver
