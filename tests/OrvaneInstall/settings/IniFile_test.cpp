// The INI model and the client settings file "set.ini": parsing rules,
// the written bytes as Python's configparser reads them, refused line breaks
// and secrets kept out of the log.
#include "OrvaneInstall/settings/IniFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/SettingsFile.h"
#include "tests/support/TestSupport.h"

namespace
{
// Each case names a test, the INI text, the section and key to look up, and the value expected.
struct ParseCase
{
    const char* name;
    const wchar_t* text;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* expected;  // null: the key is not found
};

const ParseCase kParseCases[] = {
    {"header and key ignore case and blanks", L"[ Set ]\r\ncachesize = 10\r\n", L"set", L"CacheSize", L"10"},
    {"first value of a key wins", L"[s]\r\nk=1\r\nK=2\r\n", L"s", L"k", L"1"},
    {"a=b=c keeps the rest", L"[s]\r\na=b=c\r\n", L"s", L"a", L"b=c"},
    {"a==c drops the empty part", L"[s]\r\na==c\r\n", L"s", L"a", L"c"},
    {"a=b= keeps the trailing sign", L"[s]\r\na=b=\r\n", L"s", L"a", L"b="},
    {"no = gives an empty value", L"[s]\r\nflag\r\n", L"s", L"flag", L""},
    {"comment is skipped", L"[s]\r\n;k=1\r\nk=2\r\n", L"s", L"k", L"2"},
    {"empty key dropped", L"[s]\r\n=v\r\n", L"s", L"", nullptr},
    {"bare LF also ends lines", L"[s]\nk=1\nj=2", L"s", L"j", L"2"},
    {"[x without ] is a key line", L"[s]\r\n[x=1\r\n", L"s", L"[x", L"1"},
    {"keys before a header", L"a=1\r\n[s]\r\nb=2\r\n", L"", L"a", L"1"},
    {"second header switches back to its section", L"[a]\r\nx=1\r\n[b]\r\n[a]\r\ny=2\r\n", L"a", L"y", L"2"},
};

class IniParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(IniParse, FindsWhatTheLineHolds)
{
    const ParseCase& c = GetParam();
    CIniFile ini;
    ASSERT_TRUE(ini.Open(std::wstring(c.text)));
    // Starting from "unchanged" shows that GetValue leaves its output untouched when the key is
    // missing.
    std::wstring value = L"unchanged";
    EXPECT_EQ(ini.GetValue(c.section, c.key, value), c.expected != nullptr);
    EXPECT_EQ(value, c.expected ? c.expected : L"unchanged");
}

INSTANTIATE_TEST_SUITE_P(Lines, IniParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes '_'. For example, "a=b=c keeps the rest"
                             // becomes a_b_c_keeps_the_rest.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(IniFile, EmptyTextFailsAndEmptiesTheModel)
{
    CIniFile ini;
    ASSERT_TRUE(ini.Open(std::wstring(L"[s]\r\nk=1")));
    // Reopening with empty text fails and also drops the sections parsed before.
    EXPECT_FALSE(ini.Open(std::wstring()));
    EXPECT_FALSE(ini.CheckSectionExist(L"s"));
}

TEST(IniFile, NumbersAreAllDigits)
{
    CIniFile ini;
    // "12a" fails and leaves n at 7. An empty value reads as 0. 18446744073709551615 is
    // UINT64_MAX. The next number overflows, so it is refused rather than wrapped.
    ini.Open(std::wstring(L"[s]\r\nbad=12a\r\nempty=\r\nbig=18446744073709551615\r\nover=18446744073709551616\r\n"));
    uint64_t n = 7;
    EXPECT_FALSE(ini.GetValue(L"s", L"bad", n));
    EXPECT_EQ(n, 7u);
    EXPECT_TRUE(ini.GetValue(L"s", L"empty", n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ini.GetValue(L"s", L"big", n));
    EXPECT_EQ(n, UINT64_MAX);
    n = 7;
    EXPECT_FALSE(ini.GetValue(L"s", L"over", n)) << "a wrapped value would be a wrong small number";
    EXPECT_EQ(n, 7u);
    EXPECT_FALSE(ini.GetValue(L"s", L"missing", n));
}

TEST(IniFile, SaveWritesHeadersOnlyWhenNeeded)
{
    CIniFile ini;
    ini.Open(std::wstring(L"a=1"));
    // Keys before any header are written without one. Once a named section exists, the unnamed one
    // gets "[]" so that a=1 is not read back into [x].
    EXPECT_EQ(ini.Save(), L"a=1\r\n");
    ASSERT_TRUE(ini.SetValue(L"x", L"b", 2));
    EXPECT_EQ(ini.Save(), L"[]\r\na=1\r\n[x]\r\nb=2\r\n");
}

// Found by the fuzz program: the line format cannot carry a value that
// begins with "=" ("k==v" reads as v); every other value comes back.
TEST(IniFile, SavedValuesReadBackOrAreRefused)
{
    CIniFile ini;
    // '=', ';' and brackets inside a value are kept, because only the first '=' splits a line and
    // only the line start marks a comment or header.
    ASSERT_TRUE(ini.SetValue(L"s", L"plain", std::wstring(L"a=b;c [d]")));
    ASSERT_TRUE(ini.SetValue(L"s", L"inner", std::wstring(L"x = y")));
    ASSERT_TRUE(ini.SetValue(L"s", L"eq", std::wstring(L"old")));
    // Each would read back otherwise: "k==x" as x, blanks trimmed, a key
    // cut at its "=", a comment or header line.
    const std::pair<const wchar_t*, const wchar_t*> refused[] = {
        {L"eq", L"=x"},  {L"eq", L" x"},   {L"eq", L"x\t"}, {L"a=b", L"v"},
        {L";k", L"v"},   {L"[k", L"]"},    {L" k", L"v"},   {L"k ", L"v"},
    };
    // Each refused call leaves the model as it was, so the reopened section still holds exactly
    // the three accepted keys, with eq still "old".
    for (const auto& [key, value] : refused)
        EXPECT_FALSE(ini.SetValue(L"s", key, std::wstring(value))) << key << L" " << value;
    CIniFile back;
    ASSERT_TRUE(back.Open(ini.Save()));
    ASSERT_EQ(back.GetSection(L"s")->size(), 3u);
    std::wstring value;
    EXPECT_TRUE(back.GetValue(L"s", L"plain", value));
    EXPECT_EQ(value, L"a=b;c [d]");
    EXPECT_TRUE(back.GetValue(L"s", L"inner", value));
    EXPECT_EQ(value, L"x = y");
    EXPECT_TRUE(back.GetValue(L"s", L"eq", value));
    EXPECT_EQ(value, L"old");
}

TEST(IniFile, SetValueFormsAndSectionOperations)
{
    CIniFile ini;
    // -1 is written as its 32-bit unsigned form 4294967295. A byte is written as the number 200,
    // and L'Z' as its code 90. SaveSection lists keys sorted, not in the order they were set.
    EXPECT_TRUE(ini.SetValue(L"s", L"int", -1));
    EXPECT_TRUE(ini.SetValue(L"s", L"byte", static_cast<unsigned char>(200)));
    EXPECT_TRUE(ini.SetValue(L"s", L"u64", 18446744073709551615ull));
    EXPECT_TRUE(ini.SetValue(L"s", L"char", L'Z'));
    EXPECT_TRUE(ini.SetValue(L"s", L"narrow", std::string("\xC3\xA9t\xC3\xA9")));
    uint64_t n = 0;
    EXPECT_TRUE(ini.GetValue(L"s", L"int", n));
    EXPECT_EQ(n, 4294967295u);
    EXPECT_EQ(ini.SaveSection(L"S", L"\n"),
              L"byte=200\nchar=90\nint=4294967295\nnarrow=\u00e9t\u00e9\nu64=18446744073709551615\n");

    // The rename fails because "S" already names section s. CopySection refuses an existing
    // target, so the second copy fails.
    EXPECT_FALSE(ini.RenameSection(L"s", L"S")) << "names compare without case";
    EXPECT_TRUE(ini.CopySection(L"s", L"t", false));
    EXPECT_FALSE(ini.CopySection(L"s", L"t", false));
    EXPECT_TRUE(ini.RenameSection(L"t", L"u"));
    EXPECT_TRUE(ini.CheckKeyExist(L"u", L"INT"));
    EXPECT_FALSE(ini.CheckSectionExist(L"t"));

    // SetSection parses the text as section body, so a header inside it is refused. Empty text
    // leaves the section present but with no keys. SaveSection appends the separator after every
    // line, including the last.
    EXPECT_FALSE(ini.SetSection(L"u", L"[h]\r\nk=1", L"\r\n")) << "no keys before a header";
    EXPECT_TRUE(ini.SetSection(L"u", L"k=1\r\nj=2", L"\r\n"));
    EXPECT_EQ(ini.SaveSection(L"u", L";"), L"j=2;k=1;");
    EXPECT_TRUE(ini.SetSection(L"u", L"", L"\r\n"));
    EXPECT_TRUE(ini.CheckSectionExist(L"u"));
    EXPECT_EQ(ini.SaveSection(L"u", L";"), L"");

    int seen = 0;
    // EnumSection stops as soon as the callback returns false and then returns false itself. Here
    // that happens on the second section.
    EXPECT_FALSE(ini.EnumSection([&](const std::wstring&) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(ini.EnumKeyOfSection(L"none", [](auto&, auto&) { return true; }));
}

TEST(IniFile, ExportJsonForOneAndForSeveralSections)
{
    CTempDir dir;
    CIniFile ini;
    ini.Open(std::wstring(L"[a]\r\nx=1\r\n[b]\r\ny=2\r\n"));
    ASSERT_TRUE(ini.ExportJson(dir / "two.json"));
    // With several sections each one becomes a nested object. ToJson of a single section gives its
    // keys alone, escapes quotes, and gives {} when the section is empty.
    EXPECT_EQ(ReadText(dir / "two.json"), R"({"a":{"x":"1"},"b":{"y":"2"}})");
    EXPECT_EQ(Jq(ReadText(dir / "two.json"), ".b.y"), "2");
    ini.Open(std::wstring(L"[a]\r\nx=\"q\"\r\n"));
    EXPECT_EQ(ini.ToJson(), R"({"x":"\"q\""})");
    ini.Open(std::wstring(L"[a]\r\n"));
    EXPECT_EQ(ini.ToJson(), "{}");
}

// set.ini as the server's settings write it, byte for byte.
TEST(SetIni, WrittenBytesReadBackByConfigparser)
{
    CTempDir dir;
    const auto path = dir / "Boot" / "set.ini";
    boost::filesystem::create_directories(path.parent_path());
    CIniFile ini;
    // Opening a missing file fails and leaves an empty model to fill.
    EXPECT_FALSE(ini.Open(path)) << "a missing file";
    using namespace set_ini;
    ini.SetValue(kSection, kBootMode, -1);
    ini.SetValue(kSection, kMustLogin, MustLoginOf(2));
    ini.SetValue(kSection, kCacheSize, 1073741824ull);
    ini.SetValue(kSection, kKeepMode, static_cast<unsigned char>(1));
    ini.SetValue(kSection, kMapDiskLetter, L'Z');
    ini.SetValue(kSection, kLoginName, std::wstring(L"user"));
    ini.SetValue(kSection, kPassword, std::string("0123ABCD"));
    ASSERT_TRUE(ini.Save(path));

    // The expected file starts with a UTF-8 byte-order mark, uses CRLF line ends and sorts the
    // keys. MustLoginOf(2) is stored as 1.
    const std::string expected =
        "\xEF\xBB\xBF[set]\r\nBootMode=4294967295\r\nCacheSize=1073741824\r\nKeepMode=1\r\nLoginName=user\r\n"
        "MapDiskLetter=90\r\nMustLogin=1\r\nPassword=0123ABCD\r\n";
    EXPECT_EQ(ReadText(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string out;
    // optionxform=str keeps key case, and utf-8-sig drops the byte-order mark, as configparser
    // needs here.
    ASSERT_EQ(::Run("python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.optionxform=str; "
                  "c.read(sys.argv[1], encoding='utf-8-sig'); s=c['set']; "
                  "print(s['BootMode'], s['MustLogin'], s['MapDiskLetter'], s['Password'])\" '" +
                      path.string() + "'",
                  &out),
              0);
    EXPECT_EQ(Trim(out), "4294967295 1 90 0123ABCD");

    CIniFile back;
    ASSERT_TRUE(back.Open(path));
    uint64_t mode = 0;
    // Section and key names are matched without case on reading.
    EXPECT_TRUE(back.GetValue(L"SET", L"bootmode", mode));
    EXPECT_EQ(mode, 4294967295u);
    EXPECT_EQ(MustLoginBootMode(static_cast<int32_t>(mode)), -1);
    EXPECT_TRUE(CIniFile::IsNotEmpty(path));

    CIniFile empty;
    // Saving an empty model fails before the existing file is touched.
    EXPECT_FALSE(empty.Save(path)) << "an empty model";
    EXPECT_EQ(ReadText(path), expected) << "the file is untouched";
}

TEST(SetIni, MustLoginMovesTheBootModeToItsLoginForm)
{
    // Each boot mode is paired with the mode MustLoginBootMode gives it.
    const int32_t from[] = {0, 1, 2, 3, 4, 5, 6, -1};
    const int32_t to[] = {2, 1, 2, 5, 2, 5, 6, -1};
    for (size_t i = 0; i < std::size(from); ++i)
        EXPECT_EQ(set_ini::MustLoginBootMode(from[i]), to[i]) << from[i];
}

// A line break in a value would add a key line that, sorted first and
// read first, replaces the password digest.
TEST(SetIni, LineBreaksAndNulAreRefusedAndSecretsNeverLogged)
{
    CTempDir dir;
    CTempDir logDir;
    // A log system is created only when none exists yet. Deleting a null pointer at the end does
    // nothing.
    CLogSystem* log = CLogSystem::g_pLogSystem ? nullptr : new CLogSystem();
    ASSERT_NE(CLogSystem::g_pLogSystem, nullptr);
    CLogSystem::g_pLogSystem->StartLog(logDir.path(), L"ini");

    CIniFile ini;
    ASSERT_TRUE(ini.SetValue(L"set", L"Password", std::string("GOODDIGEST")));
    ASSERT_TRUE(ini.SetValue(L"set", L"LoginName", std::wstring(L"alice")));
    // The NUL case passes its length, 9, so the NUL and "SECRET2" stay in the string. A bare
    // literal would end at the NUL.
    const std::wstring evil[] = {L"x\r\nPassword=SECRET1", std::wstring(L"a\0SECRET2", 9), L"y\nSECRET3",
                                 L"z\rSECRET4"};
    for (const auto& value : evil)
    {
        // Each bad string is refused as a value, as a key and as a section name.
        EXPECT_FALSE(ini.SetValue(L"set", L"LoginName", value));
        EXPECT_FALSE(ini.SetValue(L"set", value, L"v"));
        EXPECT_FALSE(ini.SetValue(value, L"k", L"v"));
    }
    EXPECT_FALSE(ini.SetValue(L"set", L"LoginName", std::wstring(L"=SECRET7")));
    EXPECT_FALSE(ini.SetValue(L"set", L"SECRET8=x", L"v"));
    EXPECT_FALSE(ini.SetValue(L"set", L"", L"v"));
    std::wstring name;
    ASSERT_TRUE(ini.GetValue(L"set", L"LoginName", name));
    EXPECT_EQ(name, L"alice");
    // Keys whose values are secrets are accepted. The log check below then shows that neither
    // these values nor any refused text reach the log.
    ASSERT_TRUE(ini.SetValue(L"set", L"LoginPassword", std::wstring(L"SECRET5")));
    ASSERT_TRUE(ini.SetValue(L"set", L"WindowsKey", std::wstring(L"SECRET6")));
    ASSERT_TRUE(ini.Save(dir / "set.ini"));
    CIniFile back;
    ASSERT_TRUE(back.Open(dir / "set.ini"));
    std::string digest;
    // The digest still reads GOODDIGEST, so no injected Password line was written.
    ASSERT_TRUE(back.GetValue(L"set", L"Password", digest));
    EXPECT_EQ(digest, "GOODDIGEST");

    std::string logText = ReadFolderText(logDir.path());
    EXPECT_NE(logText.find("refused"), std::string::npos);
    EXPECT_EQ(logText.find("SECRET"), std::string::npos) << logText;
    delete log;
}

TEST(SetIni, SaveOnAFullDiskFailsAndKeepsTheOldFile)
{
    CTempDir dir;
    const auto path = dir / "set.ini";
    CIniFile old;
    ASSERT_TRUE(old.SetValue(L"set", L"LoginName", std::wstring(L"alice")));
    ASSERT_TRUE(old.Save(path));
    const std::string before = ReadText(path);
    CIniFile big;
    ASSERT_TRUE(big.SetValue(L"set", L"LoginName", std::wstring(8192, L'b')));
    // 8192 wide characters exceed the 4096-byte file size limit, so Save fails. The old bytes
    // remain, and a single directory entry shows no temporary file was left behind.
    EXPECT_TRUE(WithFileSizeLimit(4096, [&] {
        return !big.Save(path) && ReadText(path) == before &&
               std::distance(boost::filesystem::directory_iterator(dir.path()),
                             boost::filesystem::directory_iterator()) == 1;
    })) << "false, the old file intact, no temporary file left";
}

TEST(SetIni, PlainSettingsFileIsRewrittenCompressed)
{
    CTempDir dir;
    const auto path = dir / "client.set";
    // The false argument writes plain text. Opening the file through CIniFile rewrites it
    // compressed, and the text inside is unchanged.
    ASSERT_TRUE(COptionFile::SaveTextFile(path, L"[s]\r\nk=1\r\n", false));
    CIniFile ini;
    ASSERT_TRUE(ini.Open(path));
    std::wstring value;
    EXPECT_TRUE(ini.GetValue(L"s", L"k", value));
    std::wstring text;
    bool compressed = false;
    ASSERT_TRUE(COptionFile::ReadTextFile(path, text, compressed));
    EXPECT_TRUE(compressed);
    EXPECT_EQ(text, L"[s]\r\nk=1\r\n");
}

TEST(SetIni, UnreadableFileGivesAnEmptyModel)
{
    CTempDir dir;
    CIniFile ini;
    // A folder and an empty file both fail to open, and IsNotEmpty is false for the empty file.
    EXPECT_FALSE(ini.Open(dir.path()));  // a folder
    WriteText(dir / "empty.ini", "");
    EXPECT_FALSE(ini.Open(dir / "empty.ini"));
    EXPECT_FALSE(CIniFile::IsNotEmpty(dir / "empty.ini"));
}
}  // namespace
