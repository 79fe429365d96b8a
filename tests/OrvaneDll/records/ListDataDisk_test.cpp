// Disk table: golden images both ways, refused images, tree look-ups and
// display texts.
#include "OrvaneDll/records/ListDataDisk.h"

#include <gtest/gtest.h>

#include "GoldenRecords.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace
{

// Each test gets a fresh table; the golden script runs once per test program through the shared
// instance, and SetUp stops the test if that run failed.
class DiskGolden : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Golden.Ok()) << "golden_records.py failed (python3 needed)"; }
    const GoldenRecords& m_Golden = GoldenRecords::Shared();
    CListDataDisk m_Table;
};

TEST_F(DiskGolden, ImageParsesIntoColumnsAndColumnsProduceImage)
{
    for (const char* name : {"virdisk", "virdisk_fulltext"})
    {
        SCOPED_TRACE(name);
        GoldenCase c = m_Golden.Load(name);
        ASSERT_EQ(c.bytes.size(), _virdiskinfo::kSize);

        TreeListItemPtr parsed = m_Table.NewListDataItem();
        // First direction: bytes into a record, then each expected column text compared.
        ASSERT_TRUE(CListDataDisk::SetItemData(parsed, c.bytes.data(), c.bytes.size()));
        ExpectColumns(parsed, c);
        parsed->SetItemData(CListDataDisk::kLastModify, L"99");  // not carried

        TreeListItemPtr built = m_Table.NewListDataItem();
        // Second direction: column texts into a new record, out as a struct and back to bytes; the
        // plain image must come back byte for byte.
        SetColumns(built, c);
        _virdiskinfo info;
        ASSERT_TRUE(CListDataDisk::GetItemData(built, &info));
        std::vector<uint8_t> produced = info.ToBytes();
        if (std::string(name) == "virdisk")
            EXPECT_EQ(produced, c.bytes);
        else
        {
            // A full 260-character text comes back cut to 259 and terminated.
            EXPECT_EQ(info.m_szName[258], L'N');
            EXPECT_EQ(info.m_szName[259], L'\0');
            // The copy-from text is cut the same way, to 259 characters.
            EXPECT_EQ(std::wstring(info.m_szPersonDiskCopyFrom), std::wstring(259, L'c'));
            EXPECT_EQ(std::vector<uint8_t>(produced.begin(), produced.begin() + 64),
                      std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 64));
        }
    }
}

TEST_F(DiskGolden, RefusesShortImagesAndWrongTags)
{
    GoldenCase c = m_Golden.Load("virdisk");
    TreeListItemPtr record = m_Table.NewListDataItem();
    // A length one byte short, a changed first byte and a null pointer are each refused before
    // anything is stored, as the two column reads after them confirm.
    EXPECT_FALSE(CListDataDisk::SetItemData(record, c.bytes.data(), c.bytes.size() - 1));
    std::vector<uint8_t> wrong = c.bytes;
    wrong[0] = 0x91;  // size tag 5265
    EXPECT_FALSE(CListDataDisk::SetItemData(record, wrong.data(), wrong.size()));
    EXPECT_FALSE(CListDataDisk::SetItemData(record, nullptr, 6000));
    EXPECT_EQ(record->GetItemData(1), L"0");  // nothing written
    EXPECT_EQ(record->GetItemData(CListDataDisk::kName), L"");

    _virdiskinfo info;
    // An empty record pointer, a null info pointer and a null output each make the call fail.
    EXPECT_FALSE(CListDataDisk::SetItemData(TreeListItemPtr(), &info));
    EXPECT_FALSE(CListDataDisk::SetItemData(record, static_cast<const _virdiskinfo*>(nullptr)));
    EXPECT_FALSE(CListDataDisk::GetItemData(record, nullptr));

    GoldenCase s = m_Golden.Load("viddiskstatus");
    _viddiskstatus status;
    // 31 bytes is short of a status image and is refused; the full image reads in and writes out
    // byte for byte.
    EXPECT_FALSE(status.FromBytes(s.bytes.data(), 31));
    ASSERT_TRUE(status.FromBytes(s.bytes.data(), s.bytes.size()));
    uint8_t out[_viddiskstatus::kSize];
    status.ToBytes(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), s.bytes);
}

// Base disks 1 (red), 2 (green), 3 (blue); child 7 below 3.
class DiskTree : public ::testing::Test
{
protected:
    // Tree paths are dot-separated, so "3.7" places disk 7 under 3 as a personal system disk with
    // personal ID 12.
    void SetUp() override
    {
        Add(L"1", L"red", 1, 0, 0);
        Add(L"2", L"green", 0, 0, 0);
        Add(L"3", L"blue", 1, 0, 0);
        Add(L"3.7", L"blue-rp", 1, 1, 12);
    }
    void Add(const wchar_t* path, const wchar_t* name, int system, int personal, uint32_t personalID)
    {
        _virdiskinfo info;
        std::wstring p = path;
        // The ID is the text after the last dot, or the whole path without one: "3.7" gives 7, "2"
        // gives 2.
        info.m_dwID = static_cast<uint32_t>(std::stoul(p.substr(p.rfind(L'.') == std::wstring::npos ? 0 : p.rfind(L'.') + 1)));
        wstringcopy(info.m_szTreePath, _virdiskinfo::kTextChars, p);
        wstringcopy(info.m_szName, _virdiskinfo::kTextChars, name);
        wstringcopy(info.m_szDiskPath, _virdiskinfo::kTextChars, std::wstring(L"/d/") + name);
        info.m_bIsSystemDisk = static_cast<uint8_t>(system);
        info.m_bIsPersonal = static_cast<uint8_t>(personal);
        info.m_dwPersonalID = personalID;
        ASSERT_TRUE(m_Table.AddFromDiskInfo(&info).first) << ws2utf8(p);
    }
    // Joins the first member of each pair with a trailing comma, e.g. "1,3,".
    static std::wstring Ids(const VirdiskPairs& pairs)
    {
        std::wstring out;
        for (const auto& p : pairs)
            out += std::to_wstring(p.first) + L",";
        return out;
    }
    CListDataDisk m_Table;
};

TEST_F(DiskTree, AddedRecordsSitAtTheirPaths)
{
    EXPECT_EQ(m_Table.size(), 4);
    // GetListData does not find child 7, while get_item_all finds it below the top level.
    EXPECT_FALSE(m_Table.GetListData(7).first);
    ASSERT_TRUE(m_Table.get_item_all(7).first);
    EXPECT_TRUE(CListDataDisk::IsSubDisk(m_Table.get_item_all(7).second));
    EXPECT_FALSE(CListDataDisk::IsSubDisk(m_Table.get_item_all(3).second));
    // A new record is online until a status says otherwise.
    EXPECT_TRUE(CListDataDisk::IsOnline(m_Table.get_item_all(7).second));

    _virdiskinfo dup;
    dup.m_dwID = 7;
    wstringcopy(dup.m_szTreePath, _virdiskinfo::kTextChars, L"7");
    // ID 7 is refused a second time even at another path, and a null info is refused.
    EXPECT_FALSE(m_Table.AddFromDiskInfo(&dup).first);
    EXPECT_FALSE(m_Table.AddFromDiskInfo(nullptr).first);
}

TEST_F(DiskTree, StatusReachesChildDisk)
{
    _viddiskstatus status;
    status.m_dwID = 7;
    status.m_dwReadSpeed = 1536;
    // 1 << 40 checks that the read size column keeps all 64 bits: 1099511627776.
    status.m_nReadSize = 1ull << 40;
    status.m_bOpened = 0;
    ASSERT_TRUE(m_Table.UpdateDiskStatus(&status));
    TreeListItemPtr r = m_Table.get_item_all(7).second;
    EXPECT_EQ(r->GetItemData(CListDataDisk::kReadSpeed), L"1536");
    EXPECT_EQ(r->GetItemData(CListDataDisk::kReadSize), L"1099511627776");
    EXPECT_FALSE(CListDataDisk::IsOnline(r));
    status.m_dwID = 9;
    EXPECT_FALSE(m_Table.UpdateDiskStatus(&status));
}

TEST_F(DiskTree, NamesPathsAndRestorePoints)
{
    // IDs separated by ';' give names in the same order; an unknown ID is dropped and a repeated
    // ID listed once, so "7;3;7" gives two names.
    EXPECT_EQ(m_Table.GetDiskNames(L"3;1;2"), L"blue;red;green");
    EXPECT_EQ(m_Table.GetDiskNames(L"3;9;1"), L"blue;red");
    EXPECT_EQ(m_Table.GetDiskNames(L""), L"");
    EXPECT_EQ(m_Table.GetDiskNames(L"7;3;7"), L"blue-rp;blue");

    // "7;3" gives the path of disk 7, the first listed; an unknown ID or a list with no ID gives
    // empty text.
    EXPECT_EQ(m_Table.GetDiskPath(L"7;3"), L"/d/blue-rp");
    EXPECT_EQ(m_Table.GetDiskPath(L"9"), L"");
    EXPECT_EQ(m_Table.GetDiskPath(L";"), L"");

    // "7;1" gives 2, "7" and ";" give 1, while a list without personal disks and the empty text
    // give 0.
    EXPECT_EQ(m_Table.IsPersonalRestorePoint(L"7;1"), 2);
    EXPECT_EQ(m_Table.IsPersonalRestorePoint(L"7"), 1);
    EXPECT_EQ(m_Table.IsPersonalRestorePoint(L"1;2"), 0);
    EXPECT_EQ(m_Table.IsPersonalRestorePoint(L";"), 1);
    EXPECT_EQ(m_Table.IsPersonalRestorePoint(L""), 0);
}

TEST_F(DiskTree, DataAndSystemDiskLists)
{
    VirdiskPairs pairs;
    // An empty filter lists only disk 2, the one disk not marked as system.
    m_Table.GetDisks(pairs, L"");
    EXPECT_EQ(Ids(pairs), L"2,");
    pairs.clear();
    // Restore point 7 is included when the personal ID asked for is 12, the one it was added with.
    m_Table.GetSystemDisks(pairs, L"", 12);
    EXPECT_EQ(Ids(pairs), L"1,3,7,");
    pairs.clear();
    m_Table.GetSystemDisks(pairs, L"", 13);  // another user's restore point is left out
    EXPECT_EQ(Ids(pairs), L"1,3,");
    // The filter "3;7" picks those two IDs, and the two results from the previous call stay in
    // front.
    m_Table.GetSystemDisks(pairs, L"3;7", 12);  // appended, not cleared
    EXPECT_EQ(Ids(pairs), L"1,3,3,7,");
}

// Zero capacity, negative sizes and negative or zero times give empty text, speeds go through
// wstring_formatbytes, 999999999999999999 comes back unchanged, and the name column passes through
// as given.
TEST(DiskFormat, DisplayTexts)
{
    CListDataDisk table;
    TreeListItemPtr r = table.NewListDataItem();
    EXPECT_EQ(table.FormatItem(CListDataDisk::kCapacity, L"0", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataDisk::kReadSpeed, L"1536", r), wstring_formatbytes(1536));
    EXPECT_EQ(table.FormatItem(CListDataDisk::kReadSize, L"-4", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataDisk::kLastWriteTime, L"-5", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataDisk::kLastWriteTime, L"0", r), L"");
    std::wstring when = table.FormatItem(CListDataDisk::kLastWriteTime, L"1670409005", r);
    // Only the length and the text up to the day's first digit are checked; the rest is left open.
    EXPECT_EQ(when.size(), 20u) << ws2utf8(when);  // e.g. 2022-Dec-07 10:30:05
    EXPECT_NE(when.find(L"2022-Dec-0"), std::wstring::npos) << ws2utf8(when);
    EXPECT_EQ(table.FormatItem(CListDataDisk::kLastWriteTime, L"999999999999999999", r), L"999999999999999999");
    EXPECT_EQ(table.FormatItem(CListDataDisk::kSystemVersion, L"0.1.10.0.22621", r), L"Windows 11 (64bit)");
    EXPECT_EQ(table.FormatItem(CListDataDisk::kName, L"as is", r), L"as is");
}

}  // namespace
