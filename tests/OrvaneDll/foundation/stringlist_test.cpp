// Splitting separated text into IDs and strings, and joining them back.
#include "OrvaneDll/foundation/stringsystem.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

using IdSet = std::set<uint32_t>;

// Tokens go into a set, so duplicates merge, order is lost and empty tokens are skipped. Each
// token follows the sting2DWORD number rules: "0x10" gives 16 and "010" gives 10, a token with no
// number such as "x" adds 0, and "1,2" stops at the comma and gives 1. 4294967297 = 2^32 + 1 keeps
// its low 32 bits and gives 1. An empty separator keeps the whole text as one token.
TEST(SplitIDs, TokenRulesIntoASet)
{
    struct Case {
        const char* text;
        const char* separator;
        IdSet ids;
    } cases[] = {
        {"3;1;3;2", ";", {1, 2, 3}},
        {"1;;2;", ";", {1, 2}},
        {"", ";", {}},
        {";", ";", {}},
        {"0x10;010", ";", {10, 16}},
        {"1;x;2", ";", {0, 1, 2}},
        {"1,2", ";", {1}},
        {"5", "", {5}},
        {"7::8::::9", "::", {7, 8, 9}},
        {" 4;0X1f; 0x1f", ";", {0, 4, 31}},  // the prefix counts only at the very start
        {"4294967297;12abc", ";", {1, 12}},
    };
    for (const Case& c : cases) {
        // The narrow and wide forms must give the same set for each case.
        EXPECT_EQ(SplitIDs(std::string(c.text), c.separator), c.ids) << c.text;
        EXPECT_EQ(SplitIDs(s2ws(c.text), s2ws(c.separator)), c.ids) << c.text;
    }
}

TEST(SplitIDs, AddsToAGivenSetAndRemovesNothing)
{
    IdSet narrow = {9, 100};
    // This overload adds to the set it is given: 9 was already present and stays once, and 100 is
    // kept.
    SplitIDs(std::string("1;9"), narrow, ";");
    EXPECT_EQ(narrow, (IdSet{1, 9, 100}));
    IdSet wide = {9, 100};
    SplitIDs(std::wstring(L"2;3"), wide, L";");
    EXPECT_EQ(wide, (IdSet{2, 3, 9, 100}));
    // Empty text adds nothing, leaving the four IDs.
    SplitIDs(std::wstring(), wide, L";");
    EXPECT_EQ(wide.size(), 4u);
}

TEST(SplitIDs, OrderedFormsKeepTextOrderAndDuplicates)
{
    // The list and vector forms keep text order and duplicates.
    EXPECT_EQ(SplitIDs2List(L"3;1;3", L";"), (std::list<uint32_t>{3, 1, 3}));
    EXPECT_EQ(wstring2DWORDArray(L"3;1;3", L";"), (std::vector<uint32_t>{3, 1, 3}));
    // Empty tokens are dropped, here at the start, in the middle and at the end.
    EXPECT_EQ(wstring2DWORDArray(L";0x0A;;", L";"), (std::vector<uint32_t>{10}));
    EXPECT_TRUE(SplitIDs2List(L"", L";").empty());

    // Signed 64-bit parsing reads decimal only, so "0x10" stops after the 0. Out-of-range values
    // clamp to INT64_MAX and INT64_MIN instead of wrapping.
    EXPECT_EQ(wstring2longArray(L"-5;7", L";"), (std::vector<int64_t>{-5, 7}));
    EXPECT_EQ(wstring2longArray(L"0x10", L";"), (std::vector<int64_t>{0}));
    EXPECT_EQ(wstring2longArray(L"99999999999999999999;-99999999999999999999", L";"),
              (std::vector<int64_t>{INT64_MAX, INT64_MIN}));
    // Unlike the 32-bit forms, this keeps 4294967296 whole; too large a value clamps to
    // UINT64_MAX.
    EXPECT_EQ(string2DWORD64Array("4294967296;1", ";"), (std::vector<uint64_t>{4294967296ull, 1}));
    EXPECT_EQ(string2DWORD64Array("0x10", ";"), (std::vector<uint64_t>{0}));
    EXPECT_EQ(string2DWORD64Array("99999999999999999999", ";"), (std::vector<uint64_t>{UINT64_MAX}));
}

TEST(SplitStrings, KeepEmptySwitch)
{
    using V = std::vector<std::string>;
    // The third argument keeps empty tokens. "a;;b;" gives two tokens without it and four with it,
    // the last being the empty text after the final separator.
    EXPECT_EQ(SplitStrings2Vector("a;;b;", ";", false, false), (V{"a", "b"}));
    EXPECT_EQ(SplitStrings2Vector("a;;b;", ";", true, false), (V{"a", "", "b", ""}));
    EXPECT_EQ(SplitStrings2Vector(";a", ";", true, false), (V{"", "a"}));
    // An empty separator never splits, in either separator mode.
    EXPECT_EQ(SplitStrings2Vector("a;b", "", true, false), (V{"a;b"}));
    EXPECT_EQ(SplitStrings2Vector("a;b", "", true, true), (V{"a;b"}));
    // Two back-to-back separators give an empty token before, between and after them: three in
    // all.
    EXPECT_EQ(SplitStrings2Vector("abab", "ab", true, false), (V{"", "", ""}));
    // Empty input gives no tokens at all, not one empty token, in every mode and container.
    for (bool keep : {false, true})
        for (bool set : {false, true}) {
            EXPECT_TRUE(SplitStrings2Vector("", ";", keep, set).empty());
            EXPECT_TRUE(SplitStrings2List(std::wstring(), L";", keep, set).empty());
            EXPECT_TRUE(SplitStrings2Set(std::string(), ";", keep, set).empty());
        }
}

TEST(SplitStrings, SeparatorAsACharacterSet)
{
    const std::wstring text = L"one\r\ntwo\nthree\rfour\r\n\r\nfive";
    // With the fourth argument set, each separator character splits on its own, so CR, LF and CR
    // LF all end a line. Dropping empties then removes the blank lines and the gap inside each CR
    // LF.
    EXPECT_EQ(SplitStrings2List(text, L"\r\n", false, true),
              (std::list<std::wstring>{L"one", L"two", L"three", L"four", L"five"}));
    // Runs are not merged: CR LF gives an empty token between them.
    EXPECT_EQ(SplitStrings2List(std::wstring(L"a\r\nb"), L"\r\n", true, true),
              (std::list<std::wstring>{L"a", L"", L"b"}));
    // As a whole string only the pair separates; a lone LF stays in its line.
    EXPECT_EQ(SplitStrings2List(text, L"\r\n", false, false),
              (std::list<std::wstring>{L"one", L"two\nthree\rfour", L"five"}));
    // Narrow text behaves the same with two separator characters.
    EXPECT_EQ(SplitStrings2List(std::string("x,y;z"), ",;", false, true),
              (std::list<std::string>{"x", "y", "z"}));
}

TEST(SplitStrings, SetsCollapseDuplicates)
{
    // The set collapses the repeated "b" and sorts the result.
    EXPECT_EQ(SplitStrings2Set(std::string("b;a;b"), ";"), (std::set<std::string>{"a", "b"}));
    // With empties kept, the empty token joins the set once.
    EXPECT_EQ(SplitStrings2Set(std::wstring(L"b;;a;b"), L";", true, false),
              (std::set<std::wstring>{L"", L"a", L"b"}));
    // The vector form keeps both "b" tokens in text order.
    EXPECT_EQ(SplitStrings2Vector(std::wstring(L"b;a;b"), L";"), (std::vector<std::wstring>{L"b", L"a", L"b"}));
}

TEST(JoinStrings, SeparatorOnlyAfterNonEmptyText)
{
    using V = std::vector<std::wstring>;
    // A separator goes before an item whenever the joined text so far is non-empty. So {"a", "",
    // "b"} builds "a", then ";", then ";b", giving "a;;b". {"", "", "a"} gives just "a", because
    // nothing was joined before it.
    const std::pair<V, std::wstring> cases[] = {
        {{L"a", L"b", L"c"}, L"a;b;c"},
        {{L"", L"", L"a"}, L"a"},
        {{L"a", L"", L"b"}, L"a;;b"},
        {{L"a", L""}, L"a;"},
        {{}, L""},
    };
    for (const auto& [items, text] : cases) {
        EXPECT_EQ(JoinStrings(items, L";"), text);
        EXPECT_EQ(JoinStrings(std::list<std::wstring>(items.begin(), items.end()), L";"), text);
        // Narrow copies made through ws2utf8 must join to the same text.
        std::vector<std::string> narrow;
        for (const auto& item : items)
            narrow.push_back(ws2utf8(item));
        EXPECT_EQ(JoinStrings(narrow, ";"), ws2utf8(text));
        EXPECT_EQ(JoinStrings(std::list<std::string>(narrow.begin(), narrow.end()), ";"), ws2utf8(text));
    }
    EXPECT_EQ(JoinStrings(std::set<std::wstring>{L"b", L"a"}, L", "), L"a, b");
    // The set orders the empty string first, so it adds nothing and no leading separator appears.
    EXPECT_EQ(JoinStrings(std::set<std::string>{"b", "a", ""}, "_"), "a_b");
}

TEST(JoinIDs, DecimalSeparatedBySemicolon)
{
    // IDs print in decimal, joined by ';' in the container's order: the set gives ascending order,
    // and the list keeps its duplicate.
    EXPECT_EQ(JoinIDs(IdSet{3, 1, 2}), L"1;2;3");
    EXPECT_EQ(JoinIDs(std::vector<uint32_t>{}), L"");
    EXPECT_EQ(JoinIDs(std::vector<uint32_t>{0, 4294967295u, 0}), L"0;4294967295;0");
    EXPECT_EQ(JoinIDs(std::list<uint32_t>{5, 5}), L"5;5");
    const uint32_t ids[] = {7, 8};
    EXPECT_EQ(DWORDArrsy2wstring(ids, 2, L";"), L"7;8");
    EXPECT_EQ(DWORDArrsy2wstring(ids, 0, L";"), L"");
    // 260 zero IDs give 260 digits and 259 separators, 519 characters in all.
    const uint32_t zeros[260] = {};
    const std::wstring all = DWORDArrsy2wstring(zeros, 260, L";");
    EXPECT_EQ(all.size(), 260u * 2 - 1);
    EXPECT_EQ(DWORD2wstring(4294967295u), L"4294967295");
}

TEST(JoinAndSplit, IdListsRoundTrip)
{
    const IdSet ids = {0, 1, 42, 65536, 4294967295u};
    // Joining and then splitting gives back the same set, including 0, 65536 and the largest
    // 32-bit value.
    EXPECT_EQ(SplitIDs(JoinIDs(ids), L";"), ids);
}
