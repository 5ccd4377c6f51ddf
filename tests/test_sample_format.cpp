/*
 * Checks how a WAVEFORMATEX mix format is classified into a SampleFormat, how integer samples
 * scale to float, and how mixToMono averages each frame's channels. Classification cases come from
 * the mix-format helpers and are altered a field at a time with withWord, so malformed headers can
 * be tried. Expected mono values are written as in-order channel sums divided by the count, so
 * exact equality also checks the order of addition.
 */
#include "audio/sample_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/simulated_audio/mix_format.h"
#include "tests/support/audio/audio_bytes.h"

namespace korvel::audio {
namespace {

using platform::extensibleMixFormat;
using platform::floatMixFormat;
using platform::MixFormat;
using platform::pcmMixFormat;
using ::testing::ElementsAre;
using testing::sampleBytes;

// Reads the MixFormat's bytes as the WAVEFORMATEX header that classifySampleFormat takes.
SampleFormat classify(const MixFormat& format) {
    return classifySampleFormat(reinterpret_cast<const WAVEFORMATEX*>(format.data()));
}

// Overwrites one 16-bit field at a byte offset; memcpy avoids an unaligned or type-punned store.
// The format is taken by value, so the caller's copy is unchanged.
MixFormat withWord(MixFormat format, size_t offset, WORD value) {
    std::memcpy(format.data() + offset, &value, sizeof value);
    return format;
}

// The padded frames case sets 8 where 2 channels of 16 bits fill 4 bytes, and expects Unknown.
MixFormat withBlockAlign(MixFormat format, WORD blockAlign) {
    return withWord(std::move(format), offsetof(WAVEFORMATEX, nBlockAlign), blockAlign);
}

TEST(SampleFormatTest, ClassifiesMixFormats) {
    // A sub-format other than the PCM and IEEE float ones used below.
    const GUID other = {
        0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // Tags a plain PCM header as extensible without adding the extension bytes, so it must
    // classify as Unknown.
    const MixFormat truncatedExtensible = withWord(
        pcmMixFormat(48000, 2, 16), offsetof(WAVEFORMATEX, wFormatTag), WAVE_FORMAT_EXTENSIBLE);
    // A float header widened to 64 bits with a matching 8-byte block, so only the sample width
    // makes it Unknown.
    const MixFormat float64 = withBlockAlign(
        withWord(floatMixFormat(48000, 1), offsetof(WAVEFORMATEX, wBitsPerSample), 64), 8);
    struct Case {
        const char* name;
        MixFormat format;
        SampleFormat expected;
    };
    // Extensible cases classify by the container bits (third number), with the valid bits (fourth)
    // nonzero and no larger. So 20 valid bits in 24 is Int24, 24 in 32 is Int32, and 24 in 16 or 0
    // in 16 is Unknown.
    const Case cases[] = {
        {"pcm 16", pcmMixFormat(48000, 2, 16), SampleFormat::Int16},
        {"pcm 24", pcmMixFormat(48000, 1, 24), SampleFormat::Int24},
        {"pcm 32", pcmMixFormat(48000, 6, 32), SampleFormat::Int32},
        {"pcm 8", pcmMixFormat(48000, 2, 8), SampleFormat::Unknown},
        {"float 32", floatMixFormat(48000, 2), SampleFormat::Float32},
        {"float 64", float64, SampleFormat::Unknown},
        {"ext pcm 16", extensibleMixFormat(48000, 2, 16, 16, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Int16},
        {"ext pcm 24", extensibleMixFormat(48000, 2, 24, 24, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Int24},
        {"ext pcm 20 in 24", extensibleMixFormat(48000, 2, 24, 20, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Int24},
        {"ext pcm 24 in 32", extensibleMixFormat(48000, 2, 32, 24, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Int32},
        {"ext pcm 32", extensibleMixFormat(48000, 2, 32, 32, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Int32},
        {"ext pcm valid above container",
         extensibleMixFormat(48000, 2, 16, 24, KSDATAFORMAT_SUBTYPE_PCM), SampleFormat::Unknown},
        {"ext pcm no valid bits", extensibleMixFormat(48000, 2, 16, 0, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Unknown},
        {"ext pcm 8", extensibleMixFormat(48000, 2, 8, 8, KSDATAFORMAT_SUBTYPE_PCM),
         SampleFormat::Unknown},
        {"ext float", extensibleMixFormat(48000, 6, 32, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         SampleFormat::Float32},
        {"ext float 16", extensibleMixFormat(48000, 2, 16, 16, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         SampleFormat::Unknown},
        {"ext other sub-format", extensibleMixFormat(48000, 2, 16, 16, other),
         SampleFormat::Unknown},
        {"ext without its extra bytes", truncatedExtensible, SampleFormat::Unknown},
        {"no channels", pcmMixFormat(48000, 0, 16), SampleFormat::Unknown},
        {"padded frames", withBlockAlign(pcmMixFormat(48000, 2, 16), 8), SampleFormat::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(c.format), c.expected) << c.name;
    }
    // A null header also gives Unknown.
    EXPECT_EQ(classifySampleFormat(nullptr), SampleFormat::Unknown);
}

TEST(SampleFormatTest, ConvertsIntegerSamples) {
    // Each width divides by 2^15, 2^23 or 2^31. The most negative value maps to exactly -1 and the
    // most positive falls just below 1, e.g. 32767/32768; 1<<30 over 2^31 is 0.5.
    EXPECT_EQ(int16ToFloat(-32768), -1.0f);
    EXPECT_NEAR(int16ToFloat(32767), 0.999969f, 5e-7f);
    EXPECT_EQ(int16ToFloat(32767), 32767.0f / 32768.0f);
    EXPECT_EQ(int16ToFloat(0), 0.0f);
    // 24-bit samples are three little-endian bytes, with the sign in the top bit of the last byte.
    const uint8_t min24[] = {0x00, 0x00, 0x80};
    const uint8_t max24[] = {0xFF, 0xFF, 0x7F};
    const uint8_t minusOne24[] = {0xFF, 0xFF, 0xFF};
    const uint8_t one24[] = {0x01, 0x00, 0x00};
    EXPECT_EQ(int24ToFloat(min24), -1.0f);
    EXPECT_FLOAT_EQ(int24ToFloat(max24), 0.99999988f);
    EXPECT_EQ(int24ToFloat(max24), 8388607.0f / 8388608.0f);
    EXPECT_EQ(int24ToFloat(minusOne24), -1.0f / 8388608.0f);
    EXPECT_EQ(int24ToFloat(one24), 1.0f / 8388608.0f);
    EXPECT_EQ(int32ToFloat(INT32_MIN), -1.0f);
    EXPECT_EQ(int32ToFloat(1 << 30), 0.5f);
}

TEST(SampleFormatTest, AveragesChannelsPerFrame) {
    struct Case {
        const char* name;
        SampleFormat format;
        uint16_t channels;
        std::vector<BYTE> data;
        std::vector<float> expected;
    };
    // The largest 16-bit sample, which can't reach 1.0.
    const float max16 = 32767.0f / 32768.0f;
    // Each case holds whole frames of channels samples each, and expected has one float per frame.
    const Case cases[] = {
        {"int16 mono passes through",
         SampleFormat::Int16,
         1,
         sampleBytes<int16_t>({-32768, 16384, 32767}),
         {-1.0f, 0.5f, max16}},
        {"int16 stereo",
         SampleFormat::Int16,
         2,
         sampleBytes<int16_t>({16384, -16384, 32767, 32767}),
         {0.0f, max16}},
        {"int16 six",
         SampleFormat::Int16,
         6,
         sampleBytes<int16_t>({8192, 8192, 8192, 8192, 8192, -8192}),
         {(0.25f * 5 - 0.25f) / 6.0f}},
        {"int24 mono",
         SampleFormat::Int24,
         1,
         testing::int24Bytes({-8388608, 4194304}),
         {-1.0f, 0.5f}},
        {"int24 stereo",
         SampleFormat::Int24,
         2,
         testing::int24Bytes({4194304, -2097152}),
         {(0.5f - 0.25f) / 2.0f}},
        {"int24 six",
         SampleFormat::Int24,
         6,
         testing::int24Bytes({4194304, 4194304, 0, 0, -4194304, 4194304}),
         {(0.5f + 0.5f - 0.5f + 0.5f) / 6.0f}},
        {"int32 stereo",
         SampleFormat::Int32,
         2,
         sampleBytes<int32_t>({INT32_MIN, 1 << 30}),
         {-0.25f}},
        {"int32 six",
         SampleFormat::Int32,
         6,
         sampleBytes<int32_t>({1 << 30, 1 << 30, 1 << 30, 1 << 30, 1 << 30, 1 << 30}),
         {0.5f}},
        {"float mono", SampleFormat::Float32, 1, sampleBytes<float>({0.3f, -0.7f}), {0.3f, -0.7f}},
        {"float stereo",
         SampleFormat::Float32,
         2,
         sampleBytes<float>({0.1f, 0.2f, 1.0f, -1.0f}),
         {(0.1f + 0.2f) / 2.0f, 0.0f}},
        {"float six in channel order",
         SampleFormat::Float32,
         6,
         sampleBytes<float>({1e8f, 1.0f, -1e8f, 0.5f, 0.25f, 0.25f}),
         {((((1e8f + 1.0f) + -1e8f) + 0.5f) + 0.25f + 0.25f) / 6.0f}},
    };
    for (const Case& c : cases) {
        // Prefilled with 99, so any frame mixToMono skips shows as a mismatch; its size sets the
        // frame count passed in.
        std::vector<float> mono(c.expected.size(), 99.0f);
        // An unaligned start, as a packet's data may have one.
        std::vector<BYTE> shifted(c.data.size() + 1);
        // Copying from one byte in puts the samples at an odd address, so mixToMono must read them
        // without assuming alignment.
        std::memcpy(shifted.data() + 1, c.data.data(), c.data.size());
        mixToMono(shifted.data() + 1, mono.size(), c.channels, c.format, mono.data());
        // Exact equality relies on in-order summing. In the float six case, 1e8 + 1 rounds back to
        // 1e8, -1e8 cancels it, and the rest adds to 1, giving 1/6 rather than 2/6.
        EXPECT_EQ(mono, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace korvel::audio
