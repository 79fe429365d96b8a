// Formatting, hex text, number parsing, character tests and comparisons.
// TEST_BOTH_LOCALES: results must not depend on LANG.
#include "OrvaneDll/foundation/stringsystem.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds a wide string from raw code-unit values, so tests can hold units such as 0xE9, 0x1F600 or
// 0xFFFFFFFF without relying on how the source file encodes them. Each value is cast straight to
// wchar_t.
std::wstring Wide(std::initializer_list<uint32_t> units)
{
    std::wstring s;
    for (uint32_t u : units)
        s.push_back(static_cast<wchar_t>(u));
    return s;
}

}  // namespace

TEST(StringFormat, GrowsToAnyLengthAndFormatsNullAsEmpty)
{
    // The lengths sit just below, at and just above 512, then reach far past it, so text of each
    // of these sizes must come back whole.
    for (size_t n : {0u, 1u, 510u, 511u, 512u, 513u, 600u, 5000u, 100000u}) {
        const std::string text(n, 'x');
        // The %0*d check below takes its width from the int argument and pads the single digit 0
        // with zeros. For example, n = 600 gives 600 zeros, while n = 0 still prints "0", hence n
        // ? n : 1.
        EXPECT_EQ(string_format("%s", text.c_str()), text) << n;
        // Length reported by the formatter itself, not by the argument.
        EXPECT_EQ(string_format("%0*d", static_cast<int>(n), 0), std::string(n ? n : 1, '0')) << n;
    }
    // A null format is accepted and yields empty text, so callers need no check of their own.
    EXPECT_EQ(string_format(nullptr), "");
    EXPECT_EQ(string_format("%s:%d", "10.0.0.1", 3260), "10.0.0.1:3260");
}

TEST(StringFormat, WideArgumentTheLocaleCannotConvertGivesEmpty)
{
    // The process locale is never set, so only ASCII converts.
    EXPECT_EQ(string_format("[%ls]", L"abc"), "[abc]");
    // A single unit outside ASCII empties the whole result, brackets included, rather than
    // stopping after "[c".
    EXPECT_EQ(string_format("[%ls]", Wide({'c', 0xE9}).c_str()), "");
}

TEST(WstringFormat, DoublesUpToItsLimit)
{
    // Pairs such as 511/512 and 1023/1024 sit on each side of a doubling step. 262143 is the
    // longest text whose terminator still fits in the 262,144-character limit tested after the
    // loop.
    for (size_t n : {0u, 511u, 512u, 1023u, 1024u, 70000u, 262143u}) {
        const std::wstring text(n, L'y');
        EXPECT_EQ(wstring_format(L"%S", text.c_str()), text) << n;
    }
    // Text and terminator no longer fit into 262,144 characters.
    EXPECT_EQ(wstring_format(L"%S", std::wstring(262144, L'y').c_str()), L"");
    // As in the narrow form, a null format gives empty text.
    EXPECT_EQ(wstring_format(nullptr), L"");
}

TEST(WstringFormat, WideAndNarrowStringArguments)
{
    // In the wide form %S and %ls both take wide strings while %s takes a narrow one, so all three
    // argument kinds can be mixed in one call.
    EXPECT_EQ(wstring_format(L"%S|%ls|%s|%u", L"wide", L"ls", "narrow", 7u), L"wide|ls|narrow|7");
    // Wide arguments need no conversion, so even a unit above 0xFFFF survives although the locale
    // is never set.
    EXPECT_EQ(wstring_format(L"%S", Wide({0xE9, 0x1F600}).c_str()), Wide({0xE9, 0x1F600}));
    // A narrow non-ASCII argument fails under the never-set POSIX locale.
    EXPECT_EQ(wstring_format(L"[%s]", "caf\xC3\xA9"), L"");
}

TEST(FormatBytes, TwoDecimalsWithTrimAndSinglePrecision)
{
    // Units step by 1024. A fraction keeps two decimals: 1536 / 1024 = 1.5 gives "1.50KB", and
    // 100000000 / 1048576 = 95.367 gives "95.37MB". A value that rounds to a whole number drops
    // them: 1048575 / 1024 = 1023.999 gives "1024KB" and does not move up to MB, and the largest
    // value, just under 16 EB, prints "16EB".
    const std::pair<uint64_t, const wchar_t*> cases[] = {
        {0, L"0Byte"},
        {1023, L"1023Byte"},
        {1024, L"1KB"},
        {1536, L"1.50KB"},
        {1048575, L"1024KB"},
        {1048576, L"1MB"},
        {100000000, L"95.37MB"},
        {1073741823, L"1024MB"},
        {1610612736, L"1.50GB"},
        {uint64_t(1) << 40, L"1TB"},
        {(uint64_t(1) << 50) * 3, L"3PB"},
        {uint64_t(1) << 60, L"1EB"},
        {~uint64_t(0), L"16EB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(wstring_formatbytes(bytes), text) << bytes;
}

TEST(FormatBytes, WholeUnitsRoundDown)
{
    // The short form truncates instead of rounding and writes "B" instead of "Byte". So 1536 gives
    // 1KB, 1048575 (1023.999 KB) gives 1023KB, and the largest value gives 15EB where the long
    // form shows 16EB.
    const std::pair<uint64_t, const wchar_t*> cases[] = {
        {0, L"0B"},        {1023, L"1023B"},        {1024, L"1KB"},
        {1536, L"1KB"},    {1048575, L"1023KB"},    {1048576, L"1MB"},
        {~uint64_t(0), L"15EB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(wstring_formatbytesshort(bytes), text) << bytes;
}

TEST(FormatGuid, ThirdGroupIsLowerCase)
{
    const _GUID guid = {0x0A1B2C3D, 0xABCD, 0xABCD, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0xFA}};
    const std::wstring text = wstring_formatguid(&guid);
    // Every group is upper case except the third: data3 holds 0xABCD and prints "abcd", while
    // data2 holds the same value and prints "ABCD".
    EXPECT_EQ(text, L"{0A1B2C3D-ABCD-abcd-DEAD-BEEF010203FA}");
    const _GUID zero{};
    // Even an all-zero value keeps the full shape: two braces, four dashes and 32 hex digits make
    // 38 characters.
    EXPECT_EQ(wstring_formatguid(&zero).size(), 38u);
    // A null pointer gives empty text instead of a formatted value.
    EXPECT_EQ(wstring_formatguid(nullptr), L"");
}

TEST(HexText, BytesToUpperCaseHex)
{
    const unsigned char bytes[] = {0x00, 0x0A, 0xFF, 0x7F};
    std::string narrow = "old";
    std::wstring wide = L"old";
    // Each byte becomes two upper-case digits, and the earlier text "old" is replaced, not
    // appended to.
    EXPECT_TRUE(CharStr2HexStrA(bytes, 4, narrow));
    EXPECT_EQ(narrow, "000AFF7F");
    EXPECT_TRUE(CharStr2HexStrW(bytes, 4, wide));
    EXPECT_EQ(wide, L"000AFF7F");
    // Zero bytes succeed and leave the output empty.
    EXPECT_TRUE(CharStr2HexStrA(bytes, 0, narrow));
    EXPECT_EQ(narrow, "");
    narrow = "old";
    // A negative length fails, yet the output is still cleared, so callers cannot count on it
    // keeping its old value.
    EXPECT_FALSE(CharStr2HexStrA(bytes, -1, narrow));
    EXPECT_EQ(narrow, "");
    wide = L"old";
    EXPECT_FALSE(CharStr2HexStrW(bytes, -1, wide));
    EXPECT_EQ(wide, L"");
}

TEST(HexText, StrictDecodingStopsAtTheFirstFault)
{
    // Every case starts from a buffer of two 0xEE bytes, so an untouched byte shows as 0xEE.
    struct Case {
        const char* text;
        int capacity;
        bool ok;
        std::vector<int> written;  // the buffer afterwards (starts as 0xEE bytes)
    } cases[] = {
        {"0aFF", 2, true, {0x0A, 0xFF}},
        {"0aF", 2, false, {0x0A, 0xEE}},
        {"0g12", 2, false, {0xEE, 0xEE}},
        {"0102", 1, false, {0x01, 0xEE}},
        {"", 2, true, {0xEE, 0xEE}},
        {"01", 0, false, {0xEE, 0xEE}},
        {"01zz", 2, false, {0x01, 0xEE}},
    };
    // Decoding stores one byte per digit pair and stops at the first fault without undoing what it
    // wrote. "0aF" stores 0x0A and then fails on the odd last digit. "0102" with capacity 1 stores
    // 0x01 and then finds no room. "0g12" fails on its first pair and stores nothing. Empty text
    // succeeds with nothing written, while capacity 0 with any text fails.
    for (const Case& c : cases) {
        unsigned char buffer[2] = {0xEE, 0xEE};
        EXPECT_EQ(HexStr2CharStrA(c.text, buffer, c.capacity), c.ok) << c.text;
        EXPECT_EQ(buffer[0], c.written[0]) << c.text;
        EXPECT_EQ(buffer[1], c.written[1]) << c.text;
    }
}

TEST(HexText, LenientDecodingChecksCapacityPerByte)
{
    unsigned char mac[6] = {};
    // Upper- and lower-case digits mix freely, as in a MAC address text.
    EXPECT_TRUE(HexToByte("001A2b3C4D5e", 12, mac, 6));
    EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6),
              (std::vector<unsigned char>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

    unsigned char small[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // Twelve digits need six bytes but the capacity is five, so the call fails after filling the
    // five it has room for.
    EXPECT_FALSE(HexToByte("001A2B3C4D5E", 12, small, 5));
    EXPECT_EQ(small[4], 0x4D);
    EXPECT_EQ(small[5], 0xEE);  // nothing past the capacity

    unsigned char one[1] = {0xEE};
    // A single digit forms no pair, so nothing is written and the call still succeeds.
    EXPECT_TRUE(HexToByte("A", 1, one, 1));
    EXPECT_EQ(one[0], 0xEE);
    // An invalid digit does not fail the call. The results match reading each pair only up to its
    // first non-hex character: "G1" reads nothing and gives 0x00, while "1G" reads just the 1 and
    // gives 0x01.
    EXPECT_TRUE(HexToByte("G1", 2, one, 1));
    EXPECT_EQ(one[0], 0x00);
    EXPECT_TRUE(HexToByte("1G", 2, one, 1));
    EXPECT_EQ(one[0], 0x01);
    EXPECT_TRUE(HexToByte("ABC", 3, one, 1));  // odd last character ignored
    EXPECT_EQ(one[0], 0xAB);
}

TEST(NumbersFromText, DecimalOrHexWithStrtoulRules)
{
    // "010" gives 10, so a leading zero never means octal, and the 0x prefix counts only at the
    // very start ("00x10" gives 0, "1x10" gives 1). Values too large keep their low 32 bits:
    // 4294967296 = 2^32 gives 0, and 0x1ffffffff gives 0xffffffff. "-1" wraps to 4294967295, as
    // strtoul does.
    const std::pair<const char*, uint32_t> cases[] = {
        {"0x1A", 26},      {"0X1a", 26},          {"010", 10},       {"0x", 0},
        {"12abc", 12},     {"abc", 0},            {"4294967296", 0}, {"-1", 4294967295u},
        {" 7", 7},         {"", 0},               {"0xFFFFFFFF", 4294967295u},
        {"0x1ffffffff", 0xffffffffu},             {"1x10", 1},       {"00x10", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(sting2DWORD(text), value) << text;
        // The wide form must agree with the narrow one on every text.
        EXPECT_EQ(wsting2DWORD(s2ws(text)), value) << text;
    }
    // A single character converts only when it is an ASCII digit; a letter or a digit from another
    // script gives 0.
    EXPECT_EQ(wchar2DWORD(L'7'), 7u);
    EXPECT_EQ(wchar2DWORD(L'a'), 0u);
    EXPECT_EQ(wchar2DWORD(static_cast<wchar_t>(0x0667)), 0u);  // Arabic-Indic seven
}

TEST(CharacterTests, AsciiClassesOnly)
{
    // DEL is a control character and is not printable, while the space is printable.
    EXPECT_FALSE(char_is_print('\x7F'));
    EXPECT_TRUE(char_is_print(' '));
    // A byte above 0x7F is not printable, whatever the locale.
    EXPECT_FALSE(char_is_print('\xE9'));
    EXPECT_TRUE(char_is_print("ab c", 4));
    // The text forms test each character up to the given length, so one tab fails the whole text.
    EXPECT_FALSE(char_is_print("ab\tc", 4));
    EXPECT_TRUE(char_is_cntrl('\x7F'));
    EXPECT_TRUE(char_is_cntrl('\x00'));
    EXPECT_FALSE(char_is_cntrl(' '));
    EXPECT_TRUE(char_is_digit('5'));
    EXPECT_TRUE(char_is_digit("0123", 4));
    EXPECT_FALSE(char_is_digit("01a3", 4));
    EXPECT_TRUE(char_is_alphanumeric('z'));
    EXPECT_FALSE(char_is_alphanumeric('_'));
    EXPECT_TRUE(char_is_hexdigit('F'));
    EXPECT_FALSE(char_is_hexdigit('g'));

    // The wide tests follow ASCII too: an accented letter is not alpha, and a non-ASCII digit is
    // not a digit.
    EXPECT_FALSE(wchar_is_alpha(static_cast<wchar_t>(0xE9)));
    EXPECT_TRUE(wchar_is_alpha(L'Q'));
    // Empty text counts as all digits, for wide and narrow forms alike.
    EXPECT_TRUE(wchar_is_digit(L"", 0));
    EXPECT_FALSE(wchar_is_digit(static_cast<wchar_t>(0x0667)));
    EXPECT_TRUE(wchar_is_print(L"x y", 3));
    // A unit of 0xA0, outside ASCII, makes the text unprintable.
    EXPECT_FALSE(wchar_is_print(Wide({'x', 0xA0}).c_str(), 2));
    EXPECT_TRUE(wchar_is_alphanumeric(L"a1B2", 4));
    EXPECT_FALSE(wchar_is_alphanumeric(L"a-1", 3));
    EXPECT_TRUE(wchar_is_hexdigit(L'c'));
    EXPECT_TRUE(string_is_digit(""));
    EXPECT_FALSE(string_is_digit("12 "));
    EXPECT_TRUE(wstring_is_digit(L"987"));
    EXPECT_FALSE(wstring_is_digit(L"9x"));

    // 0x7F is the highest ASCII value and 0x80 the first outside it.
    EXPECT_TRUE(char_is_ascii('\x7F'));
    EXPECT_FALSE(char_is_ascii('\x80'));
    EXPECT_FALSE(wchar_is_ascii(Wide({0x80})));
    EXPECT_FALSE(wchar_is_ascii(Wide({'a', 0xFFFFFFFF}).c_str(), 2));  // unsigned, not negative
    EXPECT_TRUE(wchar_is_ascii(L"plain"));
    EXPECT_TRUE(wchar_is_ascii(L"", 0));
}

TEST(CaseInsensitiveCompare, WholeTextsAsciiFoldingAndNulls)
{
    // Case folding covers whole texts. A null side acts as empty text, and the result is then the
    // other text's length with a sign: "abc" against null gives 3, null against "abc" gives -3,
    // and two nulls compare equal.
    EXPECT_EQ(wstringicmp(L"Abc", L"aBC"), 0);
    EXPECT_EQ(wstringicmp(L"abc", nullptr), 3);
    EXPECT_EQ(wstringicmp(nullptr, L"abc"), -3);
    EXPECT_EQ(wstringicmp(static_cast<const wchar_t*>(nullptr), nullptr), 0);
    // A shorter text that is a prefix sorts first; otherwise the first differing letter decides,
    // so 'd' after 'c' makes "abd" greater.
    EXPECT_LT(wstringicmp(L"ab", L"ABC"), 0);
    EXPECT_GT(wstringicmp(L"abd", L"ABC"), 0);
    // Empty text and null compare equal, since the null side counts as length 0.
    EXPECT_EQ(stringicmp("", nullptr), 0);
    EXPECT_EQ(stringicmp("abcd", nullptr), 4);
    EXPECT_EQ(stringicmp("DISK", "disk"), 0);
    EXPECT_NE(stringicmp("disk", "disk1"), 0);
    // The std::wstring overload follows the same null rule: "x" against null gives 1.
    EXPECT_EQ(wstringicmp(std::wstring(L"Host"), L"hOST"), 0);
    EXPECT_EQ(wstringicmp(std::wstring(L"x"), nullptr), 1);
    // Two string objects are compared with the same ASCII folding.
    EXPECT_EQ(wstring2icmp(L"Name", L"nAME"), 0);
    EXPECT_NE(wstring2icmp(Wide({0xC9}), Wide({0xE9})), 0);  // only ASCII has case
    // Comparison of string objects ends at an inner terminator.
    EXPECT_EQ(wstring2icmp(std::wstring(L"ab\0x", 4), std::wstring(L"AB\0y", 4)), 0);
}

TEST(CaseInsensitiveCompare, OrderingForNameIndexes)
{
    // Keys that differ only in ASCII case count as one, so "pc-10" is rejected after "PC-10".
    std::set<std::wstring, CCaseInsensitive> names;
    EXPECT_TRUE(names.insert(L"PC-10").second);
    EXPECT_FALSE(names.insert(L"pc-10").second);  // same key ignoring case
    EXPECT_TRUE(names.insert(L"pc-1").second);
    EXPECT_TRUE(names.insert(L"Alpha").second);
    // These two names differ only in a unit outside ASCII, so they stay separate keys.
    EXPECT_TRUE(names.insert(Wide({0xC9, 'x'})).second);
    EXPECT_TRUE(names.insert(Wide({0xE9, 'x'})).second);
    const std::vector<std::wstring> order(names.begin(), names.end());
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], L"Alpha");
    EXPECT_EQ(order[1], L"pc-1");  // a prefix sorts first
    EXPECT_EQ(order[2], L"PC-10");
    // A lookup in any letter case finds the stored key.
    EXPECT_EQ(names.count(L"ALPHA"), 1u);

    // A strict weak ordering also for units beyond the signed range.
    const CCaseInsensitive less;
    const std::wstring big = Wide({0xFFFFFFFF}), small = L"a";
    // For two unequal keys exactly one direction may hold. If both calls gave the same answer, the
    // set could neither order nor find such keys.
    EXPECT_NE(less(big, small), less(small, big));
}

TEST(StringContains, AsciiCaseIgnored)
{
    // The needle matches anywhere in the text, with ASCII case ignored.
    EXPECT_TRUE(string_contains<std::wstring>(L"Disk-One", L"disk-o"));
    EXPECT_TRUE(string_contains<std::wstring>(L"Disk-One", L"ONE"));
    // An empty needle is found in any text, even an empty one, while a needle longer than the text
    // is never found.
    EXPECT_TRUE(string_contains<std::wstring>(L"anything", L""));
    EXPECT_TRUE(string_contains<std::wstring>(L"", L""));
    EXPECT_FALSE(string_contains<std::wstring>(L"", L"a"));
    EXPECT_FALSE(string_contains<std::wstring>(Wide({0xC9}), Wide({0xE9})));
    EXPECT_FALSE(string_contains<std::wstring>(L"abc", L"abcd"));
    // The match starts at index 1. After "aa" matches and the third 'a' fails against 'B', the
    // search must resume from the next start and not skip past the characters already read.
    EXPECT_TRUE(string_contains<std::wstring>(L"aaab", L"AAB"));
}

TEST(WstringCopy, StaysTerminatedWithinCapacity)
{
    wchar_t field[8];
    std::wmemset(field, L'#', 8);
    // The destination pointer is returned, so the call can be used inline.
    EXPECT_EQ(wstringcopy(field, 8, L"abc"), field);
    EXPECT_EQ(std::wstring(field), L"abc");
    // Only the text and its terminator are written; the rest of the field keeps its '#' fill.
    EXPECT_EQ(field[4], L'#');

    std::wmemset(field, L'#', 8);
    // Eight characters leave no room for a terminator in eight slots, so the last is dropped,
    // giving seven characters plus the terminator.
    wstringcopy(field, 8, L"12345678");  // as long as the capacity
    EXPECT_EQ(std::wstring(field), L"1234567");
    // A far longer source is cut the same way, within the capacity.
    wstringcopy(field, 8, std::wstring(500, L'z'));
    EXPECT_EQ(std::wstring(field), L"zzzzzzz");

    std::wmemset(field, L'#', 8);
    // Capacity 1 holds just the terminator, and nothing past it is touched.
    wstringcopy(field, 1, L"abc");
    EXPECT_EQ(field[0], L'\0');
    EXPECT_EQ(field[1], L'#');
    wstringcopy(field, 0, L"abc");
    // field[0] already held zero from the previous call, so this only shows that capacity 0 leaves
    // it zero.
    EXPECT_EQ(field[0], L'\0');
}
