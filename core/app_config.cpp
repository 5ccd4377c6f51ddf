/*
 * Converts the configuration record to and from JSON, and converts text between wide strings and
 * UTF-8. Reading goes through small readers, one per field type. Each looks a key up in an object
 * and changes the field only when the value has the expected JSON type and converts, so a partial
 * or malformed file keeps the earlier values. Writing emits every key and writes an empty device
 * id or action binding as null. configText serializes the whole record with strict UTF-8 checking
 * and turns the library's exception into an error string.
 */
#include "core/app_config.h"

#include <climits>
#include <cstddef>
#include <limits>
#include <utility>

#include "platform/win_stringapiset.h"

namespace korvel::core {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// A double beyond the float range must become an infinity, which the validators then refuse.
static_assert(std::numeric_limits<float>::is_iec559, "float conversions rely on IEEE 754");

// The platform's text conversions take lengths as int.
constexpr std::size_t kMaxConvertibleLength = INT_MAX;

// The value of key when j is an object that holds it (exact, case-sensitive match), else null.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// The low 32 bits of a JSON integer, two's complement, whatever its sign or size.
std::int32_t lowInt32(const json& integer) {
    // Unsigned JSON values above the int64 maximum cannot be read as int64, so the two kinds are
    // read separately and both are kept as raw 64-bit patterns; -1 gives all ones.
    const std::uint64_t bits = integer.is_number_unsigned()
                                   ? integer.get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(integer.get<std::int64_t>());
    // Only the low 32 bits remain: 4294967297 becomes 1, and 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// A JSON integer of seconds since 1970 as a clock time point. Seconds that the clock's 64-bit
// tick count cannot hold give nothing, so that such a value leaves the field as it was instead
// of overflowing.
std::optional<Clock::time_point> timePointFromSeconds(const json& integer) {
    using std::chrono::seconds;
    // The bounds are the clock's tick range expressed in whole seconds; a count outside them would
    // overflow when the seconds are converted to ticks.
    constexpr auto kMax = std::chrono::duration_cast<seconds>(Clock::duration::max()).count();
    constexpr auto kMin = std::chrono::duration_cast<seconds>(Clock::duration::min()).count();
    // An unsigned value above kMax would turn negative if read as int64, so it is refused before
    // that read.
    if (integer.is_number_unsigned()) {
        if (integer.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) {
            return std::nullopt;
        }
    }
    const auto count = integer.get<std::int64_t>();
    if (count < kMin || count > kMax) {
        return std::nullopt;
    }
    return Clock::time_point(seconds(count));
}

void readInt32(const json& j, const char* key, std::int32_t& field) {
    if (const json* value = member(j, key); value != nullptr && value->is_number_integer()) {
        // Any integer is accepted and wrapped to 32 bits; a floating value such as 10.5 leaves the
        // field unchanged.
        field = lowInt32(*value);
    }
}

void readFloat(const json& j, const char* key, float& field) {
    if (const json* value = member(j, key); value != nullptr && value->is_number()) {
        // Integers are accepted too, so 1 becomes 1.0f.
        field = jsonNumberToFloat(*value);
    }
}

void readBool(const json& j, const char* key, bool& field) {
    if (const json* value = member(j, key); value != nullptr && value->is_boolean()) {
        field = value->get<bool>();
    }
}

void readText(const json& j, const char* key, std::string& field) {
    if (const json* value = member(j, key); value != nullptr && value->is_string()) {
        field = value->get<std::string>();
    }
}

void readWideText(const json& j, const char* key, std::wstring& field) {
    if (const json* value = member(j, key); value != nullptr && value->is_string()) {
        std::wstring decoded;
        // Decodes into a temporary because utf8ToWide may leave partial output; text that is not
        // valid UTF-8 keeps the old value.
        if (utf8ToWide(value->get_ref<const std::string&>(), decoded)) {
            field = std::move(decoded);
        }
    }
}

void readTimestamp(const json& j, const char* key, std::optional<Clock::time_point>& field) {
    const json* value = member(j, key);
    if (value == nullptr) {
        return;
    }
    // An explicit null clears the timestamp, while a missing key or a value of another type, such
    // as a string, leaves it unchanged.
    if (value->is_null()) {
        field.reset();
    } else if (value->is_number_integer()) {
        if (const auto time = timePointFromSeconds(*value)) {
            field = *time;
        }
    }
}

template <typename Section>
void readSection(const json& j, const char* key, Section& section) {
    if (const json* value = member(j, key); value != nullptr && value->is_object()) {
        // A section that is not an object is skipped whole; inside an object, the section's reader
        // applies its own per-key rules.
        from_json(*value, section);
    }
}

}  // namespace

void to_json(json& j, const AudioSection& section) {
    j = json::object();
    j["deviceNamePattern"] = wideToUtf8(section.deviceNamePattern);
    // An empty id is written as null; reading it back leaves deviceId unchanged, because
    // readWideText accepts only strings.
    j["deviceId"] = section.deviceId.empty() ? json(nullptr) : json(wideToUtf8(section.deviceId));
    j["bufferSizeMs"] = section.bufferSizeMs;
}

void to_json(json& j, const DetectionSection& section) {
    j = json::object();
    // Widened to double, so the JSON holds the float's exact binary value; 0.7f is written as
    // about 0.699999988.
    j["sensitivity"] = static_cast<double>(section.sensitivity);
    j["minDurationMs"] = section.minDurationMs;
    j["cooldownMs"] = section.cooldownMs;
    j["fftSize"] = section.fftSize;
}

void to_json(json& j, const SteamVRSection& section) {
    j = json::object();
    j["dashboardClickEnabled"] = section.dashboardClickEnabled;
    // As with deviceId, a null written here is ignored on reading, since readText accepts only
    // strings.
    j["customActionBinding"] =
        section.customActionBinding.empty() ? json(nullptr) : json(section.customActionBinding);
}

void to_json(json& j, const TrainingSection& section) {
    j = json::object();
    j["dataFile"] = section.dataFile;
    if (section.lastTrainedTimestamp) {
        // duration_cast truncates toward zero: 1.5 s before 1970 is written as -1.
        j["lastTrainedTimestamp"] = std::chrono::duration_cast<std::chrono::seconds>(
                                        section.lastTrainedTimestamp->time_since_epoch())
                                        .count();
    } else {
        j["lastTrainedTimestamp"] = nullptr;
    }
}

void to_json(json& j, const AppConfig& config) {
    j = json::object();
    j["version"] = config.version;
    j["audio"] = config.audio;
    j["detection"] = config.detection;
    j["steamvr"] = config.steamvr;
    j["training"] = config.training;
    j["shownTrayNotification"] = config.shownTrayNotification;
}

void from_json(const json& j, AudioSection& section) {
    readWideText(j, "deviceNamePattern", section.deviceNamePattern);
    readWideText(j, "deviceId", section.deviceId);
    readInt32(j, "bufferSizeMs", section.bufferSizeMs);
}

void from_json(const json& j, DetectionSection& section) {
    readFloat(j, "sensitivity", section.sensitivity);
    readInt32(j, "minDurationMs", section.minDurationMs);
    readInt32(j, "cooldownMs", section.cooldownMs);
    readInt32(j, "fftSize", section.fftSize);
}

void from_json(const json& j, SteamVRSection& section) {
    readBool(j, "dashboardClickEnabled", section.dashboardClickEnabled);
    readText(j, "customActionBinding", section.customActionBinding);
}

void from_json(const json& j, TrainingSection& section) {
    readText(j, "dataFile", section.dataFile);
    readTimestamp(j, "lastTrainedTimestamp", section.lastTrainedTimestamp);
}

void from_json(const json& j, AppConfig& config) {
    readInt32(j, "version", config.version);
    readSection(j, "audio", config.audio);
    readSection(j, "detection", config.detection);
    readSection(j, "steamvr", config.steamvr);
    readSection(j, "training", config.training);
    readBool(j, "shownTrayNotification", config.shownTrayNotification);
}

std::optional<std::string> configText(const AppConfig& config, std::string& error) {
    try {
        // json(config) goes through the to_json overloads above; the strict handler makes dump
        // throw on a narrow string that is not valid UTF-8, instead of replacing or skipping
        // bytes.
        return json(config).dump(4, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

float jsonNumberToFloat(const json& number) {
    // Each kind converts straight to float: going through double first could round twice.
    if (number.is_number_unsigned()) {
        return static_cast<float>(number.get<std::uint64_t>());
    }
    if (number.is_number_integer()) {
        return static_cast<float>(number.get<std::int64_t>());
    }
    // A floating JSON value is stored as a double, so this conversion rounds only once.
    return static_cast<float>(number.get<double>());
}

std::string wideToUtf8(const std::wstring& text) {
    // Empty input returns at once, because the size query reports failure for a zero length; a
    // length above INT_MAX cannot be passed as int.
    if (text.empty() || text.size() > kMaxConvertibleLength) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    // The first call, with no buffer, returns the byte count needed; the second call fills a
    // buffer of exactly that size. The explicit length means no terminator is counted or written.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    // A short write gives an empty string rather than a truncated one.
    return written == size ? out : std::string();
}

bool utf8ToWide(const std::string& text, std::wstring& out) {
    out.clear();
    if (text.empty()) {
        return true;
    }
    if (text.size() > kMaxConvertibleLength) {
        return false;
    }
    const int length = static_cast<int>(text.size());
    // MB_ERR_INVALID_CHARS makes an invalid sequence fail the call with 0 instead of becoming
    // U+FFFD, and this gives the strict decoding.
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    // out already has its final size, so a mismatch returns false with out holding whatever was
    // written.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(),
                               size) == size;
}

}  // namespace korvel::core
