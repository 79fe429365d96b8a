/*
 * Tests the disk-format parameters. FormatParaParse reads a JSON list of partition rows into
 * Format_Para_1, and FormatParaToString writes it back as compact JSON. FromatDiskScript turns the
 * rows into a disk-partitioning script and records the drive letters in the struct, so the marker
 * test runs it before HideDiskAfterFormat. The null-tolerant, case-insensitive compare stringicmp
 * is checked last.
 */
#include "OrvaneInstall/bootvol/DiskFormat.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace
{
// Two rows of 60 and 40 percent; the first is flagged VHDBoot, the second UserData.
const char* const kTwoRows =
    R"({"rows":[{"Percent":60,"VHDBoot":1},{"Percent":40,"UserData":1}],"total":2,"GPT":0})";

TEST(DiskFormat, ParseCases)
{
    // Each case gives an input, whether it must parse, and the Total it then holds. A total above
    // the rows array's length is refused, and a missing total, empty rows or non-array rows fail.
    // Keys match without case, and three entries with only one object give Total 1.
    struct Case
    {
        const char* text;
        bool ok;
        int total;
    } cases[] = {
        {kTwoRows, true, 2},
        {R"({"rows":[{"Percent":60},{"Percent":40}],"total":5,"GPT":0})", false, 0},
        {R"({"rows":[{"Percent":60},{"Percent":40}],"total":1})", true, 1},
        {R"({"rows":[1,"x",{"percent":70,"VHDBOOT":2,"Other":9}],"total":2})", true, 1},
        {R"({"rows":[],"total":0})", false, 0},
        {R"({"rows":{},"total":1})", false, 0},
        {R"({"rows":[{"Percent":1}]})", false, 0},
        {R"([1,2])", false, 0},
        {"", false, 0},
        {"{", false, 0},
    };
    for (const Case& c : cases)
    {
        Format_Para_1 para{};
        EXPECT_EQ(FormatParaParse(c.text, &para), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(para.Total, c.total) << c.text;
    }
    // A null output struct is refused even for valid text.
    EXPECT_FALSE(FormatParaParse(kTwoRows, nullptr));

    Format_Para_1 para{};
    para.GPT = 7;
    ASSERT_TRUE(FormatParaParse(kTwoRows, &para));
    EXPECT_EQ(para.GPT, 0u);
    EXPECT_EQ(para.Rows[0].Percent, 60u);
    EXPECT_EQ(para.Rows[0].VHDBoot, 1u);
    EXPECT_EQ(para.Rows[1].Percent, 40u);
    EXPECT_EQ(para.Rows[1].UserData, 1u);

    Format_Para_1 lower{};
    ASSERT_TRUE(FormatParaParse(R"({"rows":[1,"x",{"percent":70,"VHDBOOT":2,"Other":9}],"total":2})", &lower));
    EXPECT_EQ(lower.Rows[0].Percent, 70u);
    EXPECT_EQ(lower.Rows[0].VHDBoot, 2u);
    // GPT absent: the style stays.
    Format_Para_1 keep{};
    keep.GPT = 1;
    ASSERT_TRUE(FormatParaParse(R"({"rows":[{"Percent":1}],"total":1})", &keep));
    EXPECT_EQ(keep.GPT, 1u);
}

TEST(DiskFormat, TextFormRoundTripsAndMatchesPythonJson)
{
    Format_Para_1 para{};
    ASSERT_TRUE(FormatParaParse(kTwoRows, &para));
    // Every row field is written in a fixed order, zeros included; the text equals what Python's
    // json.dumps gives with compact separators, so it is standard JSON with the same key order and
    // spacing.
    const std::string text = FormatParaToString(&para);
    EXPECT_EQ(text,
              R"({"rows":[{"Percent":60,"ClientLetter":0,"HideDiskMode":0,"VHDBoot":1,"UserData":0,"Writeback":0},)"
              R"({"Percent":40,"ClientLetter":0,"HideDiskMode":0,"VHDBoot":0,"UserData":1,"Writeback":0}],)"
              R"("total":2,"GPT":0})");
    CTempDir dir;
    WriteText(dir / "para.json", text);
    EXPECT_EQ(Shell("python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])),"
                    " separators=(\",\",\":\")))' " +
                    dir.File("para.json")),
              text);
    Format_Para_1 back{};
    ASSERT_TRUE(FormatParaParse(text, &back));
    EXPECT_EQ(FormatParaToString(&back), text);
    EXPECT_EQ(FormatParaToString(nullptr), "");
    Format_Para_1 empty{};
    // An all-zero struct still writes the rows array and both scalar keys.
    EXPECT_EQ(FormatParaToString(&empty), R"({"rows":[],"total":0,"GPT":0})");
}

TEST(DiskFormat, ScriptForAnMbrDisk)
{
    Format_Para_1 para{};
    ASSERT_TRUE(FormatParaParse(kTwoRows, &para));
    // Worked case: disk 1 of size 100200 gets a 200 FAT32 active partition lettered P. The 60
    // percent row gets 60000, which is 60 percent of the 100000 left, and letter Q; the last row
    // takes the rest without a size and gets R.
    EXPECT_EQ(FromatDiskScript(1, 100200, &para),
              "select disk 1\r\nclean\r\nautomount scrub noerr\r\nautomount enable noerr\r\n"
              "create partition primary size=200 noerr\r\nactive\r\nformat quick fs=FAT32\r\n"
              "assign letter=P noerr\r\ncreate partition primary size=60000 noerr\r\nformat quick fs=ntfs\r\n"
              "assign letter=Q noerr\r\ncreate partition primary noerr\r\nformat quick fs=ntfs\r\n"
              "assign letter=R noerr\r\nexit\r\n");
    EXPECT_EQ(para.BootLetter, uint32_t('P'));
    EXPECT_EQ(para.Rows[0].AssignedLetter, uint32_t('Q'));
    EXPECT_EQ(para.Rows[1].AssignedLetter, uint32_t('R'));

    // No room for a system partition: data letters start at P.
    Format_Para_1 small{};
    ASSERT_TRUE(FormatParaParse(kTwoRows, &small));
    // A size of exactly 200 leaves no system partition, so no size=200 line appears and lettering
    // starts with the first row.
    const std::string tiny = FromatDiskScript(0, 200, &small);
    EXPECT_EQ(tiny.find("size=200"), std::string::npos);
    EXPECT_EQ(small.Rows[0].AssignedLetter, uint32_t('P'));
    EXPECT_EQ(small.BootLetter, uint32_t('P'));  // the VHD-boot row became active

    // Style 2: the VHD-boot row is the active one and gives the boot letter.
    Format_Para_1 none{};
    ASSERT_TRUE(FormatParaParse(
        R"({"rows":[{"Percent":30},{"Percent":30,"VHDBoot":1},{"Percent":40}],"total":3,"GPT":2})", &none));
    // In style 2 only one active line is written, placed after the first row's letter P and before
    // the VHD-boot row's Q.
    const std::string script = FromatDiskScript(2, 100000, &none);
    EXPECT_EQ(CountOf(script, "active"), 1);
    EXPECT_EQ(none.BootLetter, uint32_t('Q'));
    EXPECT_LT(script.find("assign letter=P"), script.find("active"));
    EXPECT_LT(script.find("active"), script.find("assign letter=Q"));

    // GPT: an EFI partition and no active one.
    Format_Para_1 gpt{};
    ASSERT_TRUE(FormatParaParse(R"({"rows":[{"Percent":100,"VHDBoot":1}],"total":1,"GPT":1})", &gpt));
    // GPT style 1 converts the disk and makes a 200 EFI partition instead of marking any partition
    // active.
    const std::string g = FromatDiskScript(3, 50000, &gpt);
    EXPECT_NE(g.find("convert gpt\r\ncreate partition efi size=200 noerr\r\n"), std::string::npos);
    EXPECT_EQ(g.find("active"), std::string::npos);
}

TEST(DiskFormat, MarkersAfterFormat)
{
    CTempDir dir;
    char* old = ::getcwd(nullptr, 0);
    // Marker paths such as R:\\UserData are plain relative file names on POSIX, so the test runs
    // inside a temporary directory and restores the old one. getcwd with a null buffer allocates
    // the string freed at the end.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Format_Para_1 para{};
    ASSERT_TRUE(FormatParaParse(
        R"({"rows":[{"Percent":50,"VHDBoot":1},{"Percent":50,"UserData":1,"Writeback":1}],"total":2})", &para));
    // Run only for its side effect of storing letters in the rows: P goes to the system partition,
    // then Q and R to the rows.
    FromatDiskScript(0, 10000, &para);
    EXPECT_EQ(HideDiskAfterFormat(L"PQR", &para), L"Q:\\");
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "R:\\UserData"));
    EXPECT_TRUE(boost::filesystem::is_regular_file(dir / "R:\\DravcelDisk"));
    EXPECT_EQ(HideDiskAfterFormat(L"Z", &para), L"Z:\\");  // fewer letters than rows
    EXPECT_EQ(HideDiskAfterFormat(L"", &para), L"");
    ASSERT_EQ(::chdir(old), 0);
    ::free(old);
}

TEST(DiskFormat, NarrowCompare)
{
    // Case is ignored; when one side is null, the result is minus or plus the other string's
    // length, and two nulls compare equal.
    EXPECT_EQ(stringicmp("Percent", "PERCENT"), 0);
    EXPECT_NE(stringicmp("Percent", "Percents"), 0);
    EXPECT_LT(stringicmp("a", "b"), 0);
    EXPECT_EQ(stringicmp(nullptr, "abc"), -3);
    EXPECT_EQ(stringicmp("abcd", nullptr), 4);
    EXPECT_EQ(stringicmp(nullptr, nullptr), 0);
}
}  // namespace
