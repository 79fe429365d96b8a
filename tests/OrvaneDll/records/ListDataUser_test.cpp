// Computer table: golden computer images both ways, images that lie about
// their length and offsets (a mutation loop under AddressSanitizer), the
// 16-bit size limit, and the converters to the inventory and window records.
#include "OrvaneDll/records/ListDataUser.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <random>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "GoldenRecords.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "tests/support/TestSupport.h"

namespace
{

// Tests the computer table's variable-length image: a 248-byte fixed part that begins with a
// 32-bit length and holds 28 16-bit text offsets at byte 120, followed by texts of 4 bytes per
// character. Golden images are parsed into columns and rebuilt byte for byte. Hand-made and
// randomly damaged images check that lengths, offsets and terminators pointing past the received
// bytes are refused or read as empty, and that a built image keeps its offsets within 16 bits. The
// remaining tests drive the converters between a row and the boot, hardware, status,
// personal-disk, VHD and delayed-window records, along with look-ups, display texts and the
// masking of secrets on screen and in the log.
uint32_t U32(const std::vector<uint8_t>& b, size_t off)
{
    // The top byte is cast to uint32_t before the shift by 24, so the shift is not done on a
    // promoted int, where the high bit would land in the sign bit.
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

uint16_t U16(const std::vector<uint8_t>& b, size_t off)
{
    // Two bytes, low byte first.
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

class UserGolden : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Golden.Ok()) << "golden_records.py failed (python3 needed)"; }
    const GoldenRecords& m_Golden = GoldenRecords::Shared();
    CListDataUser m_Table;
};

TEST_F(UserGolden, ImageParsesIntoColumnsAndColumnsProduceImage)
{
    // Three golden images: every text present, no text present, and only the name.
    for (const char* name : {"userinfo_full", "userinfo_empty", "userinfo_nameonly"})
    {
        SCOPED_TRACE(name);
        GoldenCase c = m_Golden.Load(name);

        // The peer cannot set the server's copy request.
        TreeListItemPtr parsed = m_Table.NewListDataItem();
        parsed->SetItemData(CListDataUser::kPersonDiskCopyFrom, L"/keep.vhd");
        parsed->SetItemData(CListDataUser::kNewPersonDisk, L"0");
        // The vector overload parses the whole golden image, and the preset copy-request columns
        // must survive it.
        ASSERT_TRUE(CListDataUser::SetItemData(parsed, c.bytes));
        ExpectColumns(parsed, c, {L"NewPersonDisk", L"PersonDiskCopyFrom"});
        EXPECT_EQ(parsed->GetItemData(CListDataUser::kPersonDiskCopyFrom), L"/keep.vhd");
        EXPECT_EQ(parsed->GetItemData(CListDataUser::kNewPersonDisk), L"0");

        TreeListItemPtr built = m_Table.NewListDataItem();
        SetColumns(built, c);
        std::vector<uint8_t> produced;
        // Equality with the golden bytes checks the fixed part, the offset table and the position
        // of every text.
        ASSERT_TRUE(CListDataUser::GetItemData(built, produced));
        EXPECT_EQ(produced, c.bytes);
    }
}

TEST_F(UserGolden, EmptyAndNameOnlyLayouts)
{
    std::vector<uint8_t> image;
    // A fresh row packs to just the fixed part: 248 bytes, a length field of 248, and all 28
    // offset words 0.
    ASSERT_TRUE(CListDataUser::GetItemData(m_Table.NewListDataItem(), image));
    ASSERT_EQ(image.size(), 248u);
    EXPECT_EQ(U32(image, 0), 248u);
    for (size_t slot = 0; slot < 28; ++slot)
        EXPECT_EQ(U16(image, 120 + 2 * slot), 0) << slot;
    // The vector is reserved to at least kReserveSize, beyond the bytes actually used.
    EXPECT_GE(image.capacity(), _userinfo::kReserveSize);

    TreeListItemPtr r = m_Table.NewListDataItem();
    r->SetItemData(CListDataUser::kName, L"abcdef");
    r->SetItemData(CListDataUser::kDHCPIP, L"192.168.1.20");
    ASSERT_TRUE(CListDataUser::GetItemData(r, image));
    // "abcdef" plus its terminator is 7 characters × 4 bytes = 28, placed right after the fixed
    // part, so the first offset word reads 248.
    EXPECT_EQ(image.size(), 248u + 28u);
    EXPECT_EQ(U16(image, 120), 248);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 44, image.begin() + 48), (std::vector<uint8_t>{20, 1, 168, 192}));
}

TEST_F(UserGolden, RefusesShortImagesAndLyingLengths)
{
    GoldenCase c = m_Golden.Load("userinfo_full");
    TreeListItemPtr r = m_Table.NewListDataItem();
    // The lambda copies exactly the received bytes into a fresh vector, so any read beyond them
    // leaves that allocation.
    auto parse = [&](std::vector<uint8_t> bytes, size_t received) {
        std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(received));
        return CListDataUser::SetItemData(r, exact.data(), exact.size());
    };
    // 247 bytes cannot hold the 248-byte fixed part.
    EXPECT_FALSE(parse(c.bytes, 247));
    EXPECT_FALSE(parse(c.bytes, c.bytes.size() - 1));  // length field says more than arrived
    std::vector<uint8_t> lying = c.bytes;
    lying[0] = 200;  // length below the fixed part
    lying[1] = lying[2] = lying[3] = 0;
    EXPECT_FALSE(parse(lying, lying.size()));
    EXPECT_EQ(r->GetItemData(1), L"0");  // nothing written
    // Null data is refused even with a nonzero size, and so is a null row.
    EXPECT_FALSE(CListDataUser::SetItemData(r, nullptr, 1000));
    EXPECT_FALSE(CListDataUser::SetItemData(TreeListItemPtr(), c.bytes));

    // A shorter length field cuts the texts behind it to empty, and a text
    // whose terminator lies past the length reads as empty too.
    std::vector<uint8_t> cut = c.bytes;
    size_t nameOffset = U16(cut, 120);
    // nameOffset + 8 ends two characters into the name, before its terminator, so the name and the
    // later Windows key text read as empty, while fixed-part columns such as TypeID keep their
    // values.
    uint32_t shortLength = static_cast<uint32_t>(nameOffset + 8);  // inside the first text
    // The shorter length is written back little-endian over the first four bytes.
    for (int i = 0; i < 4; ++i)
        cut[static_cast<size_t>(i)] = static_cast<uint8_t>(shortLength >> (8 * i));
    ASSERT_TRUE(parse(cut, cut.size()));
    EXPECT_EQ(r->GetItemData(CListDataUser::kName), L"");
    EXPECT_EQ(r->GetItemData(CListDataUser::kWindowsKey), L"");
    EXPECT_EQ(r->GetItemData(CListDataUser::kTypeID), c.columns.at(L"TypeID"));

    // An offset word past the image.
    std::vector<uint8_t> far = c.bytes;
    // Offset word 3 becomes 0xFFFF, past the image; only that text, the IP, reads as empty, and
    // the others, such as Mac, are unaffected.
    far[120 + 2 * 3] = 0xFF;
    far[120 + 2 * 3 + 1] = 0xFF;
    ASSERT_TRUE(parse(far, far.size()));
    EXPECT_EQ(r->GetItemData(CListDataUser::kIP), L"");
    EXPECT_EQ(r->GetItemData(CListDataUser::kMac), c.columns.at(L"Mac"));
}

// Images whose length field, offset words and texts are overwritten at
// random, handed over in buffers of exactly the received size: AddressSanitizer
// fails the test on any read past them.
TEST_F(UserGolden, MutatedImagesNeverReadOutOfBounds)
{
    GoldenCase c = m_Golden.Load("userinfo_full");
    // A fixed seed makes every run try the same mutations.
    std::mt19937 rng(20261216);
    TreeListItemPtr r = m_Table.NewListDataItem();
    int accepted = 0;
    constexpr int kCases = 100000;
    for (int n = 0; n < kCases; ++n)
    {
        std::vector<uint8_t> image = c.bytes;
        size_t received = image.size();
        // Five kinds of damage take turns, chosen by n % 5.
        switch (n % 5)
        {
        case 0:  // lying length field
        {
            // A length from 0 up to 63 bytes past the real size, so both too-short and too-long
            // claims occur.
            uint32_t length = rng() % (image.size() + 64);
            for (int i = 0; i < 4; ++i)
                image[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
            break;
        }
        case 1:  // lying offset words
            for (int k = 0; k < 4; ++k)
            {
                size_t slot = rng() % 28;
                uint16_t off = static_cast<uint16_t>(rng());
                // Half the time the offset falls from 4 bytes before the end to 3 bytes past it,
                // so a 4-byte character would straddle the buffer end.
                if (rng() % 2)
                    off = static_cast<uint16_t>(image.size() - 4 + rng() % 8);  // around the end
                image[120 + 2 * slot] = static_cast<uint8_t>(off);
                image[121 + 2 * slot] = static_cast<uint8_t>(off >> 8);
            }
            break;
        case 2:  // fewer bytes arrive than the image claims
            // received runs from 248 up to one byte less than the full image.
            received = 248 + rng() % (image.size() - 248);
            break;
        case 3:  // terminators overwritten, length kept
            // Zero 4-byte words in the text area may turn nonzero, removing terminators, so a text
            // can run on to the image end.
            for (size_t pos = 248; pos + 4 <= image.size(); pos += 4)
                if (U32(image, pos) == 0 && rng() % 2)
                    image[pos] = 0x41;
            break;
        default:  // random bytes anywhere, and a shorter arrival
            for (int k = 0; k < 16; ++k)
                image[rng() % image.size()] = static_cast<uint8_t>(rng());
            // Cuts 0 to 15 bytes off the end.
            received = image.size() - rng() % 16;
            break;
        }
        std::vector<uint8_t> exact(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(received));
        if (CListDataUser::SetItemData(r, exact.data(), exact.size()))
        {
            ++accepted;
            size_t length = U32(exact, 0);
            // An accepted image must claim a length no greater than what arrived.
            ASSERT_LE(length, received);
            if (n % 16 == 0)  // a sample keeps the loop fast; the sanitizer watches every case
            {
                for (uint32_t column : g_aUserTextMeta)
                    ASSERT_LE(r->GetItemData(column).size() * 4, length) << n;
            }
        }
    }
    // More than 10,000 of the 100,000 cases must be accepted.
    EXPECT_GT(accepted, kCases / 10);  // the loop exercised the reader, not only the refusals
}

TEST_F(UserGolden, ImageStaysInsideSixteenBitOffsets)
{
    TreeListItemPtr r = m_Table.NewListDataItem();
    r->SetItemData(1, L"9");
    r->SetItemData(CListDataUser::kName, L"pc-9");
    // 70000 characters would need 280000 bytes, far past 16-bit offsets; long texts are expected
    // back cut to 259 characters, with the image within 65535 bytes.
    r->SetItemData(CListDataUser::kVolumeList, std::wstring(70000, L'v'));
    r->SetItemData(CListDataUser::kIMEs, std::wstring(300, L'i'));
    r->SetItemData(CListDataUser::kUpdateServerIPs, L"10.0.0.1");
    std::vector<uint8_t> image;
    ASSERT_TRUE(CListDataUser::GetItemData(r, image));
    EXPECT_LE(image.size(), 65535u);
    TreeListItemPtr back = m_Table.NewListDataItem();
    ASSERT_TRUE(CListDataUser::SetItemData(back, image));
    EXPECT_EQ(back->GetItemData(CListDataUser::kVolumeList), std::wstring(259, L'v'));
    EXPECT_EQ(back->GetItemData(CListDataUser::kIMEs), std::wstring(259, L'i'));
    // Shorter texts after the cut ones keep their full value.
    EXPECT_EQ(back->GetItemData(CListDataUser::kUpdateServerIPs), L"10.0.0.1");
    EXPECT_EQ(back->GetItemData(CListDataUser::kName), L"pc-9");

    // A disk list cannot be shortened without changing its meaning: refused.
    r->SetItemData(CListDataUser::kDisks, std::wstring(20000, L'7'));
    image.assign(3, 1);
    EXPECT_FALSE(CListDataUser::GetItemData(r, image));
}

// ---- converters ------------------------------------------------------------

TEST(UserConverters, BootParametersBothWays)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    ISCSI_PARAMETER_ p;
    // A default parameter set must convert too: its all-zero MAC shows as empty and the boot LUN
    // as -1.
    ASSERT_TRUE(CListDataUser::IscsiParaSetToListData(&p, r));
    EXPECT_EQ(r->GetItemData(CListDataUser::kMac), L"");  // all-zero MAC
    EXPECT_EQ(r->GetItemData(CListDataUser::kBootLun), L"-1");

    p.m_bSuperUser = 1;
    p.m_bIbftGrub = 2;
    p.m_byVHDUpdateMode = 8;
    p.m_nDisableBoot = 1;
    p.m_dwIP = 0xC0A80114;
    p.m_dwDHCPIP = 0xC0A80115;
    p.m_dwMask = 0xFFFFFF00;
    p.m_dwGateway = 0xC0A80101;
    p.m_nCacheSize = 1ull << 40;
    p.m_tUpdateFinishTime = 1670409005;
    p.m_sComputerName = L"pc-07";
    p.m_sTargetIP = L"192.168.1.2";
    p.m_sMutilServerIP = L"192.168.1.2;192.168.1.3";
    p.m_sUpdateServerIPs = L"192.168.1.9";
    // The CHAP password has no column, so it comes back empty when read from the row.
    p.m_sChapPassword = L"not a column";
    // Mixed-case MAC text; the column is expected to hold it in upper case.
    p.m_Mac = std::wstring(L"00:1a:2B:3c:4D:5e");
    ASSERT_TRUE(CListDataUser::IscsiParaSetToListData(&p, r));
    // The IP column holds dotted text: 0xC0A80114 is 192.168.1.20.
    EXPECT_EQ(r->GetItemData(CListDataUser::kIP), L"192.168.1.20");
    EXPECT_EQ(r->GetItemData(CListDataUser::kMac), L"00:1A:2B:3C:4D:5E");
    // The DHCP mask column holds the decimal text of the 32-bit value: 0xFFFFFF00 = 4294967040.
    EXPECT_EQ(r->GetItemData(CListDataUser::kDHCPMask), L"4294967040");
    EXPECT_EQ(r->GetItemData(CListDataUser::kSaveData), L"1");

    ISCSI_PARAMETER_ q;
    ASSERT_TRUE(CListDataUser::IscsiParaGetFromListData(r, &q));
    EXPECT_EQ(q.m_dwIP, p.m_dwIP);
    EXPECT_EQ(q.m_dwDHCPIP, p.m_dwDHCPIP);
    EXPECT_EQ(q.m_dwMask, p.m_dwMask);
    EXPECT_EQ(q.m_Mac, p.m_Mac);
    EXPECT_EQ(q.m_bIbftGrub, 2);
    EXPECT_EQ(q.m_byVHDUpdateMode, 8);
    EXPECT_EQ(q.m_nCacheSize, 1ull << 40);
    EXPECT_EQ(q.m_tUpdateFinishTime, 1670409005);
    EXPECT_EQ(q.m_sMutilServerIP, p.m_sMutilServerIP);
    EXPECT_EQ(q.m_sComputerName, L"pc-07");
    EXPECT_TRUE(q.m_sChapPassword.empty());
    r->SetItemData(CListDataUser::kDHCPGateway, L"10.0.0.1");  // dotted text is read too
    ASSERT_TRUE(CListDataUser::IscsiParaGetFromListData(r, &q));
    EXPECT_EQ(q.m_dwGateway, 0x0A000001u);
    // A null parameter set is refused.
    EXPECT_FALSE(CListDataUser::IscsiParaGetFromListData(r, nullptr));
}

TEST(UserConverters, HardwareReportsChanges)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    CHardwareInfo hw;
    hw.m_sCPU = L"Xeon";
    hw.m_sSystemVersion = L"1.1.19.0.0";
    hw.m_byDravcel = 3;
    hw.m_sVolumeList = L"sys,100,40";
    ASSERT_TRUE(CListDataUser::HardwareInfoToListData(&hw, r));
    // copy starts equal to what was written; the getter's return value reports whether it changed
    // anything.
    CHardwareInfo copy = hw;
    EXPECT_FALSE(CListDataUser::HardwareInfoGetFromListData(r, &copy));  // nothing differs
    r->SetItemData(CListDataUser::kDravcel, L"4");
    EXPECT_TRUE(CListDataUser::HardwareInfoGetFromListData(r, &copy));
    EXPECT_EQ(copy.m_byDravcel, 4);
    EXPECT_EQ(copy.m_sVolumeList, L"sys,100,40");

    CHARDWAREINFO_STATUS_ s;
    s.m_dwUpdatePercent = 50;
    // 1 << 63 checks the unsigned 64-bit range through a text column.
    s.m_nAvailMemory = 1ull << 63;
    s.m_nWriteSize = 7;
    ASSERT_TRUE(CListDataUser::HardwareInfoStatusToListData(&s, r));
    CHARDWAREINFO_STATUS_ t;
    ASSERT_TRUE(CListDataUser::HardwareInfoStatusGetFromListData(r, &t));
    EXPECT_EQ(t.m_dwUpdatePercent, 50u);
    EXPECT_EQ(t.m_nAvailMemory, 1ull << 63);
    EXPECT_EQ(t.m_nWriteSize, 7u);
}

TEST(UserConverters, ProfileVhdAndPersonalDisk)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    r->SetItemData(CListDataUser::kPersonServerIP, L"10.0.0.5");
    User_Status u;
    u.m_bUserProfile = 1;
    u.m_nMapDiskLetter = 80;
    u.m_tLastRebootTime = 1670409005;
    u.m_sLoginName = L"student";
    u.m_sLoginPassword = L"pw";
    u.m_sWindowsKey = L"KEY-1";
    // The row already holds a server address, and the status carries text that is not an address,
    // so the column is expected to keep 10.0.0.5.
    u.m_sPersonServerIP = L"not an address";
    ASSERT_TRUE(CListDataUser::UserStatusToListData(&u, r));
    EXPECT_EQ(r->GetItemData(CListDataUser::kPersonServerIP), L"10.0.0.5");
    User_Status back;
    ASSERT_TRUE(CListDataUser::UserStatusGetFromListData(r, &back));
    EXPECT_EQ(back.m_sPersonServerIP, L"10.0.0.5");  // reading always copies
    EXPECT_EQ(back.m_nMapDiskLetter, 80);
    EXPECT_EQ(back.m_tLastRebootTime, 1670409005u);
    EXPECT_EQ(back.m_sLoginPassword, L"pw");
    EXPECT_EQ(back.m_sWindowsKey, L"KEY-1");

    VHD_UPDATE_STATUS v;
    v.m_dwStatus = 3;
    v.m_dwLastImageID = 12;
    v.m_tLastImageWriteTime = 1670409005;
    v.m_nValiddataSize = 1ull << 35;
    ASSERT_TRUE(CListDataUser::VHDUpdateStatusToListData(&v, r));
    VHD_UPDATE_STATUS w;
    ASSERT_TRUE(CListDataUser::VHDUpdateStatusGetFromListData(r, &w));
    // IsNeedReboot must be true after status 3 went through the row.
    EXPECT_TRUE(w.IsNeedReboot());
    EXPECT_EQ(w.m_dwLastImageID, 12u);
    EXPECT_EQ(w.m_nValiddataSize, 1ull << 35);

    PERSONAL_DISK_STATUS d;
    d.m_sPersonDisk = L"/p/pc.vhd";
    d.m_sPersonDiskHistory = L"h1;h2";
    d.m_tLastLoginTime = 5;
    d.m_tLastWriteTime = 6;
    ASSERT_TRUE(CListDataUser::PersonalDiskToListData(&d, r));
    EXPECT_EQ(r->GetItemData(CListDataUser::kLastLoginTime), L"5");
    EXPECT_EQ(r->GetItemData(CListDataUser::kPersonDiskHistory), L"h1;h2");
    PERSONAL_DISK_STATUS e;
    ASSERT_TRUE(CListDataUser::PersonalDiskGetFromListData(r, &e));
    EXPECT_EQ(e.m_sPersonDisk, d.m_sPersonDisk);
    EXPECT_EQ(e.m_tLastWriteTime, 6);
}

TEST(UserConverters, DhcpDefaultsFillOnlyUnsetValues)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    r->SetItemData(CListDataUser::kDHCPGateway, L"10.0.0.1");
    ASSERT_TRUE(CListDataUser::UpdateDHCPToListData(1, 0xFFFFFF00, 0xC0A80101, 0x08080808, 0, L"1.1.1.1;2.2.2.2",
                                                    L"3.3.3.3", r));
    EXPECT_EQ(r->GetItemDataIP(CListDataUser::kDHCPMask), 0xFFFFFF00u);
    EXPECT_EQ(r->GetItemData(CListDataUser::kDHCPGateway), L"10.0.0.1");
    EXPECT_EQ(r->GetItemDataIP(CListDataUser::kDHCPDns1), 0x08080808u);
    EXPECT_EQ(r->GetItemData(CListDataUser::kDenyUsbDisk), L"1");
    EXPECT_EQ(r->GetItemData(CListDataUser::kMutilServerIP), L"1.1.1.1;2.2.2.2");
    EXPECT_EQ(r->GetItemData(CListDataUser::kPersonServerIP), L"3.3.3.3");
}

TEST(UserConverters, OnlineStatusBothWays)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    r->SetItemData(1, L"4");
    ASSERT_TRUE(table.AddListData(r).first);
    _userstatus s;
    s.m_dwID = 4;
    // Online value 3 counts as online, while 2, set below, does not.
    s.m_bOnline = 3;
    s.m_bVNC = 1;
    s.m_tOnlineTime = 1670409005;
    s.m_nReadSize = 1ull << 63;
    s.m_dwCpuTemperature = 61;
    s.m_nAvailMemory = 1ull << 33;
    ASSERT_TRUE(table.UpdateUserStatus(&s));
    EXPECT_TRUE(CListDataUser::IsOnline(r));
    _userstatus t;
    // m_dwSize is zeroed first; SetUserStatus must set it to the 64-byte record size.
    t.m_dwSize = 0;
    ASSERT_TRUE(CListDataUser::SetUserStatus(r, &t));
    EXPECT_EQ(t.m_dwSize, 64u);
    EXPECT_EQ(t.m_dwID, 4u);
    EXPECT_EQ(t.m_bOnline, 3);
    EXPECT_EQ(t.m_bVNC, 1);
    EXPECT_EQ(t.m_tOnlineTime, 1670409005);
    EXPECT_EQ(t.m_nReadSize, 1ull << 63);
    EXPECT_EQ(t.m_dwCpuTemperature, 61u);
    EXPECT_EQ(t.m_nAvailMemory, 1ull << 33);
    s.m_dwID = 5;
    // A status whose ID has no row is refused.
    EXPECT_FALSE(table.UpdateUserStatus(&s));
    r->SetItemData(CListDataUser::kOnline, L"2");
    EXPECT_FALSE(CListDataUser::IsOnline(r));
}

TEST(UserConverters, DelayedWindows)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    DELAY_REBOOT_PARA_ para;
    para.m_dwDelay = 30;
    // End hour 24 is accepted and comes back unchanged.
    para.m_nEndHour = 24;
    // The options table chooses the columns: the shutdown delay gets 30 and the reboot delay stays
    // 0.
    ASSERT_TRUE(CListDataUser::RebootParaToListData_(para, r, CListDataUser::m_pDelayShutdownOptions));
    EXPECT_EQ(r->GetItemData(CListDataUser::kShutdownDelay), L"30");
    EXPECT_EQ(r->GetItemData(CListDataUser::kRebootDelay), L"0");
    DELAY_REBOOT_PARA_ back;
    EXPECT_TRUE(CListDataUser::RebootParaGetFromListData_(r, back, CListDataUser::m_pDelayShutdownOptions));
    // Reading again into the same struct gives false, so the return value reports whether anything
    // changed.
    EXPECT_FALSE(CListDataUser::RebootParaGetFromListData_(r, back, CListDataUser::m_pDelayShutdownOptions));
    EXPECT_EQ(back.m_nEndHour, 24);

    // With the update options the JSON keys carry the Update prefix, and unset start and command
    // time appear as 0.
    EXPECT_EQ(CListDataUser::GetDelayRebootPara_(para, g_pDelayUpdateOptions),
              "{\"UpdateDelay\":30,\"UpdateStart\":0,\"UpdateEnd\":24,\"UpdateCmdTime\":0}");
    DELAY_REBOOT_PARA_ parsed;
    // Only reboot-prefixed keys are given, and parsing picks up the start hour and command time
    // from them.
    EXPECT_TRUE(CListDataUser::ParseDelayRebootShutdownPara_("{\"RebootStart\":8,\"RebootCmdTime\":1670409005}",
                                                             parsed, CListDataUser::m_pDelayRebootOptions));
    EXPECT_EQ(parsed.m_nStartHour, 8);
    EXPECT_EQ(parsed.m_tCmdTime, 1670409005);
}

TEST(UserLookups, SystemDisksByUse)
{
    CListDataUser table;
    // Row 1 lists disks 5 and 7, row 2 disk 7, and row 3, with type 2, disk 9.
    const wchar_t* disks[] = {L"5;7", L"7", L"9"};
    for (uint32_t i = 0; i < 3; ++i)
    {
        TreeListItemPtr r = table.NewListDataItem();
        r->SetItemDataValU(1, i + 1);
        r->SetItemData(CListDataUser::kSystemDisk, disks[i]);
        r->SetItemData(CListDataUser::kTypeID, i == 2 ? L"2" : L"1");
        r->SetItemData(CListDataUser::kName, L"pc" + std::to_wstring(i + 1));
        ASSERT_TRUE(table.AddListData(r).first);
    }
    // -1 takes every type; disk 7, used by two computers, comes first, then 5 and 9, each used
    // once.
    EXPECT_EQ(table.GetComputerSysDiskIDs(-1), (std::vector<uint32_t>{7, 5, 9}));
    EXPECT_EQ(table.GetComputerSysDiskIDs(2), (std::vector<uint32_t>{9}));
    // Within type 1, disk 7 has a use count of 2.
    EXPECT_EQ(table.GetComputerSysDiskIDsMap(1).at(7), 2u);
    UserPairs pairs;
    table.GetUsers(pairs);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2].second, L"pc3");
}

TEST(UserDisplay, VolumeListAndColumns)
{
    std::wstring one = L"sys (" + wstring_formatbytesshort(40) + L"/" + wstring_formatbytesshort(100) + L")";
    std::wstring two = L"data (" + wstring_formatbytesshort(5) + L"/" + wstring_formatbytesshort(10) + L")";
    // Each entry name,total,used shows as name (used/total) in short byte form and ends with a
    // comma, or with CR LF when the flag is true; an entry with only two fields is dropped.
    EXPECT_EQ(CListDataUser::FormatVolumeList(L"sys,100,40;data,10,5", false), one + L"," + two + L",");
    EXPECT_EQ(CListDataUser::FormatVolumeList(L"sys,100,40;bad,1", true), one + L"\r\n");
    std::wstring guid = L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}";
    // A volume GUID path shows nothing at the smaller size and "[Hide] (" at the larger one.
    EXPECT_EQ(CListDataUser::FormatVolumeList(guid + L",104857600,1", false), L"");
    EXPECT_EQ(CListDataUser::FormatVolumeList(guid + L",209715201,1", false).rfind(L"[Hide] (", 0), 0u);

    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    EXPECT_EQ(table.FormatItem(CListDataUser::kName, L"pc", r), L"pc");
    r->SetItemData(CListDataUser::kComment, L"front row");
    // A comment is added to the name in parentheses.
    EXPECT_EQ(table.FormatItem(CListDataUser::kName, L"pc", r), L"pc(front row)");
    long long now = static_cast<long long>(time(nullptr));
    // An online time in the future shows empty; 49 h 5 min 3 s ago shows hours past 24 without
    // rolling into days.
    EXPECT_EQ(table.FormatItem(CListDataUser::kOnlineTime, std::to_wstring(now + 100), r), L"");
    std::wstring online = table.FormatItem(CListDataUser::kOnlineTime, std::to_wstring(now - (49 * 3600 + 5 * 60 + 3)), r);
    EXPECT_TRUE(online == L"49:05:03" || online == L"49:05:04") << ws2utf8(online);
    EXPECT_EQ(table.FormatItem(CListDataUser::kReadSpeed, L"0", r), L"");
    EXPECT_EQ(table.FormatItem(CListDataUser::kWriteSize, L"1536", r), wstring_formatbytes(1536));
}

TEST(UserDisplay, SecretsNeverShownNorLogged)
{
    CListDataUser table;
    TreeListItemPtr r = table.NewListDataItem();
    r->SetItemData(1, L"8");
    r->SetItemData(CListDataUser::kLoginPassword, L"hunter2");
    r->SetItemData(CListDataUser::kWindowsKey, L"ABCDE-FGHIJ");
    ASSERT_TRUE(table.AddListData(r).first);
    for (uint32_t column : {CListDataUser::kLoginPassword, CListDataUser::kWindowsKey})
    {
        std::wstring shown = table.FormatItem(column, r->GetItemData(column), r);
        EXPECT_FALSE(shown.empty());
        // Neither the password nor the key may appear in its display text, and that text must not
        // be empty.
        EXPECT_EQ(shown.find(r->GetItemData(column)), std::wstring::npos);
    }
    const _HeadMeta heads[] = {{CListDataUser::kLoginPassword, L"Pwd", 80}, {CListDataUser::kWindowsKey, L"Key", 80}};
    CListDataCell row(2, 8);
    r->UpdateListDataCell(&table, row, heads, 2);
    ASSERT_EQ(row.m_Texts.size(), 2u);
    // Row cells for both secret columns must be exactly kSecretMask.
    EXPECT_EQ(row.m_Texts[0], CListDataUser::kSecretMask);
    EXPECT_EQ(row.m_Texts[1], CListDataUser::kSecretMask);

    // The log entries of this code: a refused image and the boot parameters.
    CTempDir dir("user_log");
    // The temporary directory must exist before the log starts there.
    ASSERT_FALSE(dir.path().empty());
    {
        CLogSystem log;
        // Constructing CLogSystem must make it the global instance the code under test logs
        // through.
        ASSERT_EQ(CLogSystem::g_pLogSystem, &log);
        ASSERT_TRUE(log.StartLog(dir.path().string(), L"secrets"));
        // The same oversized disk list as above makes GetItemData refuse and log the refusal.
        r->SetItemData(CListDataUser::kDisks, std::wstring(20000, L'7'));
        std::vector<uint8_t> image;
        EXPECT_FALSE(CListDataUser::GetItemData(r, image));
        ISCSI_PARAMETER_ p;
        p.m_sChapPassword = L"chapsecret";
        p.m_sChapName = L"chapuser";
        // PrintDetailLog writes the boot parameters, including the CHAP fields whose values must
        // not reach the file.
        p.PrintDetailLog();
    }
    // The inner block has ended the log's lifetime before its files are read.
    std::string text;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path()))
        text += ReadText(entry.path());
    // Both expected entries must be present, showing the log was written, while no secret text
    // appears in any file.
    EXPECT_NE(text.find("Computer image refused"), std::string::npos) << text;
    EXPECT_NE(text.find("Client computer IP:"), std::string::npos) << text;
    for (const char* secret : {"hunter2", "ABCDE-FGHIJ", "chapsecret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
