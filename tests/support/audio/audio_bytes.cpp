/*
 * Builds test audio bytes by hand: int24Bytes keeps the low three bytes of each sample, lowest
 * first, so -1 becomes FF FF FF. wavFileBytes writes the WAVE tag and its chunks into a body
 * first, then prefixes the RIFF tag and the body's size, because that size counts every byte after
 * it.
 */
#include "tests/support/audio/audio_bytes.h"

namespace korvel::testing {
namespace {

void appendTag(std::string& out, const char* tag) {
    out.append(tag, 4);
}

// Writes the lowest byte first, so 0x12345678 becomes 78 56 34 12.
void appendDword(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void appendChunk(std::string& out, const char* tag, std::span<const BYTE> body) {
    appendTag(out, tag);
    appendDword(out, static_cast<std::uint32_t>(body.size()));
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    // The size field holds the unpadded length, and the zero pad keeps the next chunk on an even
    // offset; the five-byte LIST body gets one pad byte.
    if (body.size() % 2 != 0) {
        out.push_back('\0');
    }
}

}  // namespace

std::vector<BYTE> int24Bytes(const std::vector<int32_t>& samples) {
    std::vector<BYTE> bytes;
    for (const int32_t sample : samples) {
        const auto bits = static_cast<std::uint32_t>(sample);
        bytes.push_back(static_cast<BYTE>(bits & 0xFF));
        bytes.push_back(static_cast<BYTE>((bits >> 8) & 0xFF));
        bytes.push_back(static_cast<BYTE>((bits >> 16) & 0xFF));
    }
    return bytes;
}

std::string wavFileBytes(std::span<const BYTE> format, std::span<const BYTE> frames,
                         bool extraChunk) {
    std::string body;
    appendTag(body, "WAVE");
    appendChunk(body, "fmt ", format);
    if (extraChunk) {
        const BYTE info[] = {'I', 'N', 'F', 'O', 'x'};
        appendChunk(body, "LIST", info);
    }
    appendChunk(body, "data", frames);
    std::string file;
    appendTag(file, "RIFF");
    appendDword(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

}  // namespace korvel::testing
