/*
 * Turns the fixed 56-byte header into bytes and back, one field at a time in little-endian order,
 * so the result depends on neither the host's byte order nor the struct's layout. A file is that
 * header followed by profileSize values of 4 bytes each. Writing takes profileSize from the
 * values, encodes header and values into byte buffers, writes both and checks the result only
 * after closing. Reading decodes the header, refuses a bad magic, version or profile size, and
 * only then reads exactly the announced number of values. Timestamps travel as whole seconds and
 * are clamped to the clock's range on the way back.
 */
#include "detection/training_data.h"

#include <algorithm>
#include <bit>
#include <fstream>

#include "common/logger.h"
#include "common/path_text.h"

namespace korvel::detection {

namespace {

// Each offset is the previous one plus the width of that field: magic takes bytes 0 to 3, the
// timestamp is the only 8-byte field, and so it ends at 40.
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kSampleRateOffset = 8;
constexpr std::size_t kFftSizeOffset = 12;
constexpr std::size_t kProfileSizeOffset = 16;
constexpr std::size_t kEnergyThresholdOffset = 20;
constexpr std::size_t kCorrelationThresholdOffset = 24;
constexpr std::size_t kFlatnessThresholdOffset = 28;
constexpr std::size_t kTimestampOffset = 32;
constexpr std::size_t kValueSize = 4;

// Byte i takes bits 8i to 8i+7, lowest first; 0x01020304 becomes 04 03 02 01. Shifts act on the
// value rather than on its memory, so every host writes the same bytes.
template <typename Unsigned>
void storeLittleEndian(unsigned char* out, Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

template <typename Unsigned>
Unsigned loadLittleEndian(const unsigned char* in) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        // The inner cast comes before the shift because the byte would otherwise be promoted to
        // int, and shifting an int by 32 or more for a 64-bit value is undefined. The outer cast
        // narrows back when Unsigned is promoted by the OR.
        value |= static_cast<Unsigned>(static_cast<Unsigned>(in[i]) << (8 * i));
    }
    return value;
}

void storeFloat(unsigned char* out, float value) {
    // bit_cast keeps the float's exact bit pattern, so negative zero, infinities and NaN
    // round-trip unchanged.
    storeLittleEndian(out, std::bit_cast<std::uint32_t>(value));
}

float loadFloat(const unsigned char* in) {
    return std::bit_cast<float>(loadLittleEndian<std::uint32_t>(in));
}

// Stream write and read take char pointers; the bytes themselves are not changed.
const char* asChars(const unsigned char* bytes) {
    return reinterpret_cast<const char*>(bytes);
}

}  // namespace

TrainingDataHeaderBytes encodeTrainingDataHeader(const TrainingDataHeader& header) {
    // Value-initialised, so bytes 40 to 55, which no field covers, are written as zeros.
    TrainingDataHeaderBytes bytes{};
    std::copy(header.magic.begin(), header.magic.end(), bytes.begin());
    storeLittleEndian(&bytes[kVersionOffset], header.version);
    storeLittleEndian(&bytes[kSampleRateOffset], header.sampleRate);
    storeLittleEndian(&bytes[kFftSizeOffset], header.fftSize);
    storeLittleEndian(&bytes[kProfileSizeOffset], header.profileSize);
    storeFloat(&bytes[kEnergyThresholdOffset], header.energyThreshold);
    storeFloat(&bytes[kCorrelationThresholdOffset], header.correlationThreshold);
    storeFloat(&bytes[kFlatnessThresholdOffset], header.flatnessThreshold);
    // The signed count goes through uint64 so that the shifts act on its two's-complement bits; -1
    // is stored as eight 0xFF bytes and decodes back to -1.
    storeLittleEndian(&bytes[kTimestampOffset], std::bit_cast<std::uint64_t>(header.timestamp));
    return bytes;
}

TrainingDataHeader decodeTrainingDataHeader(const TrainingDataHeaderBytes& bytes) {
    TrainingDataHeader header;
    // Only the 4 magic bytes are copied; they are compared against kTrainingDataMagic on load, not
    // here.
    std::copy_n(bytes.begin(), header.magic.size(), header.magic.begin());
    header.version = loadLittleEndian<std::uint32_t>(&bytes[kVersionOffset]);
    header.sampleRate = loadLittleEndian<std::uint32_t>(&bytes[kSampleRateOffset]);
    header.fftSize = loadLittleEndian<std::uint32_t>(&bytes[kFftSizeOffset]);
    header.profileSize = loadLittleEndian<std::uint32_t>(&bytes[kProfileSizeOffset]);
    header.energyThreshold = loadFloat(&bytes[kEnergyThresholdOffset]);
    header.correlationThreshold = loadFloat(&bytes[kCorrelationThresholdOffset]);
    header.flatnessThreshold = loadFloat(&bytes[kFlatnessThresholdOffset]);
    header.timestamp =
        std::bit_cast<std::int64_t>(loadLittleEndian<std::uint64_t>(&bytes[kTimestampOffset]));
    return header;
}

std::int64_t toTrainingTimestamp(std::chrono::system_clock::time_point time) {
    // duration_cast truncates toward zero, so 1.9 s gives 1 and -1.9 s gives -1.
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

std::chrono::system_clock::time_point fromTrainingTimestamp(std::int64_t seconds) {
    using Clock = std::chrono::system_clock;
    using std::chrono::duration_cast;
    // The clock's full range expressed in seconds. duration_cast truncates toward zero, so
    // multiplying any clamped count back into Clock::duration stays inside the range, and a huge
    // stored count cannot overflow.
    constexpr std::int64_t lowest =
        duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    constexpr std::int64_t highest =
        duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    const std::chrono::seconds pinned(std::clamp(seconds, lowest, highest));
    return Clock::time_point(duration_cast<Clock::duration>(pinned));
}

bool writeTrainingDataFile(const std::filesystem::path& path, TrainingDataHeader header,
                           const std::vector<float>& values) {
    // The header's own profileSize is ignored, so the count written can never disagree with the
    // values that follow.
    header.profileSize = static_cast<std::uint32_t>(values.size());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        common::logError("Failed to open file for writing: ", common::pathText(path));
        return false;
    }
    const TrainingDataHeaderBytes headerBytes = encodeTrainingDataHeader(header);
    // All values are encoded into one buffer first, so the file receives the header and the values
    // in two writes.
    std::vector<unsigned char> valueBytes(values.size() * kValueSize);
    for (std::size_t i = 0; i < values.size(); ++i) {
        storeFloat(&valueBytes[i * kValueSize], values[i]);
    }
    out.write(asChars(headerBytes.data()), static_cast<std::streamsize>(headerBytes.size()));
    out.write(asChars(valueBytes.data()), static_cast<std::streamsize>(valueBytes.size()));
    // The bytes may still sit in the stream's buffer; only closing shows whether they reached
    // the file, and a lost write must not be reported as a save.
    out.close();
    // A failure in either write, or in the flush done by close, leaves the stream failed and is
    // caught here.
    if (!out) {
        common::logError("Failed to write training data to: ", common::pathText(path));
        return false;
    }
    common::logInfo("Saved training data to: ", common::pathText(path));
    return true;
}

std::optional<TrainingData> readTrainingDataFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        common::logError("Failed to open file for reading: ", common::pathText(path));
        return std::nullopt;
    }
    // A file shorter than the header leaves zeros in the missing bytes; the checks below or the
    // read of the values then refuse it.
    TrainingDataHeaderBytes headerBytes{};
    in.read(reinterpret_cast<char*>(headerBytes.data()),
            static_cast<std::streamsize>(headerBytes.size()));
    // Only magic, version and profileSize are checked below; sample rate, FFT size, thresholds and
    // timestamp are passed on as read.
    TrainingData data{decodeTrainingDataHeader(headerBytes), {}};
    const TrainingDataHeader& header = data.header;
    if (header.magic != kTrainingDataMagic) {
        common::logError("Invalid training data file format (bad magic)");
        return std::nullopt;
    }
    if (header.version != kTrainingDataVersion) {
        common::logError("Unsupported training data version: ", header.version);
        return std::nullopt;
    }
    // A count of 0 is refused, and the upper bound caps the buffer at 100000 * 4 = 400000 bytes
    // whatever the file claims.
    if (header.profileSize < 1 || header.profileSize > kMaxTrainingProfileSize) {
        common::logError("Invalid profile size: ", header.profileSize);
        return std::nullopt;
    }
    std::vector<unsigned char> valueBytes(header.profileSize * kValueSize);
    in.read(reinterpret_cast<char*>(valueBytes.data()),
            static_cast<std::streamsize>(valueBytes.size()));
    // A file holding fewer value bytes than announced fails here. Bytes after the last value are
    // never read.
    if (!in) {
        common::logError("Failed to read training data from: ", common::pathText(path));
        return std::nullopt;
    }
    // Values are decoded only after the whole read has succeeded, so no partial template is ever
    // returned.
    data.values.resize(header.profileSize);
    for (std::size_t i = 0; i < data.values.size(); ++i) {
        data.values[i] = loadFloat(&valueBytes[i * kValueSize]);
    }
    return data;
}

}  // namespace korvel::detection
