/*
 * Tests of the settings record's JSON reading and writing, and of the UTF-8 and wide-text
 * conversions beneath them. Reading is checked by loading documents into a record whose every
 * field differs from the defaults. The result is compared with that same record after the one
 * change each key should make, so a key that is ignored or misread shows up. Writing is checked on
 * the JSON values produced, on the exact text configText gives for the defaults, and by a round
 * trip through that text. The conversion tests pin which byte sequences utf8ToWide refuses and
 * which wide elements wideToUtf8 replaces with U+FFFD.
 */
#include "core/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::core {

// Failures show the record as its JSON text.
void PrintTo(const AppConfig& config, std::ostream* os) {
    *os << nlohmann::json(config).dump();
}

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A record whose every field differs from the defaults, so that a change to any is visible.
AppConfig changedRecord() {
    // Non-ASCII text outside the BMP, a quote inside the narrow file name and a timestamp in whole
    // seconds (the unit the document stores) put escaping and text conversion to work.
    AppConfig cfg;
    cfg.version = 7;
    cfg.audio.deviceNamePattern = L"Headset \u00e4 \U0001F3A4";
    cfg.audio.deviceId = L"{0.0.1.00000000}.{guid}";
    cfg.audio.bufferSizeMs = 25;
    cfg.detection.sensitivity = 0.1f;
    cfg.detection.minDurationMs = 150;
    cfg.detection.cooldownMs = 1200;
    cfg.detection.fftSize = 4096;
    cfg.steamvr.dashboardClickEnabled = false;
    cfg.steamvr.customActionBinding = "/actions/main/in/click";
    cfg.training.dataFile = "profile \"one\".bin";
    cfg.training.lastTrainedTimestamp = Clock::time_point(seconds(1700000000));
    cfg.shownTrayNotification = true;
    return cfg;
}

// One reading case: the document is applied to changedRecord(), and the result must equal
// changedRecord() after change has been applied to it.
struct KeyCase {
    const char* name;
    const char* document;                    // read into changedRecord()
    std::function<void(AppConfig&)> change;  // what the read should change; null: nothing
};

// A root that is not an object, a key of the wrong case or JSON type, and a null where a value is
// required all change nothing. Integer fields refuse floating numbers even when whole (2.0), and
// the boolean refuses 0 and 1. An integer wider than its field keeps its low 32 bits: 4294967298
// (2^32 + 2) reads as 2 and 2147483648 as INT32_MIN. A sensitivity of 1e300 becomes float
// infinity.
TEST(AppConfigFromJson, FollowsTheKeyTable) {
    // Timestamps are seconds since 1970. A null one clears the field, while a null deviceId or
    // customActionBinding leaves that field alone. A negative timestamp is read, a floating one is
    // refused, and both 9223372036854775807 seconds (beyond what the system clock's time_point
    // holds in its own finer units) and a value beyond int64 leave the field as it was.
    const std::vector<KeyCase> cases = {
        {"empty object", R"({})", nullptr},
        {"array at the root", R"([1, 2])", nullptr},
        {"string at the root", R"("version")", nullptr},
        {"null at the root", R"(null)", nullptr},
        {"integer version", R"({"version": 2})", [](AppConfig& c) { c.version = 2; }},
        {"negative version", R"({"version": -1})", [](AppConfig& c) { c.version = -1; }},
        {"version as string", R"({"version": "1"})", nullptr},
        {"version as floating 2.0", R"({"version": 2.0})", nullptr},
        {"version null", R"({"version": null})", nullptr},
        {"version beyond 32 bits", R"({"version": 4294967298})",
         [](AppConfig& c) { c.version = 2; }},
        {"wrongly cased key", R"({"Version": 1, "AUDIO": {"bufferSizeMs": 50}})", nullptr},
        {"unknown keys at both levels", R"({"extra": 1, "audio": {"extra": 2}})", nullptr},
        {"wrongly cased key in a section", R"({"audio": {"BufferSizeMs": 50}})", nullptr},
        {"audio null", R"({"audio": null})", nullptr},
        {"audio array", R"({"audio": [{"bufferSizeMs": 50}]})", nullptr},
        {"audio with one key", R"({"audio": {"bufferSizeMs": 50}})",
         [](AppConfig& c) { c.audio.bufferSizeMs = 50; }},
        {"bufferSizeMs -1", R"({"audio": {"bufferSizeMs": -1}})",
         [](AppConfig& c) { c.audio.bufferSizeMs = -1; }},
        {"bufferSizeMs as floating", R"({"audio": {"bufferSizeMs": 10.0}})", nullptr},
        {"deviceNamePattern non-ASCII",
         "{\"audio\": {\"deviceNamePattern\": \"Mic \xc3\xa4 \xf0\x9f\x8e\xa4\"}}",
         [](AppConfig& c) { c.audio.deviceNamePattern = L"Mic \u00e4 \U0001F3A4"; }},
        {"deviceNamePattern empty", R"({"audio": {"deviceNamePattern": ""}})",
         [](AppConfig& c) { c.audio.deviceNamePattern.clear(); }},
        {"deviceNamePattern as number", R"({"audio": {"deviceNamePattern": 5}})", nullptr},
        {"deviceId null", R"({"audio": {"deviceId": null}})", nullptr},
        {"deviceId empty", R"({"audio": {"deviceId": ""}})",
         [](AppConfig& c) { c.audio.deviceId.clear(); }},
        {"deviceId text", R"({"audio": {"deviceId": "mic-1"}})",
         [](AppConfig& c) { c.audio.deviceId = L"mic-1"; }},
        {"sensitivity integer 1", R"({"detection": {"sensitivity": 1}})",
         [](AppConfig& c) { c.detection.sensitivity = 1.0f; }},
        {"sensitivity floating", R"({"detection": {"sensitivity": 0.7}})",
         [](AppConfig& c) { c.detection.sensitivity = 0.7f; }},
        {"sensitivity beyond float", R"({"detection": {"sensitivity": 1e300}})",
         [](AppConfig& c) { c.detection.sensitivity = std::numeric_limits<float>::infinity(); }},
        {"sensitivity as string", R"({"detection": {"sensitivity": "0.5"}})", nullptr},
        {"sensitivity as boolean", R"({"detection": {"sensitivity": true}})", nullptr},
        {"fftSize 2^32 + 2048", R"({"detection": {"fftSize": 4294969344}})",
         [](AppConfig& c) { c.detection.fftSize = 2048; }},
        {"fftSize 2^31 wraps", R"({"detection": {"fftSize": 2147483648}})",
         [](AppConfig& c) { c.detection.fftSize = INT32_MIN; }},
        {"durations", R"({"detection": {"minDurationMs": 120, "cooldownMs": -5}})",
         [](AppConfig& c) {
             c.detection.minDurationMs = 120;
             c.detection.cooldownMs = -5;
         }},
        {"dashboardClickEnabled 0", R"({"steamvr": {"dashboardClickEnabled": 0}})", nullptr},
        {"dashboardClickEnabled true", R"({"steamvr": {"dashboardClickEnabled": true}})",
         [](AppConfig& c) { c.steamvr.dashboardClickEnabled = true; }},
        {"customActionBinding null", R"({"steamvr": {"customActionBinding": null}})", nullptr},
        {"customActionBinding empty", R"({"steamvr": {"customActionBinding": ""}})",
         [](AppConfig& c) { c.steamvr.customActionBinding.clear(); }},
        {"dataFile empty", R"({"training": {"dataFile": ""}})",
         [](AppConfig& c) { c.training.dataFile.clear(); }},
        {"dataFile as array", R"({"training": {"dataFile": ["a"]}})", nullptr},
        {"timestamp null", R"({"training": {"lastTrainedTimestamp": null}})",
         [](AppConfig& c) { c.training.lastTrainedTimestamp.reset(); }},
        {"timestamp floating", R"({"training": {"lastTrainedTimestamp": 1.5}})", nullptr},
        {"timestamp before 1970", R"({"training": {"lastTrainedTimestamp": -2}})",
         [](AppConfig& c) { c.training.lastTrainedTimestamp = Clock::time_point(seconds(-2)); }},
        {"timestamp beyond the clock",
         R"({"training": {"lastTrainedTimestamp": 9223372036854775807}})", nullptr},
        {"timestamp beyond int64",
         R"({"training": {"lastTrainedTimestamp": 18446744073709551615}})", nullptr},
        {"shownTrayNotification false", R"({"shownTrayNotification": false})",
         [](AppConfig& c) { c.shownTrayNotification = false; }},
        {"shownTrayNotification 1", R"({"shownTrayNotification": 1})", nullptr},
    };
    // Each case starts from a fresh changed record, so no case sees another's effects; a null
    // change means every field must stay as it was.
    for (const auto& test : cases) {
        AppConfig cfg = changedRecord();
        // get_to reads into the existing record, which is what lets the untouched fields stay
        // visible.
        json::parse(test.document).get_to(cfg);
        AppConfig expected = changedRecord();
        if (test.change) {
            test.change(expected);
        }
        EXPECT_EQ(cfg, expected) << test.name;
    }
}

// The document is built as a json value rather than parsed from text, so its strings can hold
// invalid UTF-8. Wide fields keep their old values when their bytes are refused (a lone 0xFF, an
// encoded surrogate), while the narrow dataFile takes even a cut-off sequence.
TEST(AppConfigFromJson, KeepsFieldsOnInvalidUtf8InAConstructedValue) {
    AppConfig cfg = changedRecord();
    json document = {{"audio", {{"deviceNamePattern", "\xff"}, {"deviceId", "\xed\xa0\x80"}}},
                     {"training", {{"dataFile", "\xc3"}}}};
    document.get_to(cfg);
    AppConfig expected = changedRecord();
    expected.training.dataFile = "\xc3";  // narrow texts are taken byte for byte
    EXPECT_EQ(cfg, expected);
}

TEST(AppConfigToJson, WritesNullsTimesAndReplacementCharacters) {
    // A default record, so deviceId and customActionBinding are empty.
    AppConfig cfg;
    // A lone surrogate, and a second element that is no character: off Windows a value beyond
    // U+10FFFF, on Windows (UTF-16) a low surrogate that follows no high one.
#if defined(_WIN32)
    const auto notACharacter = static_cast<wchar_t>(0xDC00);
#else
    const auto notACharacter = static_cast<wchar_t>(0x110000);
#endif
    // Each bad element becomes U+FFFD (bytes EF BF BD), the embedded NUL is written as a NUL, and
    // the letters around them survive.
    cfg.audio.deviceNamePattern =
        std::wstring(L"a") + wchar_t(0xD800) + L"z" + notACharacter + L'\0' + L"b";
    cfg.training.lastTrainedTimestamp = Clock::time_point(-milliseconds(1500));
    const json written = cfg;
    EXPECT_EQ(written["audio"]["deviceNamePattern"],
              "a\xef\xbf\xbdz\xef\xbf\xbd" + std::string(1, '\0') + "b");
    // Empty deviceId and customActionBinding are written as null, while an empty deviceNamePattern
    // stays an empty string, as the second record shows.
    EXPECT_TRUE(written["audio"]["deviceId"].is_null());
    EXPECT_TRUE(written["steamvr"]["customActionBinding"].is_null());
    // -1500 ms is written as -1 s, truncated toward zero; +1500 ms below becomes 1.
    EXPECT_EQ(written["training"]["lastTrainedTimestamp"], -1);
    // The float sensitivity stays a JSON floating number even though it could be mistaken for a
    // whole value.
    EXPECT_TRUE(written["detection"]["sensitivity"].is_number_float());

    cfg.audio.deviceNamePattern.clear();
    cfg.audio.deviceId = L"id";
    cfg.steamvr.customActionBinding = "binding";
    cfg.training.lastTrainedTimestamp = Clock::time_point(milliseconds(1500));
    const json second = cfg;
    EXPECT_EQ(second["audio"]["deviceNamePattern"], "");
    EXPECT_EQ(second["audio"]["deviceId"], "id");
    EXPECT_EQ(second["steamvr"]["customActionBinding"], "binding");
    EXPECT_EQ(second["training"]["lastTrainedTimestamp"], 1);
}

TEST(AppConfigJson, RoundTripKeepsEveryFieldButTheSecondFraction) {
    AppConfig written = changedRecord();
    written.detection.sensitivity = 0.3f;
    // 999 ms past a whole second: the document keeps only whole seconds, so the read record has
    // the fraction dropped. Sensitivity 0.3f checks that a float survives its trip through double
    // text.
    written.training.lastTrainedTimestamp =
        Clock::time_point(seconds(1700000000) + milliseconds(999));
    std::string error;
    const auto text = configText(written, error);
    ASSERT_TRUE(text.has_value()) << error;

    AppConfig read;
    json::parse(*text).get_to(read);
    AppConfig expected = written;
    expected.training.lastTrainedTimestamp = Clock::time_point(seconds(1700000000));
    EXPECT_EQ(read, expected);
}

// Pins the exact bytes: keys sorted, four-space indentation, no trailing newline, and sensitivity
// 0.7f written as its double value 0.699999988079071.
TEST(AppConfigText, DefaultRecordIsTheDocumentedDocument) {
    const std::string expected = R"({
    "audio": {
        "bufferSizeMs": 10,
        "deviceId": null,
        "deviceNamePattern": "Razevi"
    },
    "detection": {
        "cooldownMs": 300,
        "fftSize": 2048,
        "minDurationMs": 300,
        "sensitivity": 0.699999988079071
    },
    "shownTrayNotification": false,
    "steamvr": {
        "customActionBinding": null,
        "dashboardClickEnabled": true
    },
    "training": {
        "dataFile": "training_data.bin",
        "lastTrainedTimestamp": null
    },
    "version": 1
})";
    std::string error;
    const auto text = configText(AppConfig{}, error);
    ASSERT_TRUE(text.has_value()) << error;
    EXPECT_EQ(*text, expected);
    // 521 bytes over 23 lines; the figures make a whitespace difference readable as numbers when
    // the comparison fails.
    EXPECT_EQ(text->size(), 521u);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 22);
}

TEST(AppConfigText, WritesNonAsciiRawAndRefusesInvalidUtf8) {
    AppConfig cfg;
    cfg.audio.deviceNamePattern = L"Mikrofon \u00e4";
    std::string error;
    const auto text = configText(cfg, error);
    ASSERT_TRUE(text.has_value()) << error;
    EXPECT_NE(text->find("\"Mikrofon \xc3\xa4\""), std::string::npos);

    // Invalid UTF-8 in a narrow field makes the dump fail with nlohmann's type_error.316;
    // configText reports it by returning no text and filling error.
    cfg.steamvr.customActionBinding = "bad \xff";
    EXPECT_FALSE(configText(cfg, error).has_value());
    EXPECT_NE(error.find("type_error.316"), std::string::npos) << error;
}

// A sequence that is overlong, encodes a surrogate, lies above U+10FFFF, is cut off or begins with
// a continuation byte is refused as a whole; the empty string and embedded NULs are accepted.
TEST(Utf8ToWide, IsStrict) {
    struct Case {
        std::string text;
        bool ok;
        std::wstring wide;
    };
    const std::vector<Case> cases = {
        {"", true, L""},
        {"plain", true, L"plain"},
        {std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
        {"\xe2\x82\xac", true, L"\u20ac"},
        {"\xf4\x8f\xbf\xbf", true, L"\U0010FFFF"},  // a surrogate pair on Windows
        {"\xc0\xaf", false, L""},                   // overlong '/'
        {"\xe0\x80\xaf", false, L""},               // overlong, three bytes
        {"\xed\xa0\x80", false, L""},               // encoded surrogate
        {"\xf4\x90\x80\x80", false, L""},           // above U+10FFFF
        {"ok\xe2\x82", false, L""},                 // cut off
        {"\x80", false, L""},                       // lone continuation byte
    };
    for (const auto& test : cases) {
        // out starts non-empty, so a success must replace its contents rather than append to them;
        // after a failure its contents are not checked.
        std::wstring out = L"stale";
        EXPECT_EQ(utf8ToWide(test.text, out), test.ok) << testing::PrintToString(test.text);
        if (test.ok) {
            EXPECT_EQ(out, test.wide) << testing::PrintToString(test.text);
        }
    }
}

// Each element that is no Unicode scalar value becomes EF BF BD, the UTF-8 of U+FFFD, and
// conversion goes on after it.
TEST(WideToUtf8, ReplacesWhatIsNotAScalarValue) {
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(wideToUtf8(L"\u20ac\U0001F3A4"), "\xe2\x82\xac\xf0\x9f\x8e\xa4");
    EXPECT_EQ(wideToUtf8(std::wstring(1, wchar_t(0xDC00))), "\xef\xbf\xbd");
#if defined(_WIN32)
    // UTF-16: a high surrogate without its low half.
    EXPECT_EQ(wideToUtf8(std::wstring(1, wchar_t(0xD83C)) + L"x"), "\xef\xbf\xbdx");
#else
    // 0x7FFFFFFF fits a 32-bit wchar_t but is no character.
    EXPECT_EQ(wideToUtf8(std::wstring(1, wchar_t(0x7FFFFFFF))), "\xef\xbf\xbd");
#endif
    EXPECT_EQ(wideToUtf8(std::wstring(L"x\0y", 3)), std::string("x\0y", 3));
}

}  // namespace
}  // namespace korvel::core
