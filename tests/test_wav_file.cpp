/*
 * Checks the WAV parser against files built in memory. `parseWav` reads a byte span and returns
 * either the format and frame bytes or an empty result with a message in `error`; `readWavFile`
 * does the same for a path. Each test builds its files with `wavFileBytes` and checks either that
 * the format and frames come back unchanged or that the exact error text appears.
 */
#include "platform/simulated_audio/wav_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/simulated_audio/mix_format.h"
#include "tests/support/audio/audio_bytes.h"
#include "tests/support/os/temp_dir.h"

namespace korvel::platform {
namespace {

using testing::sampleBytes;
using testing::wavFileBytes;

// The span points into the string's own storage without copying, so it stays valid only while that
// string lives; a temporary passed in lasts until the enclosing `parseWav` call ends.
std::span<const BYTE> bytesOf(const std::string& text) {
    return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}

// The fmt chunk a writer of plain formats stores: 16 bytes, without cbSize.
std::vector<BYTE> plainFmtChunk(const MixFormat& format) {
    // The first 16 bytes of the WAVEFORMATEX layout run from the format tag through bits per
    // sample and stop before cbSize.
    return {format.begin(), format.begin() + 16};
}

TEST(WavFileTest, ReadsEverySupportedFormat) {
    const MixFormat formats[] = {
        pcmMixFormat(48000, 2, 16),
        pcmMixFormat(44100, 1, 24),
        pcmMixFormat(8000, 3, 32),
        floatMixFormat(48000, 6),
        extensibleMixFormat(48000, 2, 32, 24, KSDATAFORMAT_SUBTYPE_PCM),
        extensibleMixFormat(96000, 8, 32, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
    };
    for (const MixFormat& format : formats) {
        const WORD blockAlign = mixFormatHeader(format).nBlockAlign;
        // Three frames are enough to show that the frame bytes come back unchanged; `i * 7` wraps
        // modulo 256, so neighbouring bytes differ.
        std::vector<BYTE> frames(std::size_t{blockAlign} * 3);
        for (size_t i = 0; i < frames.size(); ++i) {
            frames[i] = static_cast<BYTE>(i * 7);
        }
        // The same file is parsed once without and once with an extra chunk, and both must give
        // the same format and frames.
        for (const bool extraChunk : {false, true}) {
            std::string error;
            const auto wav = parseWav(bytesOf(wavFileBytes(format, frames, extraChunk)), error);
            ASSERT_TRUE(wav) << error;
            EXPECT_EQ(wav->format, format);
            EXPECT_EQ(wav->frames, frames);
        }
    }
    std::string error;
    // A 16-byte fmt chunk must still give the full `MixFormat`, so the parser has to supply the
    // absent cbSize itself.
    const auto plain = parseWav(
        bytesOf(wavFileBytes(plainFmtChunk(pcmMixFormat(48000, 1, 16)), sampleBytes<int16_t>({5}))),
        error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->format, pcmMixFormat(48000, 1, 16));
}

TEST(WavFileTest, RefusesMalformedAndUnsupportedFiles) {
    const MixFormat stereo16 = pcmMixFormat(48000, 2, 16);
    const std::vector<BYTE> frame = sampleBytes<int16_t>({1, 2});
    const std::string good = wavFileBytes(stereo16, frame);
    // Drops the data chunk's 8-byte header and its sample bytes, then overwrites the RIFF size
    // field at bytes 4 to 7.
    std::string noData = good.substr(0, good.size() - 8 - frame.size());
    noData.replace(4, 4, std::string("\x1a\0\0\0", 4));
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    const MixFormat extensible = extensibleMixFormat(48000, 2, 16, 16, KSDATAFORMAT_SUBTYPE_PCM);
    // Thirty bytes is shorter than the 40-byte WAVEFORMATEXTENSIBLE layout.
    const std::vector<BYTE> shortExtensible(extensible.begin(), extensible.begin() + 30);
    // In "partial frame", three 16-bit samples make 6 bytes, which is not a multiple of the 4-byte
    // stereo frame. In the last case, 20 valid bits exceed the 16-bit container.
    const Case cases[] = {
        {"empty", "", "not a RIFF/WAVE file"},
        {"not wave", std::string("RIFF\x04\0\0\0AVI ", 12), "not a RIFF/WAVE file"},
        {"no data", noData, "the file lacks a fmt or a data chunk"},
        {"truncated", good.substr(0, good.size() - 1), "a chunk runs past the end of the file"},
        {"partial frame", wavFileBytes(stereo16, sampleBytes<int16_t>({1, 2, 3})),
         "the data chunk does not hold whole frames"},
        {"8 bits", wavFileBytes(pcmMixFormat(8000, 1, 8), {{0x80}}), "unsupported bits per sample"},
        {"no channels", wavFileBytes(pcmMixFormat(8000, 0, 16), {}),
         "the format has no channels or no sample rate"},
        {"short fmt", wavFileBytes(std::vector<BYTE>(10, 1), frame), "the fmt chunk is too short"},
        {"short extensible", wavFileBytes(shortExtensible, frame),
         "the extensible fmt chunk is too short"},
        {"valid bits above container",
         wavFileBytes(extensibleMixFormat(48000, 2, 16, 20, KSDATAFORMAT_SUBTYPE_PCM), frame),
         "the valid bits do not fit the sample container"},
    };
    // Every case must fail and must also set the exact message, not just any error.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseWav(bytesOf(c.file), error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(WavFileTest, ReadsFilesAndReportsMissingOnes) {
    testing::TempDir dir;
    testing::writeFile(dir / "a.wav",
                       wavFileBytes(floatMixFormat(48000, 1), sampleBytes<float>({0.5f})));
    std::string error;
    const auto wav = readWavFile(dir / "a.wav", error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(wav->frames, sampleBytes<float>({0.5f}));
    // A missing file and a directory both fail with "cannot open" followed by the path.
    EXPECT_FALSE(readWavFile(dir / "b.wav", error));
    EXPECT_EQ(error, "cannot open " + (dir / "b.wav").string());
    EXPECT_FALSE(readWavFile(dir.path(), error));
    EXPECT_EQ(error, "cannot open " + dir.path().string());
}

}  // namespace
}  // namespace korvel::platform
