#include "driver/runtime/training_io.h"

#include <mutex>
#include <system_error>

#include "common/logger.h"
#include "common/path_text.h"
#include "driver/config/config_storage.h"
#include "driver/util/replacement_file.h"
#include "platform/win_base.h"
#include "platform/win_fileapi.h"

namespace korvel::driver {
namespace {

namespace fs = std::filesystem;
using common::logError;
using common::logInfo;
using common::pathText;

constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// ReplaceFileW over an existing file, with a plain move as the fallback; a move for a new one.
bool putInPlace(ReplacementFile& tmp) {
    std::error_code ec;
    if (!fs::exists(tmp.target(), ec)) {
        const DWORD err = tmp.moveOntoTarget(kMoveFlags);
        if (err != ERROR_SUCCESS) {
            logError("training_io: MoveFileExW (fresh) failed (GetLastError=", err, ")");
            return false;
        }
        return true;
    }
    const DWORD err =
        tmp.replaceTarget(REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS);
    if (err == ERROR_SUCCESS) {
        return true;
    }
    logError("training_io: ReplaceFileW failed (GetLastError=", err, ")");
    const DWORD err2 = tmp.moveOntoTarget(kMoveFlags);
    if (err2 != ERROR_SUCCESS) {
        logError("training_io: MoveFileExW fallback also failed (GetLastError=", err2, ")");
        return false;
    }
    return true;
}

}  // namespace

fs::path trainingDataDirectory() {
    return configDirectory();
}

fs::path defaultTrainingFilePath() {
    return trainingDataDirectory() / "training_data.bin";
}

bool saveTrainingFile(const fs::path& path, detection::INoiseDetector& detector) {
    return writeTrainingFileAtomically(path, detector);
}

bool writeTrainingFileAtomically(const fs::path& path, detection::INoiseDetector& detector) {
    // Taken before the detector's own lock (inside saveTrainingData) and before the logging
    // locks, and never the other way round.
    static std::mutex saveMutex;
    const std::lock_guard<std::mutex> lock(saveMutex);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        logError("training_io: could not create training data directory: ", ec.message());
        return false;
    }
    ReplacementFile tmp(path, ".tmp");
    if (!detector.saveTrainingData(tmp.path())) {
        logError("training_io: detector.saveTrainingData(tmp) failed for ", pathText(tmp.path()));
        return false;
    }
    if (!putInPlace(tmp)) {
        return false;
    }
    // The text names the default file whatever the target is called.
    logInfo("training_io: wrote training_data.bin to ", pathText(path));
    return true;
}

}  // namespace korvel::driver
