// UTF-8 conversions of the platform layer. Wide strings hold one code point per element off
// Windows (32-bit wchar_t) and UTF-16 on Windows, where a character outside the BMP takes a
// surrogate pair and a lone surrogate is no character.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win_stringapiset.h"
#include "tests/support/os/wine_skips.h"

namespace {

std::wstring units(std::initializer_list<unsigned> values) {
    std::wstring text;
    for (const unsigned value : values) {
        text.push_back(static_cast<wchar_t>(value));
    }
    return text;
}

std::optional<std::string> toUtf8(const std::wstring& text, DWORD flags = 0) {
    const int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(),
                            size, nullptr, nullptr);
    EXPECT_EQ(written, size);
    return out;
}

std::optional<std::wstring> toWide(const std::string& text, DWORD flags) {
    const int size =
        MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int written = MultiByteToWideChar(CP_UTF8, flags, text.data(),
                                            static_cast<int>(text.size()), out.data(), size);
    EXPECT_EQ(written, size);
    return out;
}

TEST(WideCharToMultiByte, EncodesEveryScalarValueAndReplacesTheRest) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"Razevi", "Razevi"},
        {L"\u00e9", "\xc3\xa9"},
        {L"\u20ac", "\xe2\x82\xac"},
        {L"\U0001F3A4", "\xf0\x9f\x8e\xa4"},
        {L"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
        {units({0xD800}), "\xef\xbf\xbd"},
        {units({0xDFFF}), "\xef\xbf\xbd"},
#if defined(_WIN32)
        {units({0xD83C, 0xDFA4}), "\xf0\x9f\x8e\xa4"},          // U+1F3A4 as its pair
        {units({0xDFA4, 0xD83C}), "\xef\xbf\xbd\xef\xbf\xbd"},  // the pair the wrong way round
        {units({0xD83C, 'a'}),
         "\xef\xbf\xbd"
         "a"},                                    // a high surrogate alone
        {units({'a', 0xD83C}), "a\xef\xbf\xbd"},  // cut off after the high half
#else
        {units({0x110000}), "\xef\xbf\xbd"},
        {units({0xFFFFFFFF}), "\xef\xbf\xbd"},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUtf8(c.wide), c.utf8);
    }
    for (const std::wstring& lone : {units({0xD800}), units({'a', 0xDC00, 'b'})}) {
        EXPECT_EQ(toUtf8(lone, WC_ERR_INVALID_CHARS), std::nullopt);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(MultiByteToWideChar, StrictDecodingRefusesEveryMalformedForm) {
    const std::string valid[] = {
        "plain",        "\xc3\xa9",    "\xe2\x82\xac", "\xf0\x9f\x8e\xa4", "\xf4\x8f\xbf\xbf",
        "\xed\x9f\xbf", "\xee\x80\x80"};
    for (const auto& text : valid) {
        const auto wide = toWide(text, MB_ERR_INVALID_CHARS);
        ASSERT_TRUE(wide.has_value()) << text;
        EXPECT_EQ(toUtf8(*wide), text) << "round trip";
    }
    const std::string invalid[] = {
        "\xc0\x80",          // overlong NUL
        "\xc1\xbf",          // overlong
        "\xe0\x80\x80",      // overlong three-byte form
        "\xf0\x80\x80\x80",  // overlong four-byte form
        "\xed\xa0\x80",      // encoded surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf5\x80\x80\x80",  // lead byte beyond the range
        "\xe2\x82",          // cut off
        "abc\xf0\x9f\x8e",   // cut off at the end
        "\x80",              // stray continuation byte
        "\xff",
    };
    for (const auto& text : invalid) {
        EXPECT_EQ(toWide(text, MB_ERR_INVALID_CHARS), std::nullopt) << testing::PrintToString(text);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(MultiByteToWideChar, LenientDecodingReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(toWide("a\xe2\x82z", 0), L"a\uFFFDz");
    EXPECT_EQ(toWide("\xf0\x9f\x8e", 0), L"\uFFFD");
    EXPECT_EQ(toWide("\xf0\x9f\x8e\xa4", 0), L"\U0001F3A4");
#if defined(_WIN32)
    // How many replacements an encoded surrogate gets is the system's own choice (Wine gives
    // two); it never decodes to a surrogate.
    const auto surrogate = toWide("\xed\xa0\x80", 0);
    ASSERT_TRUE(surrogate.has_value());
    EXPECT_FALSE(surrogate->empty());
    EXPECT_EQ(surrogate->find_first_not_of(L'\uFFFD'), std::wstring::npos);
#else
    EXPECT_EQ(toWide("\xed\xa0\x80", 0), L"\uFFFD\uFFFD\uFFFD");
#endif
}

TEST(Conversions, SizeQueriesBuffersAndTerminators) {
    // -1 converts up to and including the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9", -1, nullptr, 0), 2);

    char small[2];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20ac", 1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "x", 0, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// UTF-8 takes no flag but the error flag, and no default character.
TEST(Conversions, Utf8RefusesOtherFlagsAndADefaultCharacter) {
    KORVEL_SKIP_UNDER_WINE(korvel::testing::wine::kLenientUtf8Arguments);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x4, "x", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    char defaultChar = '?';
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"x", 1, nullptr, 0, &defaultChar, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
