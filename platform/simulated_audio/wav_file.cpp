/*
 * Parses RIFF/WAVE bytes into a normalised format block plus the frame bytes, and refuses anything
 * it cannot play. parseWav walks the chunk list once and passes the fmt chunk to readFormat.
 * readFormat rebuilds that chunk as a WAVEFORMATEX, with the extensible extra bytes when the tag
 * says so, and checks it with formatProblem; the data chunk stays a view until the result is
 * built. readWavFile only loads the whole file into memory and hands it to parseWav, and every
 * failure sets error and returns empty.
 */
#include "platform/simulated_audio/wav_file.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/win_mmreg.h"

namespace korvel::platform {
namespace {

constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::size_t kPlainFmtSize = 16;  // a fmt chunk may end before cbSize

// Little-endian, as RIFF stores numbers, whatever the host's byte order. The caller keeps at + 1
// in range.
WORD readWord(std::span<const BYTE> bytes, std::size_t at) {
    return static_cast<WORD>(bytes[at] | (bytes[at + 1] << 8));
}

DWORD readDword(std::span<const BYTE> bytes, std::size_t at) {
    return static_cast<DWORD>(readWord(bytes, at)) |
           (static_cast<DWORD>(readWord(bytes, at + 2)) << 16);
}

// Compares exactly four bytes; the literal's fifth byte, its terminator, is ignored.
bool hasTag(std::span<const BYTE> bytes, std::size_t at, const char (&tag)[5]) {
    return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

bool isSampleWidth(WORD bits) {
    return bits == 16 || bits == 24 || bits == 32;
}

// Why the format cannot be played, or empty when it can.
std::string formatProblem(const std::vector<BYTE>& format) {
    WAVEFORMATEX header;
    std::memcpy(&header, format.data(), sizeof header);
    // These reads stay in bounds because readFormat always builds at least a whole WAVEFORMATEX.
    if (header.nChannels == 0 || header.nSamplesPerSec == 0) {
        return "the format has no channels or no sample rate";
    }
    bool isFloat = header.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (header.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        WAVEFORMATEXTENSIBLE extensible;
        // readFormat sizes the block for an extensible format whenever the tag says so, so this
        // copy stays in bounds.
        std::memcpy(&extensible, format.data(), sizeof extensible);
        // For extensible formats the sub-format, not the tag, decides between float and PCM.
        isFloat = IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        const WORD valid = extensible.Samples.wValidBitsPerSample;
        if (!isFloat && !IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            return "the extensible sub-format is neither PCM nor IEEE float";
        }
        // Example: 24 valid bits in a 32-bit container pass, while 0 or 33 valid bits fail.
        if (valid == 0 || valid > header.wBitsPerSample) {
            return "the valid bits do not fit the sample container";
        }
    } else if (!isFloat && header.wFormatTag != WAVE_FORMAT_PCM) {
        return "the format tag is not PCM, IEEE float or extensible";
    }
    // Float must be 32-bit; PCM may be 16, 24 or 32.
    if (isFloat ? header.wBitsPerSample != 32 : !isSampleWidth(header.wBitsPerSample)) {
        return "unsupported bits per sample";
    }
    // Example: stereo 24-bit needs a block of 2 × 3 = 6 bytes. Because channels and width are
    // non-zero by now, an accepted block is never 0, which parseWav relies on.
    if (header.nBlockAlign != header.nChannels * (header.wBitsPerSample / 8)) {
        return "the block alignment is not one sample per channel";
    }
    return {};
}

// The fmt chunk as a WAVEFORMATEX with its extra bytes, or empty with the reason in error.
std::optional<std::vector<BYTE>> readFormat(std::span<const BYTE> chunk, std::string& error) {
    if (chunk.size() < kPlainFmtSize) {
        error = "the fmt chunk is too short";
        return std::nullopt;
    }
    // The fmt chunk's first word is its format tag.
    const bool extensible = readWord(chunk, 0) == WAVE_FORMAT_EXTENSIBLE;
    const std::size_t size = extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
    // A plain chunk needs only its first 16 bytes; any bytes after them, a cbSize included, are
    // ignored.
    if (extensible && chunk.size() < size) {
        error = "the extensible fmt chunk is too short";
        return std::nullopt;
    }
    // Zero-filled, so the cbSize of a plain 16-byte chunk starts out defined.
    std::vector<BYTE> format(size, 0);
    std::memcpy(format.data(), chunk.data(), extensible ? size : kPlainFmtSize);
    // cbSize is set from the size built here, not from the file: 0 for plain and 22 for extensible
    // (40 − 18). The block's size therefore always equals 18 plus its cbSize.
    const auto extra = static_cast<WORD>(size - sizeof(WAVEFORMATEX));
    std::memcpy(format.data() + offsetof(WAVEFORMATEX, cbSize), &extra, sizeof extra);
    error = formatProblem(format);
    if (!error.empty()) {
        return std::nullopt;
    }
    return format;
}

}  // namespace

std::optional<WavData> parseWav(std::span<const BYTE> bytes, std::string& error) {
    // Twelve bytes: the RIFF tag, the RIFF size (never read) and the WAVE tag.
    if (bytes.size() < 12 || !hasTag(bytes, 0, "RIFF") || !hasTag(bytes, 8, "WAVE")) {
        error = "not a RIFF/WAVE file";
        return std::nullopt;
    }
    std::optional<std::vector<BYTE>> format;
    std::optional<std::span<const BYTE>> data;
    std::size_t at = 12;
    // Stops once fewer bytes remain than a chunk header needs; a shorter tail is ignored.
    while (bytes.size() - at >= kChunkHeaderSize) {
        const DWORD size = readDword(bytes, at + 4);
        const std::size_t body = at + kChunkHeaderSize;
        // Compared against the remainder, so a huge declared size cannot overflow body + size.
        if (size > bytes.size() - body) {
            error = "a chunk runs past the end of the file";
            return std::nullopt;
        }
        const auto chunk = bytes.subspan(body, size);
        // Chunks with any other tag are skipped.
        if (hasTag(bytes, at, "fmt ") || hasTag(bytes, at, "data")) {
            const bool isFormat = hasTag(bytes, at, "fmt ");
            // A second fmt or data chunk is an error, not an override.
            if (isFormat ? format.has_value() : data.has_value()) {
                error = "the file holds more than one fmt or data chunk";
                return std::nullopt;
            }
            if (!isFormat) {
                // data is a view into bytes; it is copied only when the result is built.
                data = chunk;
            } else if (!(format = readFormat(chunk, error))) {
                return std::nullopt;
            }
        }
        // Example: a 7-byte chunk whose header starts at 12 moves the cursor to 12 + 8 + 7 + 1 =
        // 28.
        at = body + size + (size & 1);  // chunks are padded to an even size
        // A pad byte missing at the very end puts at one past the size. Leaving here keeps the
        // loop's subtraction from wrapping.
        if (at > bytes.size()) {
            break;
        }
    }
    if (!format || !data) {
        error = "the file lacks a fmt or a data chunk";
        return std::nullopt;
    }
    const WORD blockAlign = readWord(*format, offsetof(WAVEFORMATEX, nBlockAlign));
    // blockAlign cannot be 0 here because formatProblem accepted the format.
    if (data->size() % blockAlign != 0) {
        error = "the data chunk does not hold whole frames";
        return std::nullopt;
    }
    return WavData{std::move(*format), std::vector<BYTE>(data->begin(), data->end())};
}

std::optional<WavData> readWavFile(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    // The error-code overloads report rather than throw. A missing file, a directory and a failed
    // size query all end in the message below.
    const bool isFile = std::filesystem::is_regular_file(path, ec);
    const auto size = isFile ? std::filesystem::file_size(path, ec) : 0;
    std::ifstream in(path, std::ios::binary);
    if (!isFile || ec || !in) {
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    // The whole file is read into memory in one call.
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        error = "cannot read " + path.string();
        return std::nullopt;
    }
    return parseWav(bytes, error);
}

}  // namespace korvel::platform
