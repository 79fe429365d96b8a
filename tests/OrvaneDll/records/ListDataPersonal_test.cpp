// Personal-user table: golden images both ways, refused images, personal
// disk state, status update and display texts (password never shown).
#include "OrvaneDll/records/ListDataPersonal.h"

#include <ctime>

#include <gtest/gtest.h>

#include "GoldenRecords.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataStatus.h"

namespace
{

// Tests the personal-user table against golden images in both directions. A _personalinfo image is
// parsed into row columns and compared with the golden texts, and columns set from those texts
// must pack back into the same bytes. Tests on hand-built rows cover refused images and duplicate
// IDs, and the login address stored as decimal text. They also cover display texts that hide the
// password and show online time, status updates from a _userstatus, and personal-disk state copied
// into and out of a row.
class PersonalGolden : public ::testing::Test
{
protected:
    // A fatal assertion here skips the test body, so Load never runs without golden data.
    void SetUp() override { ASSERT_TRUE(m_Golden.Ok()) << "golden_records.py failed (python3 needed)"; }
    const GoldenRecords& m_Golden = GoldenRecords::Shared();
    CListDataPersonal m_Table;
};

TEST_F(PersonalGolden, ImageParsesIntoColumnsAndColumnsProduceImage)
{
    // An image with a login address and one without it go through the same checks, and
    // SCOPED_TRACE names the case in any failure.
    for (const char* name : {"personalinfo", "personalinfo_noip"})
    {
        SCOPED_TRACE(name);
        GoldenCase c = m_Golden.Load(name);
        ASSERT_EQ(c.bytes.size(), _personalinfo::kSize);

        // Parsing leaves the copy request of the record alone.
        TreeListItemPtr parsed = m_Table.NewListDataItem();
        // The copy-request columns get values before parsing, so the test can see that the image
        // does not overwrite them; they are then left out of the golden comparison.
        parsed->SetItemData(CListDataPersonal::kPersonDiskCopyFrom, L"/keep/me.vhd");
        parsed->SetItemData(CListDataPersonal::kNewPersonDisk, L"0");
        ASSERT_TRUE(CListDataPersonal::SetItemData(parsed, c.bytes.data(), c.bytes.size()));
        ExpectColumns(parsed, c, {L"NewPersonDisk", L"PersonDiskCopyFrom"});
        EXPECT_EQ(parsed->GetItemData(CListDataPersonal::kPersonDiskCopyFrom), L"/keep/me.vhd");
        EXPECT_EQ(parsed->GetItemData(CListDataPersonal::kNewPersonDisk), L"0");

        TreeListItemPtr built = m_Table.NewListDataItem();
        SetColumns(built, c);
        _personalinfo info;
        ASSERT_TRUE(CListDataPersonal::GetItemData(built, &info));
        // ToBytes returns a vector, so the comparison covers the image length as well as every
        // byte.
        EXPECT_EQ(info.ToBytes(), c.bytes);
    }
}

TEST_F(PersonalGolden, RefusesShortImagesAndWrongTags)
{
    GoldenCase c = m_Golden.Load("personalinfo");
    TreeListItemPtr record = m_Table.NewListDataItem();
    // An image one byte short is refused.
    EXPECT_FALSE(CListDataPersonal::SetItemData(record, c.bytes.data(), c.bytes.size() - 1));
    std::vector<uint8_t> wrong = c.bytes;
    // A changed bit in byte 1 must make SetItemData refuse the image; the empty Name afterwards
    // shows the refused parse wrote nothing to the row.
    wrong[1] ^= 0x01;
    EXPECT_FALSE(CListDataPersonal::SetItemData(record, wrong.data(), wrong.size()));
    EXPECT_EQ(record->GetItemData(CListDataPersonal::kName), L"");
    // A null row is refused, and so is a null record passed to AddFromPersonalInfo.
    EXPECT_FALSE(CListDataPersonal::SetItemData(TreeListItemPtr(), c.bytes.data(), c.bytes.size()));
    EXPECT_FALSE(m_Table.AddFromPersonalInfo(nullptr).first);

    _personalinfo info;
    ASSERT_TRUE(info.FromBytes(c.bytes.data(), c.bytes.size()));
    // The first add succeeds and the same ID fails after it; ID 0 fails too, so 0 is never
    // accepted as an ID.
    EXPECT_TRUE(m_Table.AddFromPersonalInfo(&info).first);
    EXPECT_FALSE(m_Table.AddFromPersonalInfo(&info).first);  // ID taken
    info.m_dwID = 0;
    EXPECT_FALSE(m_Table.AddFromPersonalInfo(&info).first);
}

TEST(PersonalLoginAddress, StoredAsTextReadAsNumber)
{
    CListDataPersonal table;
    TreeListItemPtr r = table.NewListDataItem();
    _personalinfo info;
    // The preset 123 shows GetItemData writes the field even when the column is empty, giving 0.
    info.m_dwLastLoginIP = 123;  // overwritten
    ASSERT_TRUE(CListDataPersonal::GetItemData(r, &info));
    EXPECT_EQ(info.m_dwLastLoginIP, 0u);
    // The column holds the address as the decimal text of the 32-bit value: 3232235521 is
    // 0xC0A80001.
    r->SetItemData(CListDataPersonal::kLastLoginIP, L"3232235521");
    ASSERT_TRUE(CListDataPersonal::GetItemData(r, &info));
    EXPECT_EQ(info.m_dwLastLoginIP, 0xC0A80001u);

    // FormatItem takes the value as hex or decimal text and shows the dotted form; text that is
    // already dotted passes through, and empty or 0 shows nothing.
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginIP, L"0xC0A80001", r), L"192.168.0.1");
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginIP, L"3232235521", r), L"192.168.0.1");
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginIP, L"10.1.2.3", r), L"10.1.2.3");
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginIP, L"", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginIP, L"0", r), L"");
}

TEST(PersonalDisplay, PasswordNeverShown)
{
    CListDataPersonal table;
    TreeListItemPtr r = table.NewListDataItem();
    // Column 1 carries the row ID, here 5.
    r->SetItemData(1, L"5");
    r->SetItemData(CListDataPersonal::kName, L"alice");
    r->SetItemData(CListDataPersonal::kPassword, L"s3cret");
    ASSERT_TRUE(table.AddListData(r).first);
    // The password column must show a non-empty text that does not contain the stored password.
    std::wstring shown = table.FormatItem(CListDataPersonal::kPassword, L"s3cret", r);
    EXPECT_EQ(shown.find(L"s3cret"), std::wstring::npos);
    EXPECT_FALSE(shown.empty());

    // The display row of a list view goes through the same text.
    const _HeadMeta heads[] = {{CListDataPersonal::kName, L"Name", 100}, {CListDataPersonal::kPassword, L"Pwd", 80}};
    CListDataCell row(2, 5);
    // UpdateListDataCell is expected to fill one text per head entry, in order, with the same
    // masked text FormatItem gave above.
    r->UpdateListDataCell(&table, row, heads, 2);
    ASSERT_EQ(row.m_Texts.size(), 2u);
    EXPECT_EQ(row.m_Texts[0], L"alice");
    EXPECT_EQ(row.m_Texts[1], shown);
    for (const std::wstring& cell : row.m_Texts)
        EXPECT_EQ(cell.find(L"s3cret"), std::wstring::npos);
}

TEST(PersonalDisplay, SizesAndLoginDuration)
{
    CListDataPersonal table;
    TreeListItemPtr r = table.NewListDataItem();
    // A zero capacity shows empty, while a size shows as formatted bytes.
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kPersonDiskCapacity, L"0", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kWriteSize, L"2048", r), wstring_formatbytes(2048));
    // The login time lies 1 h 20 min 5 s (4805 s) before now, so the elapsed display is 01:20:05,
    // or 01:20:06 if the clock ticks between the two reads.
    long long since = static_cast<long long>(time(nullptr)) - (3600 + 20 * 60 + 5);
    std::wstring text = std::to_wstring(since);
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginTime, text, r), L"");  // offline
    // Elapsed time is shown only once the Online column is 1.
    r->SetItemData(CListDataPersonal::kOnline, L"1");
    std::wstring shown = table.FormatItem(CListDataPersonal::kLastLoginTime, text, r);
    EXPECT_TRUE(shown == L"01:20:05" || shown == L"01:20:06") << ws2utf8(shown);
    // A login time in the future (now - 4805 + 100000) and a zero time both show empty.
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginTime, std::to_wstring(since + 100000), r), L"");
    EXPECT_EQ(table.FormatItem(CListDataPersonal::kLastLoginTime, L"0", r), L"");
}

TEST(PersonalStatus, UpdateWritesTheFourStatusColumns)
{
    CListDataPersonal table;
    TreeListItemPtr r = table.NewListDataItem();
    // This is the only row, with ID 5, so the status for ID 6 below finds no row.
    r->SetItemData(1, L"5");
    ASSERT_TRUE(table.AddListData(r).first);
    _userstatus status;
    status.m_dwID = 5;
    status.m_bOnline = 1;
    status.m_dwReadSpeed = 77;
    // 1 << 63 is above the signed 64-bit range; the column must keep it as the unsigned decimal
    // 9223372036854775808.
    status.m_nReadSize = 1ull << 63;
    status.m_nWriteSize = 9;
    status.m_dwCpuUseRate = 50;  // not a personal-user column
    // UpdatePersonalStatus finds the row by the status ID and writes online state, read speed,
    // read size and write size.
    ASSERT_TRUE(table.UpdatePersonalStatus(&status));
    EXPECT_TRUE(CListDataPersonal::IsOnline(r));
    EXPECT_EQ(r->GetItemData(CListDataPersonal::kReadSpeed), L"77");
    EXPECT_EQ(r->GetItemData(CListDataPersonal::kReadSize), L"9223372036854775808");
    EXPECT_EQ(r->GetItemData(CListDataPersonal::kWriteSize), L"9");
    // An unknown ID and a null status both return false.
    status.m_dwID = 6;
    EXPECT_FALSE(table.UpdatePersonalStatus(&status));
    EXPECT_FALSE(table.UpdatePersonalStatus(nullptr));
}

TEST(PersonalDiskState, BothWaysLeaveTheCountAlone)
{
    CListDataPersonal table;
    TreeListItemPtr r = table.NewListDataItem();
    // Large and negative values check that each field survives the trip through text columns
    // without losing range or sign.
    PERSONAL_DISK_STATUS in;
    in.m_nUseCount = 3;
    in.m_nPersonDiskLetter = 69;
    in.m_nPersonDiskCapacity = 1ull << 63;
    in.m_nPersonDiskFileSize = 12345;
    in.m_tLastWriteTime = -2;
    in.m_tLastLoginTime = 1670400000;
    in.m_sPersonDisk = L"/p/alice.vhd";
    in.m_sPersonDiskHistory = L"a.cache;b.cache";
    in.m_sPersonDiskWriteback = L"w.cache";
    ASSERT_TRUE(CListDataPersonal::PersonalDiskToListData(&in, r));
    EXPECT_EQ(r->GetItemData(CListDataPersonal::kPersonDiskHistory), L"a.cache;b.cache");
    PERSONAL_DISK_STATUS out;
    // The use count is preset to 9 and must come back unchanged, so neither converter copies it.
    out.m_nUseCount = 9;
    ASSERT_TRUE(CListDataPersonal::PersonalDiskGetFromListData(r, &out));
    EXPECT_EQ(out.m_nUseCount, 9u);
    EXPECT_EQ(out.m_nPersonDiskLetter, 69);
    EXPECT_EQ(out.m_nPersonDiskCapacity, 1ull << 63);
    EXPECT_EQ(out.m_tLastWriteTime, -2);
    EXPECT_EQ(out.m_tLastLoginTime, 1670400000);
    EXPECT_EQ(out.m_sPersonDisk, in.m_sPersonDisk);
    EXPECT_EQ(out.m_sPersonDiskWriteback, in.m_sPersonDiskWriteback);
    // A null row and a null status are both refused.
    EXPECT_FALSE(CListDataPersonal::PersonalDiskGetFromListData(TreeListItemPtr(), &out));
    EXPECT_FALSE(CListDataPersonal::PersonalDiskToListData(nullptr, r));
}

}  // namespace
