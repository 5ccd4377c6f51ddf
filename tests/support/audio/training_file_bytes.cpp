/*
 * Serializes TrainingFileFields in a fixed order: the magic text as given, four 32-bit integers,
 * three floats, the 64-bit timestamp, sixteen zero bytes and then every value as four bytes. Every
 * number goes through one helper that writes low byte first.
 */
#include "tests/support/audio/training_file_bytes.h"

#include <bit>

namespace korvel::testing {

namespace {

std::string littleEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        // Byte i holds bits 8i to 8i+7; 0x0102 written as four bytes gives 02 01 00 00.
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

}  // namespace

std::string littleEndian32(std::uint32_t value) {
    return littleEndian(value, 4);
}

std::string littleEndianFloat(float value) {
    return littleEndian32(std::bit_cast<std::uint32_t>(value));
}

std::string trainingFileBytes(const TrainingFileFields& fields) {
    // Copied as is, so a magic of another length shifts every later field.
    std::string bytes = fields.magic;
    bytes += littleEndian32(fields.version);
    bytes += littleEndian32(fields.sampleRate);
    bytes += littleEndian32(fields.fftSize);
    // An explicit profileSize lets a header announce a count that differs from the values written.
    bytes += littleEndian32(
        fields.profileSize.value_or(static_cast<std::uint32_t>(fields.values.size())));
    bytes += littleEndianFloat(fields.energyThreshold);
    bytes += littleEndianFloat(fields.correlationThreshold);
    bytes += littleEndianFloat(fields.flatnessThreshold);
    // bit_cast keeps a negative timestamp as its two's-complement bits.
    bytes += littleEndian(std::bit_cast<std::uint64_t>(fields.timestamp), 8);
    bytes += std::string(16, '\0');
    for (const float value : fields.values) {
        bytes += littleEndianFloat(value);
    }
    return bytes;
}

}  // namespace korvel::testing
