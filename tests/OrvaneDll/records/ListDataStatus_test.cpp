// Status records, the generic record and the class table.
#include "OrvaneDll/records/ListDataStatus.h"

#include <cstring>

#include <gtest/gtest.h>

#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataBytes.h"

using namespace listdata_bytes;

namespace
{
// Tests the status records and the row classes that wrap them. Server, multicast, user and class
// records are written to bytes and checked field by field at fixed little-endian offsets, and a
// wrong size tag or short buffer must be refused. The row classes are checked for markup export,
// for update from a status struct and for clear. A generic record is carried through markup export
// and re-import, and a class table is checked for round-tripping class records and listing classes
// in sort order.
TEST(StatusRecords, NewServerStatusExportsItemWithIdOneAndZeros)
{
    CListDataStatus status;
    CMarkup markup;
    ASSERT_TRUE(status.Export(markup, TREELIST_XML_ATTRIBUTES, -1));
    // ResetPos rewinds the markup, so FindElem searches from the start of what Export wrote.
    markup.ResetPos();
    ASSERT_TRUE(markup.FindElem(L"Item"));
    EXPECT_EQ(markup.GetAttrib(L"ID"), L"1");
    // Every column of the status meta table must appear: numeric ones as "0" and text ones as
    // empty.
    for (int i = 0; i < CListDataStatus::m_StatusMetaCount; ++i)
    {
        const auto& column = CListDataStatus::m_StatusMeta[i];
        EXPECT_EQ(markup.GetAttrib(column.name), column.numeric ? L"0" : L"") << column.name;
    }
    EXPECT_FALSE(markup.FindElem());  // one element only
}

TEST(StatusRecords, ServerStatusFromBytesAndClear)
{
    _serverstatus in;
    in.m_dwOnlineUser = 7;
    in.m_dwTotalUser = 40;
    // All-ones values check that 32-bit and 64-bit unsigned fields come out as their full unsigned
    // decimal, never as negatives.
    in.m_dwReadSpeed = 0xFFFFFFFFu;
    in.m_nReadSize = 0xFFFFFFFFFFFFFFFFull;  // above the signed range: unsigned setter
    in.m_nWriteSize = 5;
    in.m_tOnlineTime = -2;
    in.m_dwCpuUseRate = 55;
    in.m_dwCpuTemperature = 61;
    in.m_nAvailMemory = 1ull << 40;
    in.m_nTotalMemory = 1ull << 41;
    uint8_t bytes[_serverstatus::kSize];
    // Writing the record to bytes and parsing it back means UpdateStatus gets a struct that went
    // through the byte image.
    in.ToBytes(bytes);
    _serverstatus out;
    ASSERT_TRUE(out.FromBytes(bytes, sizeof bytes));

    CListDataStatus status;
    // The partitions text is set before the update; clear must leave it in place, as checked
    // below.
    status.SetItemData(CListDataStatus::kPartitions, L"C: 10GB");
    ASSERT_TRUE(status.UpdateStatus(&out));
    EXPECT_EQ(status.GetItemData(CListDataStatus::kOnlineUser), L"7");
    EXPECT_EQ(status.GetItemData(CListDataStatus::kReadSpeed), L"4294967295");
    EXPECT_EQ(status.GetItemData(CListDataStatus::kReadSize), L"18446744073709551615");
    EXPECT_EQ(status.GetItemData(CListDataStatus::kOnlineTime), L"-2");
    // 1 << 41 = 2199023255552.
    EXPECT_EQ(status.GetItemData(CListDataStatus::kTotalMemory), L"2199023255552");
    EXPECT_EQ(status.GetItemData(CListDataStatus::kCpuTemperature), L"61");

    status.clear();
    // After clear these numeric columns read "0", while the partitions text and ID 1 remain.
    for (uint32_t id : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 13u})
        EXPECT_EQ(status.GetItemData(id), L"0") << id;
    EXPECT_EQ(status.GetItemData(CListDataStatus::kPartitions), L"C: 10GB");
    EXPECT_EQ(status.GetItemData(1), L"1");
    EXPECT_FALSE(status.UpdateStatus(nullptr));
}

TEST(StatusRecords, MulticastClearStopsARunningPush)
{
    _multicaststatus running;
    // Stage 1 with a push under way; clear must return the stage and both sizes to 0.
    running.m_wStage = 1;
    running.m_dwOnlineUser = 3;
    running.m_nPushSize = 1ull << 33;
    running.m_nTotalSize = 1ull << 34;
    CListDataMulticast multicast;
    ASSERT_TRUE(multicast.UpdateStatus(&running));
    EXPECT_EQ(multicast.GetItemData(CListDataMulticast::kMulticastStage), L"1");
    multicast.clear();
    EXPECT_EQ(multicast.GetItemData(CListDataMulticast::kMulticastStage), L"0");
    EXPECT_EQ(multicast.GetItemData(CListDataMulticast::kMulticastPushSize), L"0");
    EXPECT_EQ(multicast.GetItemData(CListDataMulticast::kMulticastTotalSize), L"0");
}

// Each field lands at its documented offset, little-endian; a wrong size
// tag or a short buffer is refused.
TEST(StatusRecords, ByteLayouts)
{
    {
        _serverstatus s;
        // A distinct value in every field makes a misplaced field show up as a wrong value at its
        // offset.
        s.m_dwOnlineUser = 0x11, s.m_dwTotalUser = 0x22, s.m_dwReadSpeed = 0x33, s.m_nReadSize = 0x4444444444ull;
        s.m_nWriteSize = 0x55, s.m_tOnlineTime = -1, s.m_dwCpuUseRate = 0x77, s.m_dwCpuTemperature = 0x88;
        s.m_nAvailMemory = 0x99, s.m_nTotalMemory = 0xAA;
        uint8_t b[64];
        s.ToBytes(b);
        // The first four bytes hold the record size, 64, little-endian.
        EXPECT_EQ(GetU32(b, 0), 64u);
        EXPECT_EQ(GetU32(b, 4), 0x11u);
        EXPECT_EQ(GetU32(b, 8), 0x22u);
        EXPECT_EQ(GetU32(b, 12), 0x33u);
        EXPECT_EQ(GetU64(b, 16), 0x4444444444ull);
        EXPECT_EQ(GetU64(b, 24), 0x55u);
        // m_tOnlineTime -1 is written as all ones, so the time field keeps its sign in two's
        // complement.
        EXPECT_EQ(GetU64(b, 32), 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(GetU32(b, 40), 0x77u);
        EXPECT_EQ(GetU32(b, 44), 0x88u);
        EXPECT_EQ(GetU64(b, 48), 0x99u);
        EXPECT_EQ(GetU64(b, 56), 0xAAu);
        _serverstatus back;
        // 63 bytes is one short of the fixed size, so FromBytes refuses it.
        EXPECT_FALSE(back.FromBytes(b, 63));
    }
    {
        _multicaststatus m;
        m.m_wStage = 0x0102, m.m_dwOnlineUser = 3, m.m_dwTotalUser = 4, m.m_dwSpeed = 5;
        m.m_nPushSize = 6, m.m_nTotalSize = 7, m.m_tOnlineTime = 8;
        uint8_t b[48];
        m.ToBytes(b);
        EXPECT_EQ(GetU32(b, 0), 48u);
        EXPECT_EQ(GetU16(b, 4), 0x0102u);
        // Bytes 6-7 and 20-23 hold no field and must be written as zero.
        EXPECT_EQ(GetU16(b, 6), 0u);
        EXPECT_EQ(GetU32(b, 8), 3u);
        EXPECT_EQ(GetU32(b, 12), 4u);
        EXPECT_EQ(GetU32(b, 16), 5u);
        EXPECT_EQ(GetU32(b, 20), 0u);
        EXPECT_EQ(GetU64(b, 24), 6u);
        EXPECT_EQ(GetU64(b, 32), 7u);
        EXPECT_EQ(GetU64(b, 40), 8u);
        // The buffer has the right length, but the size tag now says 47, so FromBytes must refuse
        // it.
        PutU32(b, 0, 47);
        _multicaststatus back;
        EXPECT_FALSE(back.FromBytes(b, 48));  // the size tag must be 48
    }
    {
        _userstatus u;
        u.m_dwID = 9, u.m_bOnline = 1, u.m_bVNC = 2, u.m_bMulticast = 3, u.m_dwReadSpeed = 4, u.m_tOnlineTime = 5;
        u.m_nReadSize = 6, u.m_nWriteSize = 7, u.m_dwUpdatePercent = 8, u.m_dwCpuUseRate = 10;
        u.m_dwCpuTemperature = 11, u.m_nAvailMemory = 12;
        uint8_t b[64];
        u.ToBytes(b);
        EXPECT_EQ(GetU32(b, 0), 64u);
        EXPECT_EQ(GetU32(b, 4), 9u);
        // The three flags are single bytes at offsets 8, 9 and 10, and the 8-byte time begins at
        // 16.
        EXPECT_EQ(b[8], 1);
        EXPECT_EQ(b[9], 2);
        EXPECT_EQ(b[10], 3);
        EXPECT_EQ(GetU32(b, 12), 4u);
        EXPECT_EQ(GetU64(b, 16), 5u);
        EXPECT_EQ(GetU64(b, 24), 6u);
        EXPECT_EQ(GetU64(b, 32), 7u);
        EXPECT_EQ(GetU32(b, 40), 8u);
        EXPECT_EQ(GetU32(b, 44), 10u);
        EXPECT_EQ(GetU32(b, 48), 11u);
        EXPECT_EQ(GetU64(b, 56), 12u);
        _userstatus back;
        ASSERT_TRUE(back.FromBytes(b, 64));
        EXPECT_EQ(back.m_nAvailMemory, 12u);
        EXPECT_EQ(back.m_bMulticast, 3);
    }
    {
        _userclasinfo c;
        // m_nDisable -1 checks that a signed field is written as 0xFFFFFFFF.
        c.m_dwID = 3, c.m_dwSort = 4, c.m_dwParentId = 5, c.m_nDisable = -1, c.m_tLastModify = 1700000000;
        // The emoji lies above the 16-bit range, and each character takes 4 bytes, so it appears
        // whole at offset 8 + 4 * 4.
        wcscpy(c.m_szName, L"Lab \U0001F600");
        wcscpy(c.m_szRemark, L"r");
        std::vector<uint8_t> b = c.ToBytes();
        // 2112 bytes: size and ID (8), the name at 260 characters × 4 = 1040 bytes ending at 1048,
        // then sort, parent, disable, 4 zero bytes, the 8-byte time at 1064, and the remark from
        // 1072 to 2112.
        ASSERT_EQ(b.size(), 2112u);
        EXPECT_EQ(GetU32(b.data(), 0), 2112u);
        EXPECT_EQ(GetU32(b.data(), 4), 3u);
        EXPECT_EQ(GetU32(b.data(), 8), static_cast<uint32_t>(L'L'));
        EXPECT_EQ(GetU32(b.data(), 8 + 4 * 4), 0x1F600u);
        EXPECT_EQ(GetU32(b.data(), 1048), 4u);
        EXPECT_EQ(GetU32(b.data(), 1052), 5u);
        EXPECT_EQ(GetU32(b.data(), 1056), 0xFFFFFFFFu);
        EXPECT_EQ(GetU32(b.data(), 1060), 0u);
        EXPECT_EQ(GetU64(b.data(), 1064), 1700000000u);
        EXPECT_EQ(GetU32(b.data(), 1072), static_cast<uint32_t>(L'r'));
        _userclasinfo back;
        ASSERT_TRUE(back.FromBytes(b.data(), b.size()));
        EXPECT_EQ(std::wstring(back.m_szName), L"Lab \U0001F600");
        EXPECT_EQ(back.m_nDisable, -1);
    }
}

TEST(StatusRecords, CommonRecordCarriesNumbersAndTextsThroughXml)
{
    CListDataCommon sent;
    sent.SetItemDataVal(CListDataCommon::kNumber1, 42);
    // kNumber1 + 9 is column 12; it gets the unsigned 64-bit maximum through SetItemDataValU.
    sent.SetItemDataValU(CListDataCommon::kNumber1 + 9, 18446744073709551615ull);
    sent.SetItemData(CListDataCommon::kString1 + 1, L"AA:BB:CC:DD:EE:FF");
    // Characters that markup must escape check that text survives export and re-import unchanged.
    sent.SetItemData(CListDataCommon::kString1 + 9, L"<host & \"name\">");
    CMarkup markup;
    ASSERT_TRUE(sent.Export(markup, TREELIST_XML_ATTRIBUTES, -1));

    // The reader parses the exported document text, so values go through real serialisation.
    CMarkup reader(markup.GetDoc());
    CListDataCommon received;
    ASSERT_TRUE(received.SetData(reader));
    for (uint32_t id = 1; id <= 22; ++id)
        EXPECT_EQ(received.GetItemData(id), sent.GetItemData(id)) << id;
    // Reads by raw ID show kNumber1 is column 3 and kString1 + 1 is column 14, so kString1 + 9 is
    // 22, the top of the loop.
    EXPECT_EQ(received.GetItemDataVal(3), 42);
    EXPECT_EQ(received.GetItemData(14), L"AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(received.GetItemData(5), L"0");  // untouched numbers stay at their default
}

// Builds a class record from ID, sort key and name; wcsncpy copies at most kTextChars characters,
// and other fields keep their defaults.
_userclasinfo MakeClass(uint32_t id, uint32_t sort, const wchar_t* name)
{
    _userclasinfo c;
    c.m_dwID = id;
    c.m_dwSort = sort;
    wcsncpy(c.m_szName, name, _userclasinfo::kTextChars);
    return c;
}

TEST(UserClassTable, RecordImageRoundTripsExceptReservedBytes)
{
    CListDataUserClass table(L"UserClass", L"UserClassSub");
    // Sort 0xFFFFFFF0 checks a key above the signed 32-bit range.
    _userclasinfo in = MakeClass(7, 0xFFFFFFF0u, L"Room 1");
    in.m_dwParentId = 2;
    in.m_nDisable = 1;
    in.m_tLastModify = 1234567890123;
    wcscpy(in.m_szRemark, L"second floor");
    auto added = table.AddFromUserClassInfo(&in);
    ASSERT_TRUE(added.first);
    // The added row carries the second element name given to the table's constructor.
    EXPECT_EQ(added.second->GetElementName(), L"UserClassSub");

    _userclasinfo out;
    std::memset(static_cast<void*>(&out), 0xCC, sizeof out);  // poison every byte, padding too
    ASSERT_TRUE(CListDataUserClass::GetItemData(added.second, &out));
    // The images must match even though out began filled with 0xCC, so GetItemData sets every
    // field ToBytes writes.
    EXPECT_EQ(out.ToBytes(), in.ToBytes());

    // A text filling its whole array comes back cut to 259 characters.
    _userclasinfo full = MakeClass(8, 0, std::wstring(260, L'n').c_str());
    ASSERT_TRUE(table.AddFromUserClassInfo(&full).first);
    ASSERT_TRUE(CListDataUserClass::GetItemData(table.GetListData(8).second, &out));
    EXPECT_EQ(std::wstring(out.m_szName), std::wstring(259, L'n'));

    EXPECT_FALSE(table.AddFromUserClassInfo(&in).first);  // ID present
    _userclasinfo zero = MakeClass(0, 0, L"zero");
    // ID 0 is refused, as are a duplicate ID, a null record and a null row; only the two added
    // rows remain.
    EXPECT_FALSE(table.AddFromUserClassInfo(&zero).first);
    EXPECT_FALSE(table.AddFromUserClassInfo(nullptr).first);
    EXPECT_FALSE(CListDataUserClass::GetItemData(TreeListItemPtr(), &out));
    EXPECT_EQ(table.size(), 2);
}

TEST(UserClassTable, ClassesListInSortOrder)
{
    CListDataUserClass table(L"LunClass", L"LunClassSub");
    const struct {
        uint32_t id, sort;
        const wchar_t* name;
    } classes[] = {{1, 2, L"two"}, {2, 1, L"one"}, {3, 3, L"three"}, {4, 0xFFFFFFFFu, L"last"}, {5, 0, L"nan"}};
    for (const auto& c : classes)
    {
        _userclasinfo info = MakeClass(c.id, c.sort, c.name);
        ASSERT_TRUE(table.AddFromUserClassInfo(&info).first);
    }
    // A sort text that is not a number must order before every numeric key here, so class 5 comes
    // first.
    table.GetListData(5).second->SetItemData(CListDataUserClass::kSort, L"not a number");

    UserClassPairs pairs;
    table.GetUserClass(pairs);
    UserClassPairs expected = {{5, L"nan"}, {2, L"one"}, {1, L"two"}, {3, L"three"}, {4, L"last"}};
    EXPECT_EQ(pairs, expected);
}
}  // namespace
