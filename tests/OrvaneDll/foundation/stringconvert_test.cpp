// Text conversion between wide, locale, UTF-8 and UTF-16 forms.
// TEST_BOTH_LOCALES: runs under LANG=C.UTF-8 and LANG=C; the locale cases
// read the environment to know which behaviour to expect.
#include "OrvaneDll/foundation/stringsystem.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace {

// Each int becomes one raw byte, so values 0x80 to 0xFF can build invalid UTF-8.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Builds wide text from raw code values, including values that are not scalar values, such as
// surrogates or values above 0x10FFFF.
std::wstring Wide(std::initializer_list<uint32_t> units)
{
    std::wstring s;
    for (uint32_t u : units)
        s.push_back(static_cast<wchar_t>(u));
    return s;
}

std::u16string U16(std::initializer_list<uint16_t> units)
{
    std::u16string s;
    for (uint16_t u : units)
        s.push_back(static_cast<char16_t>(u));
    return s;
}

// Checks LC_ALL, LC_CTYPE and LANG in that order, and the first one that is set and non-empty
// decides. Only the exact substring UTF-8 counts. With none set, the C locale is assumed, so the
// result is false.
bool EnvironmentIsUtf8()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return std::string(value).find("UTF-8") != std::string::npos;
    }
    return false;
}

}  // namespace

TEST(Utf8Conversion, EncodesScalarValuesAndDropsTheRest)
{
    // U+00E9 is 11101001 in binary. Its top five bits, 00011, fill the lead 110xxxxx as C3, and
    // its low six bits, 101001, fill 10xxxxxx as A9.
    EXPECT_EQ(ws2utf8(Wide({0xE9})), Bytes({0xC3, 0xA9}));
    EXPECT_EQ(ws2utf8(Wide({0x10FFFF})), Bytes({0xF4, 0x8F, 0xBF, 0xBF}));
    // Values past 0x10FFFF and surrogates are dropped with no replacement, so only the letters
    // between them remain.
    EXPECT_EQ(ws2utf8(Wide({'a', 0x110000, 'b', 0xD800, 'c', 0xFFFFFFFF, 'd'})), "abcd");
    // An embedded zero is encoded like any other character, so a length-3 string is needed for the
    // comparison.
    EXPECT_EQ(ws2utf8(Wide({'x', 0, 'y'})), std::string("x\0y", 3));
    EXPECT_EQ(ws2utf8(L""), "");
}

// In these cases a truncated sequence ends the text, and a broken sequence consumes both its lead
// and the byte that broke it. Lone bad bytes are dropped one at a time, and no replacement
// character is ever produced.
TEST(Utf8Conversion, DecodesByTheDropRules)
{
    struct Case {
        const char* what;
        std::string in;
        std::wstring out;
    } cases[] = {
        {"two-byte", Bytes({0xC3, 0xA9}), Wide({0xE9})},
        {"truncated tail ends the text", Bytes({0x41, 0xC3}), L"A"},
        {"broken sequence eats the offending byte", Bytes({0xC3, 0x41, 0x42}), L"B"},
        {"overlong two-byte leads dropped alone", Bytes({0xC0, 0xAF}), L""},
        {"overlong three-byte", Bytes({0xE0, 0x80, 0x80}), L""},
        {"surrogate", Bytes({0xED, 0xA0, 0x80}), L""},
        {"above 0x10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), L""},
        {"byte-order mark stays", Bytes({0xEF, 0xBB, 0xBF, 0x41}), Wide({0xFEFF, 'A'})},
        {"stray continuation dropped alone", Bytes({0x80, 'a', 0xBF}), L"a"},
        {"F5-FF dropped alone", Bytes({0xF5, 'a', 0xFF, 'b'}), L"ab"},
        {"four-byte broken at the third", Bytes({0xF0, 0x9F, 'z', 'q'}), L"q"},
        {"four-byte truncated", Bytes({'a', 0xF0, 0x9F, 0x98}), L"a"},
        {"four-byte", Bytes({0xF0, 0x9F, 0x98, 0x80}), Wide({0x1F600})},
        {"zero byte", std::string("a\0b", 3), Wide({'a', 0, 'b'})},
        {"empty", "", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf82ws(c.in), c.out) << c.what;
}

TEST(Utf16Conversion, EncodesAndDecodesByTheDropRules)
{
    // 0x1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give the high unit 0xD800+0x3D =
    // 0xD83D, and its low ten bits, 0x200, give the low unit 0xDC00+0x200 = 0xDE00.
    EXPECT_EQ(to_utf16(Wide({0x1F600})), U16({0xD83D, 0xDE00}));
    EXPECT_EQ(to_utf16(L"A"), U16({0x0041}));
    EXPECT_EQ(to_utf16(Wide({'a', 0xDC00, 'b', 0x110000})), u"ab");
    // The string overload decodes UTF-8 first, so the truncated trailing C3 is dropped, as in
    // utf82ws.
    EXPECT_EQ(to_utf16(Bytes({0xF0, 0x9F, 0x98, 0x80, 0xC3})), U16({0xD83D, 0xDE00}));
    EXPECT_EQ(to_utf16(std::string()), u"");
    EXPECT_EQ(to_utf16(std::wstring()), u"");

    struct Case {
        const char* what;
        std::u16string in;
        std::wstring out;
    } cases[] = {
        {"pair", U16({0xD83D, 0xDE00}), Wide({0x1F600})},
        {"lone low dropped alone", U16({0xDE00, 0x0041}), L"A"},
        {"high then other drops both", U16({0xD83D, 0x0041, 0x0042}), L"B"},
        {"high at the end dropped", U16({0x0041, 0xD83D}), L"A"},
        {"high then high drops both", U16({0xD800, 0xD800, 0xDC00, 'x'}), L"x"},
        {"empty", u"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf16_to_wstring(c.in), c.out) << c.what;
}

// Python's codecs are the peer: every scalar value must encode to exactly
// its bytes, and decode back.
TEST(UtfPeer, EveryScalarValueMatchesPython)
{
    std::string utf8, utf16Bytes;
    {
        CTempDir dir("orvane_unicode");
        ASSERT_FALSE(dir.path().empty());
        // The Python script writes every scalar value into all.utf8 and all.utf16le in the folder.
        // Both files are read inside this scope, so the folder is removed right after.
        const std::string command = "python3 " ORVANE_TEST_SRC_DIR "/unicode_peer.py " + dir.path().string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        utf8 = ReadText(dir / "all.utf8");
        utf16Bytes = ReadText(dir / "all.utf16le");
    }

    std::wstring all;
    // Collects all code points except the 0x800 surrogates D800 to DFFF, in ascending order:
    // 0x110000 - 0x800 = 1112064 characters.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF)
            all.push_back(static_cast<wchar_t>(c));
    ASSERT_EQ(all.size(), 0x110000u - 0x800u);

    ASSERT_EQ(utf16Bytes.size() % 2, 0u);
    std::u16string utf16;
    // The bytes are read as little-endian pairs: the first byte is the low half of each unit.
    for (size_t i = 0; i < utf16Bytes.size(); i += 2)
        utf16.push_back(static_cast<char16_t>(static_cast<unsigned char>(utf16Bytes[i]) |
                                              (static_cast<unsigned char>(utf16Bytes[i + 1]) << 8)));

    // EXPECT_TRUE on a comparison prints only the expression on failure, not strings of a million
    // characters.
    EXPECT_TRUE(ws2utf8(all) == utf8);
    EXPECT_TRUE(utf82ws(utf8) == all);
    EXPECT_TRUE(to_utf16(all) == utf16);
    EXPECT_TRUE(to_utf16(utf8) == utf16);
    EXPECT_TRUE(utf16_to_wstring(utf16) == all);
}

// Random bytes: whatever survives decoding must re-encode to valid UTF-8 that
// decodes to the same text (and the sanitizers watch the reads).
TEST(UtfRobustness, RandomInputDecodesToValidText)
{
    // A fixed seed keeps the 20000 rounds the same on each run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        const int n = length(rng);
        for (int i = 0; i < n; ++i)
            in.push_back(static_cast<char>(byte(rng)));
        const std::wstring wide = utf82ws(in);
        for (wchar_t c : wide) {
            const uint32_t u = static_cast<uint32_t>(c);
            ASSERT_TRUE(u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF));
        }
        ASSERT_EQ(utf82ws(ws2utf8(wide)), wide);
        // Each decoded character needs at least one byte, so the result is never longer than the
        // input.
        ASSERT_LE(wide.size(), in.size());

        std::u16string units;
        // Pairs of bytes become big-endian units, and an odd last byte is left out.
        for (int i = 0; i + 1 < n; i += 2)
            units.push_back(static_cast<char16_t>((static_cast<unsigned char>(in[i]) << 8) |
                                                  static_cast<unsigned char>(in[i + 1])));
        // Bias toward surrogates so the pairing rules are exercised.
        for (char16_t& u : units)
            if (byte(rng) < 96)
                u = static_cast<char16_t>(0xD800 | (u & 0x7FF));
        // About 96 in 256 units were forced into D800 to DFFF, mixing high and low surrogates at
        // random. Decoding only removes units, so re-encoding never gives more units than came in.
        const std::wstring fromUtf16 = utf16_to_wstring(units);
        ASSERT_EQ(to_utf16(fromUtf16).size() <= units.size(), true);
        ASSERT_EQ(utf16_to_wstring(to_utf16(fromUtf16)), fromUtf16);
    }
}

// ws2s and s2ws use the locale's multibyte form, so the expected bytes depend on
// EnvironmentIsUtf8. Plain ASCII must pass through unchanged under either locale.
TEST(LocaleConversion, FollowsTheEnvironmentLocale)
{
    EXPECT_EQ(ws2s(L""), "");
    EXPECT_EQ(s2ws(""), L"");
    EXPECT_EQ(ws2s(L"plain ASCII /tmp/x"), "plain ASCII /tmp/x");
    EXPECT_EQ(s2ws("plain ASCII /tmp/x"), L"plain ASCII /tmp/x");

    const std::wstring accented = Wide({'c', 'a', 'f', 0xE9});
    const std::string accentedUtf8 = Bytes({'c', 'a', 'f', 0xC3, 0xA9});
    if (EnvironmentIsUtf8()) {
        EXPECT_EQ(ws2s(accented), accentedUtf8);
        EXPECT_EQ(s2ws(accentedUtf8), accented);
        // Invalid or truncated bytes give nothing, not the valid prefix.
        EXPECT_EQ(s2ws(Bytes({'a', 'b', 0xC3, 0x28})), L"");
        EXPECT_EQ(s2ws(Bytes({'a', 'b', 0xC3})), L"");
        // A unit that is not a scalar value cannot be represented.
        EXPECT_EQ(ws2s(Wide({'a', 0xD800})), "");
    } else {
        // In the C locale the accented character has no multibyte form, so the whole conversion
        // fails to an empty string in each direction.
        EXPECT_EQ(ws2s(accented), "");
        EXPECT_EQ(s2ws(accentedUtf8), L"");
        EXPECT_EQ(s2ws(Bytes({'a', 0x80})), L"");
    }
}
