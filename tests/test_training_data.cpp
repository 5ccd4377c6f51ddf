/*
 * Checks the binary training profile format and FFTNoiseDetector's save and load of it. The file
 * is a 56-byte little-endian header: magic "KRVL", version, sample rate, FFT size, profile size,
 * three float thresholds, a 64-bit timestamp in seconds and 16 zero bytes. After the header come
 * profileSize floats. The tests check encoding at exact offsets, how timestamps are cut and
 * pinned, round trips between detectors, and the refusal of each malformed file with one exact
 * error line. They also check that a failed load keeps the earlier profile whole and that a save
 * cut short by the file-size limit is reported.
 */
#include "detection/training_data.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "detection/fft_noise_detector.h"
#include "tests/support/audio/signals.h"
#include "tests/support/audio/training_file_bytes.h"
#include "tests/support/os/log_capture.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::detection {
namespace {

using common::LogLevel;
using testing::littleEndian32;
using testing::littleEndianFloat;
using testing::LogCapture;
using testing::TrainingFileFields;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;

// The value is bit_cast to unsigned so the shifts are defined for negatives. The lowest byte is
// written first, so -2 becomes FE followed by seven FF bytes.
std::string littleEndian64(std::int64_t value) {
    std::string out;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

class TrainingDataTest : public ::testing::Test {
  protected:
    // A detector trained on five blocks of noise.
    void trainDetector(FFTNoiseDetector& detector) {
        // A fixed seed makes the noise, and so the trained profile, the same on every run.
        std::mt19937 generator(5);
        detector.startTraining();
        for (int i = 0; i < 5; ++i) {
            const std::vector<float> block = testing::whiteNoise(480, 0.05, generator);
            detector.addTrainingSample(block.data(), block.size());
        }
        ASSERT_TRUE(detector.finishTraining());
    }

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto path = dir_ / name;
        testing::writeFile(path, bytes);
        return path;
    }

    testing::TempDir dir_;
    const LogCapture quiet_;
};

TEST(TrainingDataHeader, EncodesEveryFieldLittleEndianAtItsOffset) {
    TrainingDataHeader header;
    header.sampleRate = 44100;
    header.fftSize = 4096;
    header.profileSize = 2049;
    header.energyThreshold = 0.125f;
    header.correlationThreshold = -2.5f;
    header.flatnessThreshold = 1e-3f;
    header.timestamp = -2;
    const TrainingDataHeaderBytes bytes = encodeTrainingDataHeader(header);
    // Offsets: magic 0, version 4, rate 8, FFT size 12, profile size 16, thresholds 20/24/28,
    // timestamp 32–39, zero padding 40–55, which gives 56 bytes.
    const std::string expected =
        std::string("KRVL") + littleEndian32(1) + littleEndian32(44100) + littleEndian32(4096) +
        littleEndian32(2049) + littleEndianFloat(0.125f) + littleEndianFloat(-2.5f) +
        littleEndianFloat(1e-3f) + littleEndian64(-2) + std::string(16, '\0');
    ASSERT_EQ(expected.size(), kTrainingDataHeaderSize);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    // 44100 = 0x0000AC44, low byte first.
    EXPECT_EQ(bytes[8], 0x44);
    EXPECT_EQ(bytes[9], 0xAC);
    // Byte 39 is the last byte of the timestamp at 32–39, and -2 in two's complement has FF there.
    EXPECT_EQ(bytes[39], 0xFF);  // top byte of -2

    const TrainingDataHeader decoded = decodeTrainingDataHeader(bytes);
    EXPECT_EQ(decoded.magic, kTrainingDataMagic);
    EXPECT_EQ(decoded.version, 1u);
    EXPECT_EQ(decoded.sampleRate, 44100u);
    EXPECT_EQ(decoded.fftSize, 4096u);
    EXPECT_EQ(decoded.profileSize, 2049u);
    EXPECT_EQ(decoded.energyThreshold, 0.125f);
    EXPECT_EQ(decoded.correlationThreshold, -2.5f);
    EXPECT_EQ(decoded.flatnessThreshold, 1e-3f);
    EXPECT_EQ(decoded.timestamp, -2);
}

TEST(TrainingDataHeader, TimestampsAreWholeSecondsAndPinnedToTheClocksRange) {
    using Clock = std::chrono::system_clock;
    // 1700000000999 ms is 1700000000.999 s, and the fraction is dropped.
    const Clock::time_point t = Clock::time_point(std::chrono::milliseconds(1700000000999));
    EXPECT_EQ(toTrainingTimestamp(t), 1700000000);
    // -1500 ms gives -1 rather than -2, so negative times are cut toward zero, not floored.
    EXPECT_EQ(toTrainingTimestamp(Clock::time_point(std::chrono::milliseconds(-1500))), -1);
    EXPECT_EQ(fromTrainingTimestamp(1700000000),
              Clock::time_point(std::chrono::seconds(1700000000)));
    // The int64 extremes must not overflow the clock. They only have to land beyond ±200 years and
    // within the clock's range.
    const Clock::time_point latest =
        fromTrainingTimestamp(std::numeric_limits<std::int64_t>::max());
    const Clock::time_point earliest =
        fromTrainingTimestamp(std::numeric_limits<std::int64_t>::min());
    EXPECT_GT(latest, Clock::time_point(std::chrono::hours(24 * 365 * 200)));
    EXPECT_LE(latest, Clock::time_point::max());
    EXPECT_LT(earliest, Clock::time_point(-std::chrono::hours(24 * 365 * 200)));
}

TEST_F(TrainingDataTest, ASavedProfileIsTheDocumentedBytes) {
    FFTNoiseDetector detector(kRate, kFft);
    trainDetector(detector);
    const TrainingProfile& profile = detector.getProfile();
    const auto path = dir_ / "training_data.bin";
    LogCapture capture;
    ASSERT_TRUE(detector.saveTrainingData(path));
    EXPECT_EQ(capture.texts(LogLevel::Info),
              std::vector<std::string>{"Saved training data to: " + path.string()});

    const std::string bytes = testing::readFile(path);
    // 4156 = 56 header bytes + 1025 bins × 4 bytes.
    ASSERT_EQ(bytes.size(), 4156u);
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(profile.trainedAt.time_since_epoch())
            .count();
    EXPECT_EQ(bytes.substr(0, 4), "KRVL");
    EXPECT_EQ(bytes.substr(4, 4), littleEndian32(1));
    EXPECT_EQ(bytes.substr(8, 4), littleEndian32(48000));
    EXPECT_EQ(bytes.substr(12, 4), littleEndian32(2048));
    EXPECT_EQ(bytes.substr(16, 4), littleEndian32(1025));
    EXPECT_EQ(bytes.substr(20, 4), littleEndianFloat(profile.energyThreshold));
    EXPECT_EQ(bytes.substr(24, 4), littleEndianFloat(profile.correlationThreshold));
    // Bytes 28–31, the flatness threshold, are not compared here. The byte-identical re-saves in
    // later tests cover them.
    EXPECT_EQ(bytes.substr(32, 8), littleEndian64(seconds));
    EXPECT_EQ(bytes.substr(40, 16), std::string(16, '\0'));
    // Bin k sits at 56 + 4k, so bin 0 is at 56 and bin 1024 at 4152.
    for (std::size_t k = 0; k < profile.spectrum.size(); ++k) {
        ASSERT_EQ(bytes.substr(56 + 4 * k, 4), littleEndianFloat(profile.spectrum[k])) << k;
    }
}

TEST_F(TrainingDataTest, AProfileLoadsBackWithItsTimeCutToWholeSeconds) {
    FFTNoiseDetector saver(kRate, kFft);
    trainDetector(saver);
    const auto path = dir_ / "training_data.bin";
    ASSERT_TRUE(saver.saveTrainingData(path));

    // Another rate and FFT size: neither is compared with the file's.
    FFTNoiseDetector loader(44100, 512);
    LogCapture capture;
    // The load succeeds even though the loader's rate and FFT size differ from the file's.
    ASSERT_TRUE(loader.loadTrainingData(path));
    EXPECT_TRUE(loader.hasTrainingData());
    const TrainingProfile& saved = saver.getProfile();
    const TrainingProfile& loaded = loader.getProfile();
    EXPECT_EQ(loaded.spectrum, saved.spectrum);
    // The profile takes the file's rate, not the loader's 44100.
    EXPECT_EQ(loaded.sampleRate, 48000u);
    EXPECT_EQ(loaded.energyThreshold, saved.energyThreshold);
    EXPECT_EQ(loaded.correlationThreshold, saved.correlationThreshold);
    // The file holds whole seconds, so the loaded time equals the saved time floored to seconds.
    EXPECT_EQ(loaded.trainedAt, std::chrono::floor<std::chrono::seconds>(saved.trainedAt));
    EXPECT_EQ(capture.texts(LogLevel::Info),
              (std::vector<std::string>{"Loaded training data from: " + path.string(),
                                        "  Sample rate: 48000 Hz", "  Profile size: 1025 bins",
                                        "  Energy threshold: " +
                                            [&] {
                                                std::ostringstream out;
                                                out << saved.energyThreshold;
                                                return out.str();
                                            }(),
                                        "  Correlation threshold: 0.49"}));

    // Saving the loaded profile writes the same file but for the saving detector's FFT size:
    // the flatness threshold came through as well.
    const auto copy = dir_ / "copy.bin";
    ASSERT_TRUE(loader.saveTrainingData(copy));
    std::string expected = testing::readFile(path);
    // Bytes 12–15 hold the FFT size, and the copy carries the loader's 512. Every other byte,
    // flatness included, matches the original.
    expected.replace(12, 4, littleEndian32(512));
    EXPECT_EQ(testing::readFile(copy), expected);
}

TEST_F(TrainingDataTest, LoadingDoesNotTouchTheSensitivityOrTheScoringSettings) {
    FFTNoiseDetector detector(kRate, kFft);
    detector.setSensitivity(0.2f);
    detector.setMinDuration(120);
    TrainingFileFields fields;
    fields.values = {0.5f, 0.25f};
    ASSERT_TRUE(detector.loadTrainingData(write("p.bin", testing::trainingFileBytes(fields))));
    EXPECT_EQ(detector.getSensitivity(), 0.2f);
    EXPECT_EQ(detector.getMinDuration(), 120);
    // The stored 0.45 comes back unchanged, not scaled by the sensitivity of 0.2 set above.
    EXPECT_EQ(detector.getProfile().correlationThreshold, 0.45f);  // the file's, as stored
}

TEST_F(TrainingDataTest, TheLargestAllowedProfileLoadsAndTrailingBytesAreIgnored) {
    TrainingFileFields fields;
    // 100000 values is the largest size accepted; the case list below refuses 100001. The four
    // junk bytes after the floats must not make the load fail.
    fields.values.assign(100000, 0.001f);
    fields.values.back() = 0.5f;
    FFTNoiseDetector detector(kRate, kFft);
    ASSERT_TRUE(
        detector.loadTrainingData(write("big.bin", testing::trainingFileBytes(fields) + "junk")));
    EXPECT_EQ(detector.getProfile().spectrum.size(), 100000u);
    EXPECT_EQ(detector.getProfile().spectrum.back(), 0.5f);
}

TEST_F(TrainingDataTest, ExtremeTimestampsLoad) {
    // The maximum and minimum int64 and -1 all load, with trainedAt equal to what
    // fromTrainingTimestamp makes of them.
    for (const std::int64_t timestamp :
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
          std::int64_t{-1}}) {
        TrainingFileFields fields;
        fields.timestamp = timestamp;
        fields.values = {1.0f};
        FFTNoiseDetector detector(kRate, kFft);
        EXPECT_TRUE(detector.loadTrainingData(write("t.bin", testing::trainingFileBytes(fields))));
        EXPECT_EQ(detector.getProfile().trainedAt, fromTrainingTimestamp(timestamp));
    }
}

struct BadFile {
    std::string name;
    std::string bytes;
    std::string error;  // "<path>" stands for the file's path
};

// Each case pairs the bytes with the single error line expected. An empty file or a three-byte
// file reports bad magic, not a read failure. Version, then profile size (1 to 100000), are
// checked before the body is read. A file cut at byte 20 keeps a good magic, so it fails only as a
// short read.
std::vector<BadFile> badFiles() {
    TrainingFileFields valid;
    valid.values = {0.1f, 0.2f, 0.3f};
    const std::string good = testing::trainingFileBytes(valid);
    // Each case copies the valid fields and changes one of them, so only that field can cause the
    // refusal.
    auto with = [&](auto change) {
        TrainingFileFields fields = valid;
        change(fields);
        return testing::trainingFileBytes(fields);
    };
    return {
        {"empty", "", "Invalid training data file format (bad magic)"},
        {"short magic", "KRV", "Invalid training data file format (bad magic)"},
        {"bad magic", with([](auto& f) { f.magic = "KRVX"; }),
         "Invalid training data file format (bad magic)"},
        {"lower case magic", with([](auto& f) { f.magic = "krvl"; }),
         "Invalid training data file format (bad magic)"},
        {"version 0", with([](auto& f) { f.version = 0; }), "Unsupported training data version: 0"},
        {"version 2", with([](auto& f) { f.version = 2; }), "Unsupported training data version: 2"},
        {"size 0", with([](auto& f) { f.profileSize = 0; }), "Invalid profile size: 0"},
        {"size 100001", with([](auto& f) { f.profileSize = 100001; }),
         "Invalid profile size: 100001"},
        {"size 2^32-1", with([](auto& f) { f.profileSize = 0xFFFFFFFFu; }),
         "Invalid profile size: 4294967295"},
        {"header only, size 1", with([](auto& f) {
             f.profileSize = 1;
             f.values.clear();
         }),
         "Failed to read training data from: <path>"},
        {"one value short", good.substr(0, good.size() - 1),
         "Failed to read training data from: <path>"},
        {"cut inside the header", good.substr(0, 20), "Failed to read training data from: <path>"},
    };
}

TEST_F(TrainingDataTest, EveryMalformedFileIsRefusedAndTheEarlierProfileStays) {
    FFTNoiseDetector detector(kRate, kFft);
    trainDetector(detector);
    const TrainingProfile before = detector.getProfile();
    const auto keep = dir_ / "keep.bin";
    ASSERT_TRUE(detector.saveTrainingData(keep));

    for (const BadFile& bad : badFiles()) {
        SCOPED_TRACE(bad.name);
        // The same file name is rewritten on each pass, so every case starts from only its own
        // bytes.
        const auto path = write("bad.bin", bad.bytes);
        LogCapture capture;
        EXPECT_FALSE(detector.loadTrainingData(path));
        std::string error = bad.error;
        if (const auto at = error.find("<path>"); at != std::string::npos) {
            // 6 is the length of "<path>", which is swapped for the real path string.
            error.replace(at, 6, path.string());
        }
        EXPECT_EQ(capture.texts(LogLevel::Error), std::vector<std::string>{error});
        EXPECT_TRUE(capture.texts(LogLevel::Info).empty());
        // A refused load leaves the profile trained above in place, field by field.
        EXPECT_TRUE(detector.hasTrainingData());
        EXPECT_EQ(detector.getProfile().spectrum, before.spectrum);
        EXPECT_EQ(detector.getProfile().energyThreshold, before.energyThreshold);
        EXPECT_EQ(detector.getProfile().correlationThreshold, before.correlationThreshold);
        EXPECT_EQ(detector.getProfile().sampleRate, before.sampleRate);
        EXPECT_EQ(detector.getProfile().trainedAt, before.trainedAt);
    }
    // The flatness threshold too: saving again writes the same bytes.
    const auto again = dir_ / "again.bin";
    ASSERT_TRUE(detector.saveTrainingData(again));
    // Identical bytes also prove that the flatness threshold, which has no getter check here,
    // survived every failed load.
    EXPECT_EQ(testing::readFile(again), testing::readFile(keep));
}

TEST_F(TrainingDataTest, AMissingFileCannotBeOpened) {
    FFTNoiseDetector detector(kRate, kFft);
    const auto path = dir_ / "absent.bin";
    LogCapture capture;
    EXPECT_FALSE(detector.loadTrainingData(path));
    EXPECT_EQ(capture.texts(LogLevel::Error),
              std::vector<std::string>{"Failed to open file for reading: " + path.string()});
    // With nothing loaded before, a failed open leaves the detector untrained.
    EXPECT_FALSE(detector.hasTrainingData());
}

TEST_F(TrainingDataTest, ADetectorWithoutAProfileSavesNothing) {
    FFTNoiseDetector detector(kRate, kFft);
    const auto path = dir_ / "none.bin";
    LogCapture capture;
    EXPECT_FALSE(detector.saveTrainingData(path));
    EXPECT_EQ(capture.texts(LogLevel::Error), std::vector<std::string>{"No training data to save"});
    // Refusing to save must happen before any file is created.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TrainingDataTest, SavingReplacesTheContentOfALargerFile) {
    FFTNoiseDetector detector(kRate, kFft);
    trainDetector(detector);
    const auto path = write("old.bin", std::string(10000, 'x'));
    ASSERT_TRUE(detector.saveTrainingData(path));
    // The old 10000 bytes are truncated, so exactly the 4156 profile bytes remain.
    EXPECT_EQ(std::filesystem::file_size(path), 4156u);
}

TEST_F(TrainingDataTest, ADirectoryInTheWayCannotBeOpenedForWriting) {
    FFTNoiseDetector detector(kRate, kFft);
    trainDetector(detector);
    const auto path = dir_ / "folder";
    // A directory at the target path makes opening for writing fail.
    std::filesystem::create_directory(path);
    LogCapture capture;
    EXPECT_FALSE(detector.saveTrainingData(path));
    EXPECT_EQ(capture.texts(LogLevel::Error),
              std::vector<std::string>{"Failed to open file for writing: " + path.string()});
}

// A write that the file-size limit cuts short is a failure, also when every byte fitted into
// the stream's buffer: a profile of four values makes a file of 72 bytes, the limit is 40.
// Windows has no per-process file-size limit that could cut the write short.
#if !defined(_WIN32)
TEST_F(TrainingDataTest, AWriteCutShortIsReportedAsAFailure) {
    FFTNoiseDetector detector(kRate, kFft);
    TrainingFileFields fields;
    fields.values = {0.1f, 0.2f, 0.3f, 0.4f};
    ASSERT_TRUE(detector.loadTrainingData(write("small.bin", testing::trainingFileBytes(fields))));
    const auto path = dir_ / "limited.bin";
    // The limit and the ignored signal are set in a forked child so the test process keeps its
    // normal file-size limit.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Without ignoring SIGXFSZ, going past the limit would kill the child instead of making
        // the write fail.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        LogCapture capture;
        const bool saved = detector.saveTrainingData(path);
        const bool logged =
            capture.texts(LogLevel::Error) ==
            std::vector<std::string>{"Failed to write training data to: " + path.string()};
        // _exit reports only through the status code and skips the child's copy of gtest teardown.
        // 0 means the save failed and logged exactly the expected error.
        _exit(!saved && logged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal would fail here rather than be read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace korvel::detection
