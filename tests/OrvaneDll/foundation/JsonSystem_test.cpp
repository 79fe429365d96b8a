// JSON readers of both libraries and the server file browser.
#include "OrvaneDll/foundation/JsonSystem.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

namespace
{
// Parses with boost::json::parse, which throws on malformed text, so every literal passed here
// must be valid JSON.
boost::json::value J(const char* text)
{
    return boost::json::parse(text);
}

// Holds a rapidjson document parsed on construction; parse errors are not checked, so callers pass
// valid text.
struct Rapid
{
    rapidjson::Document doc;
    explicit Rapid(const char* text) { doc.Parse(text); }
};

// Writes each wchar_t as four bytes, low byte first, so L"/a" becomes 2F 00 00 00 61 00 00 00. It
// then takes zlib's crc32 seeded with 0, the value the browser's row IDs are expected to start
// from.
uint32_t ZlibCrcOfWide(const std::wstring& text)
{
    std::string bytes;
    for (wchar_t c : text)
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((static_cast<uint32_t>(c) >> (8 * i)) & 0xFF);
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}
}  // namespace

TEST(JsonSystem, BoostReaders)
{
    struct Case
    {
        const char* json;
        int64_t expected;
    };
    // A string is read as a leading integer: a leading space and a sign are allowed, "7abc" gives
    // 7 and "abc" gives 0, but "" gives the default. Booleans give 1 or 0, and doubles truncate
    // toward zero. Null, arrays and objects give the default, and the largest uint64 wraps to -1.
    const Case cases[] = {
        {R"("42")", 42}, {R"("7abc")", 7}, {R"("abc")", 0}, {R"("")", -9}, {"true", 1},     {"false", 0},
        {"3.9", 3},      {"-3.9", -3},    {"null", -9},   {"[1]", -9},   {R"({})", -9},   {R"(" -12x")", -12},
        {"18446744073709551615", -1},
        // Doubles beyond the 64-bit range saturate (a plain conversion would be undefined).
        {"1e300", INT64_MAX}, {"-1e300", INT64_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetJsonValueInt64(J(c.json), -9), c.expected) << c.json;
    // Only the low 32 bits are kept: 4294967297 is 2^32 + 1, so the result is 1.
    EXPECT_EQ(GetJsonValueDWORD(J("4294967297"), 0), 1u);

    // The boost member readers match names exactly and fall back to the default on a non-object.
    // "Big" (2^32 + 2) cuts to 2 and -1 becomes 0xFFFFFFFF. Reading a number or a nested object as
    // a narrow string gives its serialized text.
    const boost::json::value object = J(R"({"ID":5,"Name":"n","Big":4294967298,"Obj":{"a":1},"Neg":-1})");
    EXPECT_EQ(GetJsonMember(object, "ID", int64_t(0)), 5);
    EXPECT_EQ(GetJsonMember(object, "id", int64_t(-1)), -1);  // exact names
    EXPECT_EQ(GetJsonMember(J("[1]"), "ID", int64_t(8)), 8);
    EXPECT_EQ(GetJsonMemberDWORD(object, "Big", 0), 2u);
    EXPECT_EQ(GetJsonMemberDWORD(object.as_object(), "Missing", 77), 77u);
    EXPECT_EQ(GetJsonMemberDWORD(object.as_object(), "Neg", 77), 0xFFFFFFFFu);
    EXPECT_EQ(GetJsonMember(object, "Name", std::string("d")), "n");
    EXPECT_EQ(GetJsonMember(object, "ID", std::string("d")), "5");
    EXPECT_EQ(GetJsonMember(object, "Obj", std::string("d")), R"({"a":1})");
    EXPECT_EQ(GetJsonMember(object, "name", std::wstring(L"d")), L"d");
    // As text, only strings and integers convert, with uint64 max reading "-1". A double, a
    // boolean or an array gives the default.
    EXPECT_EQ(GetJsonValueString(J("18446744073709551615"), "d"), "-1");
    EXPECT_EQ(GetJsonValueString(J("1.5"), "d"), "d");
    EXPECT_EQ(GetJsonValueString(J("true"), "d"), "d");
    EXPECT_EQ(GetJsonValueString(J("[1]"), "d"), "d");
    // The escaped surrogate pair must come out as the single code point U+1F600 in the wide
    // result.
    EXPECT_EQ(GetJsonValueWstring(J(R"("\u00e9\ud83d\ude00")"), L"d"), L"\u00E9\U0001F600");
    EXPECT_EQ(GetJsonValueWstring(J("null"), L"d\u00E9"), L"d\u00E9");
}

TEST(JsonSystem, SetDwordKeepsKind)
{
    struct Case
    {
        const char* before;
        const char* after;
    };
    // SetJsonValueDWORD succeeds on every kind. A string stays a string ("5" becomes "7"), and a
    // double stays a double, which boost serializes as 7E0. Null, integers, booleans, arrays and
    // objects become the plain number.
    const Case cases[] = {
        {R"("5")", R"("7")"}, {"null", "7"}, {"5", "7"}, {"-5", "7"}, {"1.5", "7E0"}, {"true", "7"}, {"[1]", "7"},
        {R"({"a":1})", "7"},
    };
    for (const Case& c : cases)
    {
        boost::json::value v = J(c.before);
        EXPECT_TRUE(SetJsonValueDWORD(v, 7));
        EXPECT_EQ(boost::json::serialize(v), c.after) << c.before;
    }
    // The integer kind follows the old value: null becomes unsigned and a signed value stays
    // int64.
    boost::json::value fromNull = J("null");
    SetJsonValueDWORD(fromNull, 7);
    EXPECT_TRUE(fromNull.is_uint64());
    boost::json::value fromInt = J("-5");
    SetJsonValueDWORD(fromInt, 7);
    EXPECT_TRUE(fromInt.is_int64());
}

TEST(JsonSystem, RapidReaders)
{
    struct Case
    {
        const char* json;
        uint32_t expected;
    };
    // The rapidjson reader honours an 0x or 0X prefix ("0x1F" gives 31), but "010" stays decimal
    // 10. A bare "0x" gives 0, while "" gives the default. Doubles truncate, 4294967297 keeps its
    // low bits (1) and -1 becomes 0xFFFFFFFF. Booleans, null and arrays give the default.
    const Case cases[] = {
        {R"("0x1F")", 31}, {R"("010")", 10}, {R"("0X10")", 16}, {R"("0x")", 0}, {R"("")", 9}, {"12.9", 12},
        {"4294967297", 1}, {"true", 9},      {"null", 9},       {"[]", 9},      {"-1", 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
    {
        Rapid r(c.json);
        EXPECT_EQ(GetJsonValueDWORD(r.doc, 9), c.expected) << c.json;
    }
    // Unlike the boost readers, lookup here ignores letter case and takes the first match, so
    // "name" finds "first" before "second". "12x" reads as 12 and 2.7 as 2, while a boolean gives
    // the integer default. An object serializes for a narrow string but gives the wide default,
    // and a double gives the narrow default.
    Rapid object(R"({"Name":"first","NAME":"second","Id":"12x","Frac":2.7,"Flag":true,"Obj":{"a":"b"},"Num":-4})");
    EXPECT_EQ(GetJsonMember(object.doc, "name", std::string("d")), "first");  // any case, first wins
    EXPECT_EQ(GetJsonMember(object.doc, "ID", int64_t(0)), 12);
    EXPECT_EQ(GetJsonMember(object.doc, "frac", int64_t(0)), 2);
    EXPECT_EQ(GetJsonMember(object.doc, "Flag", int64_t(5)), 5);
    EXPECT_EQ(GetJsonMember(object.doc, "Missing", int64_t(5)), 5);
    EXPECT_EQ(GetJsonMember(object.doc, "Obj", std::string("d")), R"({"a":"b"})");
    EXPECT_EQ(GetJsonMember(object.doc, "Obj", std::wstring(L"d")), L"d");
    EXPECT_EQ(GetJsonMember(object.doc, "Frac", std::string("d")), "d");
    EXPECT_EQ(GetJsonMember(object.doc, "Num", std::wstring(L"d")), L"-4");
    EXPECT_EQ(GetJsonMember(object.doc, "Num", std::string("d")), "-4");
    // On an array, member reads return the default and FindJsonMemberNoCase returns null.
    Rapid array("[1]");
    EXPECT_EQ(GetJsonMember(array.doc, "Name", std::wstring(L"none")), L"none");
    EXPECT_EQ(FindJsonMemberNoCase(array.doc, "x"), nullptr);
}

namespace
{
// Gathers every row's "Name"; at() throws when "rows" or a "Name" is absent, which fails the test.
std::set<std::string> Names(const boost::json::object& reply)
{
    std::set<std::string> names;
    for (const auto& row : reply.at("rows").as_array())
        names.insert(std::string(row.at("Name").as_string()));
    return names;
}

// Fixes ID 7 and _parentId 2 so rows can be checked against them, and requires BrowerFiles to
// report success.
boost::json::object Browse(const std::string& path, const char* filter, bool folderOnly)
{
    boost::json::object request;
    request["ID"] = 7;
    request["_parentId"] = 2;
    request["Path"] = path;
    request["FileFilter"] = filter;
    request["FolderOnly"] = folderOnly ? 1 : 0;
    boost::json::value value(request);
    boost::json::object reply;
    EXPECT_TRUE(BrowerFiles(&value, reply));
    return reply;
}
}  // namespace

TEST(JsonSystem, BrowserFiltersAndRows)
{
    CTempDir f("json_browser");
    boost::filesystem::create_directory(f / "sub");
    boost::filesystem::create_directory(f / "images.d");
    WriteText(f / "a.iso", "12345");
    WriteText(f / "b.ISO", "");
    WriteText(f / "c.vhd", "x");

    // Extensions in the semicolon list are compared without letter case, so ".iso" also picks up
    // "b.ISO". The folder "images.d" appears under these filters, but with an empty filter only
    // "sub" is listed. FolderOnly drops every file, and README, which has no extension, appears
    // under ".iso".
    EXPECT_EQ(Names(Browse(f.path().string(), ".iso;.img", false)), (std::set<std::string>{"sub", "images.d", "a.iso", "b.ISO"}));
    EXPECT_EQ(Names(Browse(f.path().string(), ".iso", true)), (std::set<std::string>{"sub", "images.d"}));
    EXPECT_EQ(Names(Browse(f.path().string(), "", false)), std::set<std::string>{"sub"});
    WriteText(f / "README", "r");
    EXPECT_EQ(Names(Browse(f.path().string(), ".iso", false)), (std::set<std::string>{"sub", "images.d", "a.iso", "b.ISO", "README"}));
    EXPECT_EQ(Names(Browse(f.path().string(), "", true)), std::set<std::string>{"sub"});

    // Row IDs start at the CRC-32 of the folder text and are stable.
    boost::json::object first = Browse(f.path().string(), ".vhd", false);
    boost::json::object second = Browse(f.path().string(), ".vhd", false);
    EXPECT_EQ(boost::json::serialize(first), boost::json::serialize(second));
    // The four rows are sub, images.d, c.vhd and README.
    EXPECT_EQ(first.at("total").as_uint64(), 4u);
    const uint32_t crc = ZlibCrcOfWide(utf82ws(f.path().string()));
    std::set<uint64_t> ids;
    for (const auto& row : first.at("rows").as_array())
        ids.insert(row.at("ID").as_uint64());
    // The set leaves row order open. The expected IDs are wrapped to 32 bits, so a CRC near
    // 0xFFFFFFFF still compares.
    EXPECT_EQ(ids, (std::set<uint64_t>{crc, uint32_t(crc + 1), uint32_t(crc + 2), uint32_t(crc + 3)}));

    const std::string text = boost::json::serialize(first);
    // Key order is fixed: "total" before "rows", and each row's keys in the order listed.
    EXPECT_EQ(Jq(text, "keys_unsorted | join(\",\")"), "total,rows");
    EXPECT_EQ(Jq(text, ".rows[0] | keys_unsorted | join(\",\")"),
              "ID,_parentId,ParentPath,Name,Path,LastModify,Size,IsFolder,isLeaf");
    // A folder row has Size 0, isLeaf false, IsFolder 1 and the request's ID 7 as _parentId. A
    // file row has its byte count (1 for "x"), isLeaf true and a positive LastModify. Path is the
    // folder, "/" and the name, and ParentPath is the folder text.
    EXPECT_EQ(Jq(text, ".rows[] | select(.Name == \"sub\") | [.Size, .isLeaf, .IsFolder, ._parentId] | @csv"),
              "0,false,1,7");
    EXPECT_EQ(Jq(text, ".rows[] | select(.Name == \"c.vhd\") | [.Size, .isLeaf, .IsFolder, (.LastModify > 0)] | @csv"),
              "1,true,0,true");
    EXPECT_EQ(Jq(text, ".rows[] | select(.Name == \"c.vhd\") | .Path"), f.path().string() + "/c.vhd");
    EXPECT_EQ(Jq(text, ".rows[0].ParentPath"), f.path().string());

    // A missing folder lists nothing; the empty path gives the root row.
    EXPECT_EQ(Browse(f.path().string() + "/missing", ".iso", false).at("total").as_uint64(), 0u);
    // The root row takes ID 8, one past the request's 7, and carries no ParentPath. A null request
    // still succeeds, and its root row's ID is 1.
    boost::json::object root = Browse("", "", false);
    EXPECT_EQ(boost::json::serialize(root),
              R"({"total":1,"rows":[{"ID":8,"_parentId":2,"Name":"/","Path":"/","LastModify":0,"Size":0,"IsFolder":1,"isLeaf":false}]})");
    boost::json::object noRequest;
    EXPECT_TRUE(BrowerFiles(static_cast<const boost::json::value*>(nullptr), noRequest));
    EXPECT_EQ(noRequest.at("rows").as_array()[0].at("ID").as_uint64(), 1u);
}

TEST(JsonSystem, RapidBrowserAndTextListing)
{
    CTempDir f("json_browser");
    boost::filesystem::create_directory(f / "sub");
    WriteText(f / "x.vhd", "123");
    // The lower-case "id" and upper-case "PATH" are found regardless of case. Replies built with
    // rapidjson carry fewer row keys, and their IDs count up from the request's 10 as 11 and 12.
    Rapid request(("{\"id\":10,\"PATH\":\"" + f.path().string() + "\"}").c_str());
    rapidjson::Document reply;
    reply.SetObject();
    ASSERT_TRUE(BrowerFiles(&request.doc, reply));
    const std::string text = CompactJson(reply);
    EXPECT_EQ(Jq(text, "keys_unsorted | join(\",\")"), "total,rows");
    EXPECT_EQ(Jq(text, ".rows[0] | keys_unsorted | join(\",\")"), "ID,Name,Path,LastModify,Size,IsFolder");
    EXPECT_EQ(Jq(text, "[.rows[].ID] | sort | join(\",\")"), "11,12");
    EXPECT_EQ(Jq(text, ".rows[] | select(.Name == \"x.vhd\") | [.Size, .IsFolder] | @csv"), "3,0");

    // EnumDirJson returns text without spaces; its rows hold names relative to the folder and IDs
    // counted from 1.
    const std::string listing = EnumDirJson(f.path().string());
    EXPECT_EQ(listing.find(' '), std::string::npos);  // compact
    EXPECT_EQ(Jq(listing, ".total"), "2");
    EXPECT_EQ(Jq(listing, "[.rows[].Path] | sort | join(\",\")"), "sub,x.vhd");  // relative paths
    EXPECT_EQ(Jq(listing, "[.rows[].ID] | sort | join(\",\")"), "1,2");

    // Bad requests: the record is left for a null pointer or a non-object.
    FILEBROWERINFO_ info;
    info.ID = 3;
    EXPECT_FALSE(JsonToFileBrowerInfo(J("[1]"), &info));
    EXPECT_FALSE(JsonToFileBrowerInfo(J("{}"), nullptr));
    Rapid notObject("5");
    EXPECT_FALSE(JsonToFileBrowerInfo(notObject.doc, &info));
    EXPECT_EQ(info.ID, 3u);
    // The string "9" reads as 9, FolderOnly 257 is stored as 1, the filter becomes wide text and
    // LastModify -1 stays -1.
    EXPECT_TRUE(JsonToFileBrowerInfo(J(R"({"ID":"9","FolderOnly":257,"FileFilter":".iso","LastModify":-1})"), &info));
    EXPECT_EQ(info.ID, 9u);
    EXPECT_EQ(info.FolderOnly, 1);
    EXPECT_EQ(info.FileFilter, L".iso");
    EXPECT_EQ(info.LastModify, -1);
    boost::json::array rows;
    // A null record adds no row.
    FileBrowerInfoToJson(nullptr, rows);
    EXPECT_TRUE(rows.empty());
    info.LastModify = -1;  // unreadable time, taken as unsigned
    FileBrowerInfoToJson(&info, rows);
    // -1 seen as unsigned 64-bit is 2^64 - 1.
    EXPECT_EQ(rows[0].at("LastModify").as_uint64(), 18446744073709551615ull);
}
