// Cache-disk table: golden images both ways, short images, look-ups and
// display texts.
#include "OrvaneDll/records/ListDataHardDisk.h"

#include <gtest/gtest.h>

#include "GoldenRecords.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace
{

// Checks the cache-disk table against golden byte images in both directions. Each image is parsed
// into a _DRAVCEL_* struct and turned into a row, whose columns are compared with the golden
// texts. Columns set from those texts must then pack back into exactly the golden bytes. Further
// tests fill rows by hand to check the free-memory total, icons, letter look-ups and the texts
// FormatItem shows for each column.
class HardDiskGolden : public ::testing::Test
{
protected:
    // A fatal assertion in SetUp makes gtest skip the test body, so a missing golden set gives one
    // clear failure instead of many column mismatches.
    void SetUp() override { ASSERT_TRUE(m_Golden.Ok()) << "golden_records.py failed (python3 needed)"; }
    // Bound by reference to the object Shared() returns; the fixture does not own it.
    const GoldenRecords& m_Golden = GoldenRecords::Shared();
    CListDataHardDisk m_Table;
};

TEST_F(HardDiskGolden, InfoBothWays)
{
    GoldenCase c = m_Golden.Load("dravcel_info");
    // The size check comes first, so FromBytes is only tried on an image of the fixed record
    // length.
    ASSERT_EQ(c.bytes.size(), _DRAVCEL_DISK_INFO::kSize);
    _DRAVCEL_DISK_INFO info;
    ASSERT_TRUE(info.FromBytes(c.bytes.data(), c.bytes.size()));
    TreeListItemPtr parsed = m_Table.NewListDataItem();
    ASSERT_TRUE(CListDataHardDisk::SetItemData(parsed, &info));
    // ID is left out of the comparison because this converter leaves column 1 alone.
    ExpectColumns(parsed, c, {L"ID"});
    EXPECT_EQ(parsed->GetItemData(1), L"0");  // the info converter does not take the ID

    // Reverse direction: columns written from the golden texts must pack into exactly the golden
    // image.
    TreeListItemPtr built = m_Table.NewListDataItem();
    SetColumns(built, c);
    _DRAVCEL_DISK_INFO out;
    ASSERT_TRUE(CListDataHardDisk::GetItemData(built, &out));
    std::vector<uint8_t> produced(_DRAVCEL_DISK_INFO::kSize);
    out.ToBytes(produced.data());
    EXPECT_EQ(produced, c.bytes);
}

TEST_F(HardDiskGolden, StatusAndInfoStatus)
{
    GoldenCase s = m_Golden.Load("dravcel_status");
    _DRAVCEL_DISK_STATUS status;
    // An image one byte short must be refused before the full-size parse is tried.
    EXPECT_FALSE(status.FromBytes(s.bytes.data(), s.bytes.size() - 1));
    ASSERT_TRUE(status.FromBytes(s.bytes.data(), s.bytes.size()));
    TreeListItemPtr parsed = m_Table.NewListDataItem();
    ASSERT_TRUE(CListDataHardDisk::SetItemData(parsed, &status));
    ExpectColumns(parsed, s);
    std::vector<uint8_t> produced(_DRAVCEL_DISK_STATUS::kSize);
    status.ToBytes(produced.data());
    EXPECT_EQ(produced, s.bytes);

    GoldenCase both = m_Golden.Load("dravcel_infostatus");
    _DRAVCEL_DISK_INFOSTATUS infoStatus;
    EXPECT_FALSE(infoStatus.FromBytes(both.bytes.data(), both.bytes.size() - 1));
    ASSERT_TRUE(infoStatus.FromBytes(both.bytes.data(), both.bytes.size()));
    std::vector<uint8_t> again(_DRAVCEL_DISK_INFOSTATUS::kSize);
    infoStatus.ToBytes(again.data());
    EXPECT_EQ(again, both.bytes);
    // AddFromDiskInfo builds a row from the combined info and status record and inserts it; the
    // pair holds success and the new row.
    ListDataResult added = m_Table.AddFromDiskInfo(&infoStatus);
    ASSERT_TRUE(added.first);
    ExpectColumns(added.second, both);  // LastModify: the status's, written last
    // The same record again fails because its ID is already in the table, and a null record fails
    // too.
    EXPECT_FALSE(m_Table.AddFromDiskInfo(&infoStatus).first);
    EXPECT_FALSE(m_Table.AddFromDiskInfo(nullptr).first);
}

TEST(HardDiskTable, LettersIconsAndFreeMemory)
{
    CListDataHardDisk table;
    // Builds and inserts one row: column 1 is the ID, the letter is stored as its character code
    // (0 for none), and both cache sizes are numeric columns.
    auto add = [&](uint32_t id, int letter, int64_t mem, int64_t cur, int opened) {
        TreeListItemPtr r = table.NewListDataItem();
        r->SetItemDataValU(1, id);
        r->SetItemDataVal(CListDataHardDisk::kDiskPath, letter);
        r->SetItemDataVal(CListDataHardDisk::kMemCacheSize, mem);
        r->SetItemDataVal(CListDataHardDisk::kCurMemCacheSize, cur);
        r->SetItemDataVal(CListDataHardDisk::kOpened, opened);
        r->SetItemData(CListDataHardDisk::kName, L"disk" + std::to_wstring(id));
        ASSERT_TRUE(table.AddListData(r).first);
    };
    add(1, 'D', 1000, 300, 1);
    add(2, 0, 5000, 0, 0);    // offline: not counted
    add(3, 'F', 100, 400, 1);  // over-full cache counts as nothing free
    // 700 comes from disk 1 alone: 1000 - 300 = 700; disk 2 is skipped as not opened, and disk 3
    // adds 0 because its current size 400 exceeds its limit 100.
    EXPECT_EQ(table.GetNoUsedMemory(), 700u);
    // Icon 0 for an opened disk, 1 for a closed one, and also 1 for ID 9, which is not in the
    // table.
    EXPECT_EQ(table.GetItemIcon(1), 0);
    EXPECT_EQ(table.GetItemIcon(2), 1);
    EXPECT_EQ(table.GetItemIcon(9), 1);
    HardDiskPairs pairs;
    // Two pairs are expected, disk 1 first and disk 3 second, each holding the letter code and the
    // row's name; disk 2, with no letter and not opened, is absent.
    table.GetSSDDisks(pairs);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, static_cast<uint32_t>('D'));
    EXPECT_EQ(pairs[1].second, L"disk3");
    // FormatDiskLetter maps 0 to an empty text and a letter code to that letter followed by a
    // colon.
    EXPECT_EQ(CListDataHardDisk::FormatDiskLetter(0), L"");
    EXPECT_EQ(CListDataHardDisk::FormatDiskLetter('D'), L"D:");
    EXPECT_EQ(CListDataHardDisk::GetDiskLetter(table.GetListData(3).second), L"F:");

    // The element name is checked, and the table size afterwards shows the temporary row was not
    // inserted.
    TreeListItemPtr temp = CListDataHardDisk::GetTempListDataHardDisk();
    EXPECT_EQ(temp->GetElementName(), L"HardDiskSub");
    EXPECT_EQ(table.size(), 3);
}

TEST(HardDiskTable, DisplayTexts)
{
    CListDataHardDisk table;
    TreeListItemPtr r = table.NewListDataItem();
    // L"68" is the character code of 'D', so the path column shows D:, while a code of 0 shows
    // nothing.
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kDiskPath, L"68", r), L"D:");
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kFileCachePath, L"0", r), L"");
    // A capacity of zero shows as empty rather than as a formatted 0.
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kCapacity, L"0", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kCapacity, L"1024", r), wstring_formatbytes(1024));
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kCurMemCacheSize, L"10", r), L"");  // nothing configured
    r->SetItemDataVal(CListDataHardDisk::kMemCacheSize, 4096);
    // Once the limit column holds 4096, the current size shows as current / limit, both formatted
    // as byte counts.
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kCurMemCacheSize, L"1024", r),
              wstring_formatbytes(1024) + L" / " + wstring_formatbytes(4096));
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kReadSpeed, L"0", r), L"");
    r->SetItemDataVal(CListDataHardDisk::kWriteSpeed, 512);
    // The read-speed text shows read plus write: 512 + 512 = 1024 bytes.
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kReadSpeed, L"512", r), wstring_formatbytes(1024));
    r->SetItemDataVal(CListDataHardDisk::kWriteSpeed, INT64_MAX);
    // INT64_MAX + INT64_MAX would overflow a signed 64-bit sum; the expected text is INT64_MAX
    // itself, so the sum stops at that ceiling.
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kReadSpeed, L"9223372036854775807", r),
              wstring_formatbytes(INT64_MAX));
    // An empty percentage shows empty, and a number gets a percent sign.
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kUsagePercent, L"", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataHardDisk::kUsagePercent, L"37", r), L"37%");
}

}  // namespace
