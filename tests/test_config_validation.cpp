/*
 * Table-driven tests pin the behaviour of the configuration and JSON-body validators, and of two
 * helpers they use for power-of-two checks and number text. Each case builds an input by changing
 * a default AppConfig or parsing a literal body, runs one validator, and compares the result as
 * "field: reason" text. A validator returns an empty optional on success and only the first rule
 * that fails, so several cases break more than one field to pin the order of the checks. Body
 * validators also write the values they accept into an out-parameter, which separate cases read
 * back.
 */
#include "driver/config/config_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvel::driver {
namespace {

using core::AppConfig;
using nlohmann::json;

// Used both as a config value and as a formatFloat6 input, so the "inf" text is checked on both
// paths.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The error as "field: reason", or "" when there is none, for readable comparisons.
std::string describe(const std::optional<ValidationError>& error) {
    // An empty string stands for success, so an expected "" in a table means the input must pass.
    return error ? error->field + ": " + error->reason : std::string();
}

// Only the first failure is reported, so each case breaks one field unless it tests which rule
// runs first.
TEST(ValidateSettings, ReportsTheFirstFailedRuleInOrder) {
    // The name is printed when a case fails; change edits a default-constructed config in place.
    struct Case {
        const char* name;
        std::function<void(AppConfig&)> change;
        std::string expected;
    };
    // Range bounds are inclusive at both ends (buffer 5 and 100 pass, 4 and 101 fail). fftSize
    // 1000 lies inside [512, 8192] yet fails as not a power of two, while 16384 is a power of two
    // and fails on range. NaN fails the sensitivity range check and prints as "nan".
    const std::vector<Case> cases = {
        {"defaults", [](AppConfig&) {}, ""},
        {"version 2", [](AppConfig& c) { c.version = 2; }, "version: must equal 1; got 2"},
        {"version -1", [](AppConfig& c) { c.version = -1; }, "version: must equal 1; got -1"},
        {"version before everything else",
         [](AppConfig& c) {
             // Version, pattern and data file are all broken here, but only the version error
             // comes back, so version is checked before the other two.
             c.version = 0;
             c.audio.deviceNamePattern.clear();
             c.training.dataFile.clear();
         },
         "version: must equal 1; got 0"},
        {"empty pattern", [](AppConfig& c) { c.audio.deviceNamePattern.clear(); },
         "audio.deviceNamePattern: must not be empty"},
        {"buffer 4", [](AppConfig& c) { c.audio.bufferSizeMs = 4; },
         "audio.bufferSizeMs: must be in [5, 100]; got 4"},
        {"buffer 5", [](AppConfig& c) { c.audio.bufferSizeMs = 5; }, ""},
        {"buffer 100", [](AppConfig& c) { c.audio.bufferSizeMs = 100; }, ""},
        {"buffer 101", [](AppConfig& c) { c.audio.bufferSizeMs = 101; },
         "audio.bufferSizeMs: must be in [5, 100]; got 101"},
        {"buffer before fftSize",
         [](AppConfig& c) {
             // Both fields are invalid and the buffer error wins, so bufferSizeMs is checked
             // before fftSize.
             c.audio.bufferSizeMs = 3;
             c.detection.fftSize = 1000;
         },
         "audio.bufferSizeMs: must be in [5, 100]; got 3"},
        {"sensitivity 0", [](AppConfig& c) { c.detection.sensitivity = 0.0f; }, ""},
        {"sensitivity 1", [](AppConfig& c) { c.detection.sensitivity = 1.0f; }, ""},
        {"sensitivity 1.5", [](AppConfig& c) { c.detection.sensitivity = 1.5f; },
         "detection.sensitivity: must be in [0.0, 1.0]; got 1.500000"},
        {"sensitivity -0.25", [](AppConfig& c) { c.detection.sensitivity = -0.25f; },
         "detection.sensitivity: must be in [0.0, 1.0]; got -0.250000"},
        {"sensitivity inf", [](AppConfig& c) { c.detection.sensitivity = kInfinity; },
         "detection.sensitivity: must be in [0.0, 1.0]; got inf"},
        {"sensitivity nan",
         [](AppConfig& c) { c.detection.sensitivity = std::numeric_limits<float>::quiet_NaN(); },
         "detection.sensitivity: must be in [0.0, 1.0]; got nan"},
        {"minDuration 99", [](AppConfig& c) { c.detection.minDurationMs = 99; },
         "detection.minDurationMs: must be in [100, 2000]; got 99"},
        {"minDuration 100", [](AppConfig& c) { c.detection.minDurationMs = 100; }, ""},
        {"minDuration 2000", [](AppConfig& c) { c.detection.minDurationMs = 2000; }, ""},
        {"minDuration 2001", [](AppConfig& c) { c.detection.minDurationMs = 2001; },
         "detection.minDurationMs: must be in [100, 2000]; got 2001"},
        {"cooldown 99", [](AppConfig& c) { c.detection.cooldownMs = 99; },
         "detection.cooldownMs: must be in [100, 2000]; got 99"},
        {"cooldown 100", [](AppConfig& c) { c.detection.cooldownMs = 100; }, ""},
        {"cooldown 2000", [](AppConfig& c) { c.detection.cooldownMs = 2000; }, ""},
        {"cooldown 2001", [](AppConfig& c) { c.detection.cooldownMs = 2001; },
         "detection.cooldownMs: must be in [100, 2000]; got 2001"},
        {"fftSize 512", [](AppConfig& c) { c.detection.fftSize = 512; }, ""},
        {"fftSize 8192", [](AppConfig& c) { c.detection.fftSize = 8192; }, ""},
        {"fftSize 1000", [](AppConfig& c) { c.detection.fftSize = 1000; },
         "detection.fftSize: must be a power of 2; got 1000"},
        {"fftSize 16384", [](AppConfig& c) { c.detection.fftSize = 16384; },
         "detection.fftSize: must be in [512, 8192]; got 16384"},
        {"fftSize 256", [](AppConfig& c) { c.detection.fftSize = 256; },
         "detection.fftSize: must be in [512, 8192]; got 256"},
        {"empty data file", [](AppConfig& c) { c.training.dataFile.clear(); },
         "training.dataFile: must not be empty"},
        {"fields without rules",
         [](AppConfig& c) {
             // None of these edits produce an error, which shows that validateSettings places no
             // rules on these fields.
             c.audio.deviceId.clear();
             c.steamvr.dashboardClickEnabled = false;
             // A single 0xFF byte is not valid UTF-8, yet the binding string is still accepted.
             c.steamvr.customActionBinding = std::string(1, '\xff');
             // The earliest representable time point is accepted as the last-trained time.
             c.training.lastTrainedTimestamp = std::chrono::system_clock::time_point::min();
             c.shownTrayNotification = true;
         },
         ""},
    };
    for (const auto& test : cases) {
        // A fresh default config per case keeps one case's change from leaking into the next.
        AppConfig cfg;
        test.change(cfg);
        EXPECT_EQ(describe(validateSettings(cfg)), test.expected) << test.name;
    }
}

// Holds the raw JSON text to parse and the expected description, with "" meaning accepted.
struct BodyCase {
    const char* body;
    std::string expected;
};

// The confirm type error is reported even when an unknown key is present, and the payload rule
// fires even when one is present. A sensitivity of -1e300 narrows to -inf and is reported before
// the bad threshold. With keys zeta, Zeta and alpha, "Zeta" is named because nlohmann::json's
// default object keeps keys in byte order, where 'Z' (0x5A) sorts before 'a' (0x61). A threshold
// of 1e39 exceeds the float maximum, becomes inf and is rejected under the non-negative message.
TEST(ValidateFinalizeBody, AppliesTypeRulesThenThePayloadRuleThenTheKeyScan) {
    const std::vector<BodyCase> cases = {
        {R"([])", "(structural): top-level must be a JSON object"},
        {R"("confirm")", "(structural): top-level must be a JSON object"},
        {R"(null)", "(structural): top-level must be a JSON object"},
        {R"({})", "confirm: missing required field"},
        {R"({"Confirm": true})", "confirm: missing required field"},
        {R"({"confirm": "yes", "extra": 1})", "confirm: must be boolean"},
        {R"({"confirm": 1})", "confirm: must be boolean"},
        {R"({"confirm": null})", "confirm: must be boolean"},
        {R"({"confirm": false})",
         "(payload): either confirm=true OR explicit sensitivity/threshold required"},
        {R"({"confirm": false, "extra": 1})",
         "(payload): either confirm=true OR explicit sensitivity/threshold required"},
        {R"({"confirm": true})", ""},
        {R"({"confirm": true, "extra": 1})", "extra: unknown field"},
        {R"({"confirm": true, "zeta": 1, "Zeta": 2, "alpha": 3})", "Zeta: unknown field"},
        {R"({"confirm": true, "sensitivity": null})", "sensitivity: must be a finite number"},
        {R"({"confirm": true, "sensitivity": "0.5"})", "sensitivity: must be a finite number"},
        {R"({"confirm": true, "sensitivity": 1.5})",
         "sensitivity: must be in [0.0, 1.0]; got 1.500000"},
        {R"({"confirm": true, "sensitivity": -0.25})",
         "sensitivity: must be in [0.0, 1.0]; got -0.250000"},
        {R"({"confirm": true, "sensitivity": 1e300})",
         "sensitivity: must be in [0.0, 1.0]; got inf"},
        {R"({"confirm": true, "sensitivity": -1e300, "threshold": -1})",
         "sensitivity: must be in [0.0, 1.0]; got -inf"},
        {R"({"confirm": true, "threshold": null})", "threshold: must be a finite number"},
        {R"({"confirm": true, "threshold": -0.5})",
         "threshold: must be non-negative; got -0.500000"},
        {R"({"confirm": true, "threshold": 1e39})", "threshold: must be non-negative; got inf"},
        {R"({"confirm": true, "threshold": 1000})", ""},
        {R"({"confirm": false, "threshold": 0})", ""},
        {R"({"confirm": false, "sensitivity": 1})", ""},
        {R"({"confirm": false, "sensitivity": 0.5, "bogus": true})", "bogus: unknown field"},
    };
    for (const auto& test : cases) {
        // A fresh payload per case, so fields written by one case cannot affect the next.
        FinalizePayload payload;
        EXPECT_EQ(describe(validateFinalizeBody(json::parse(test.body), payload)), test.expected)
            << test.body;
    }
}

TEST(ValidateFinalizeBody, FillsThePayload) {
    FinalizePayload payload;
    // No error means an empty optional, which converts to false.
    ASSERT_FALSE(
        validateFinalizeBody(json::parse(R"({"confirm": false, "threshold": 0})"), payload));
    EXPECT_FALSE(payload.confirm);
    // Leaving out sensitivity leaves the optional empty; it is not given a default value.
    EXPECT_FALSE(payload.sensitivity.has_value());
    EXPECT_EQ(payload.threshold, 0.0f);

    FinalizePayload full;
    ASSERT_FALSE(validateFinalizeBody(
        json::parse(R"({"confirm": true, "sensitivity": 0.7, "threshold": 12})"), full));
    EXPECT_TRUE(full.confirm);
    // The parsed double 0.7 narrows to exactly the float 0.7f, so an exact comparison holds.
    EXPECT_EQ(full.sensitivity, 0.7f);
    EXPECT_EQ(full.threshold, 12.0f);
}

// The missing-key error beats the unknown "extra" key, and a JSON boolean is not taken as a
// number. 1.0000001 narrows to the float just above 1 (about 1.00000012), so it is rejected, yet
// at six decimals it prints as "1.000000". For keys "b" and "A", "A" is named first because of
// byte order.
TEST(ValidateSensitivityBody, ChecksTheOneKey) {
    const std::vector<BodyCase> cases = {
        {R"(5)", "(structural): top-level must be a JSON object"},
        {R"({})", "sensitivity: missing required field"},
        {R"({"extra": 1})", "sensitivity: missing required field"},
        {R"({"sensitivity": true})", "sensitivity: must be a finite number"},
        {R"({"sensitivity": null})", "sensitivity: must be a finite number"},
        {R"({"sensitivity": 1.0000001})", "sensitivity: must be in [0.0, 1.0]; got 1.000000"},
        {R"({"sensitivity": -0.25})", "sensitivity: must be in [0.0, 1.0]; got -0.250000"},
        {R"({"sensitivity": 0.5, "extra": 1})", "extra: unknown field"},
        {R"({"sensitivity": 0.5, "b": 1, "A": 2})", "A: unknown field"},
        {R"({"sensitivity": 0})", ""},
        {R"({"sensitivity": 1})", ""},
    };
    for (const auto& test : cases) {
        // Pre-set to -1 so that a value written by the validator would be visible.
        float sensitivity = -1.0f;
        EXPECT_EQ(describe(validateSensitivityBody(json::parse(test.body), sensitivity)),
                  test.expected)
            << test.body;
    }
    // Reads back the value written on success, after the table has covered the error paths.
    float sensitivity = -1.0f;
    ASSERT_FALSE(validateSensitivityBody(json::parse(R"({"sensitivity": 0.3})"), sensitivity));
    EXPECT_EQ(sensitivity, 0.3f);
}

// Takes raw text rather than parsed JSON. An empty string passes, and whitespace around {} is
// allowed, but text that is only whitespace does not parse. Parse failures get a different reason
// from valid JSON of the wrong shape. The comment case shows that comments are not accepted.
TEST(ValidateEmptyBody, AcceptsNothingButAnEmptyObject) {
    const std::vector<BodyCase> cases = {
        {"", ""},
        {"{}", ""},
        {" {  } ", ""},
        {"\n{\t}\n", ""},
        {"   ", "(structural): malformed JSON body"},
        {"{", "(structural): malformed JSON body"},
        {"{} x", "(structural): malformed JSON body"},
        {"{/* comment */}", "(structural): malformed JSON body"},
        {"\xff", "(structural): malformed JSON body"},
        {"[]", "(structural): expected empty body or empty JSON object"},
        {"null", "(structural): expected empty body or empty JSON object"},
        {"0", "(structural): expected empty body or empty JSON object"},
        {R"({"a": 1})", "(structural): expected empty body or empty JSON object"},
    };
    for (const auto& test : cases) {
        // PrintToString escapes control and high bytes, so blank, newline and 0xFF bodies stay
        // readable in failure output.
        EXPECT_EQ(describe(validateEmptyBody(test.body)), test.expected)
            << testing::PrintToString(std::string(test.body));
    }
}

TEST(ValidatorHelpers, PowerOfTwoAndFloatText) {
    // 1 counts as 2^0.
    EXPECT_TRUE(isPowerOfTwo(1));
    EXPECT_TRUE(isPowerOfTwo(2048));
    // The largest positive power of two in a 32-bit int.
    EXPECT_TRUE(isPowerOfTwo(1 << 30));
    EXPECT_FALSE(isPowerOfTwo(0));
    EXPECT_FALSE(isPowerOfTwo(-2048));
    // INT32_MIN has a single bit set in two's complement, yet it is rejected along with the other
    // negative values.
    EXPECT_FALSE(isPowerOfTwo(INT32_MIN));
    EXPECT_FALSE(isPowerOfTwo(1000));

    // Six digits after the point, as with printf's %f; infinities print as "inf" and "-inf".
    EXPECT_EQ(formatFloat6(0.7f), "0.700000");
    EXPECT_EQ(formatFloat6(-0.25f), "-0.250000");
    EXPECT_EQ(formatFloat6(kInfinity), "inf");
    EXPECT_EQ(formatFloat6(-kInfinity), "-inf");
    const std::string largest = formatFloat6(std::numeric_limits<float>::max());
    // The full six-decimal text of the float maximum runs to 39 integer digits plus ".000000", but
    // formatFloat6 returns only its first 31 characters, with no decimal point.
    EXPECT_EQ(largest.size(), 31u);
    EXPECT_EQ(largest, "3402823466385288598117041834845");
}

}  // namespace
}  // namespace korvel::driver
