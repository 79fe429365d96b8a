// Host inventory records: version names, VHD update modes and states, the
// adapter copy into the boot parameters and the local hardware record.
#include "OrvaneDll/foundation/HardwareInfo.h"

#include <cstring>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace
{

// Each row pairs a version text with the name ParseAndFormatWindowsName must give. Across the
// rows, a first piece of 0 gives a Windows name and 1 or 2 a Linux name, and the second piece
// picks 64bit (1) or 32bit (0). An empty result marks a text that matches no entry.
TEST(WindowsVersionName, FromVersionText)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* name;
    };
    // Build 22000 is the lowest here named Windows 11, while 21999 still gives Windows 10. A sixth
    // piece of 48 or 49 adds Pro, and 1 or no sixth piece does not. Pieces may be hex such as
    // "0xA". Minor 1 under major 10, major 4, and a three-piece text all give the empty name.
    const Case cases[] = {
        {L"0.1.10.0.22621.48", L"Windows 11 (64bit)"},
        {L"0.0.10.0.19045", L"Windows 10 (32bit)"},
        {L"0.1.6.1.7601.48", L"Windows 7 Pro (64bit)"},
        {L"0.1.6.1.7601.49", L"Windows 7 Pro (64bit)"},
        {L"0.1.6.1.7601.1", L"Windows 7 (64bit)"},
        {L"0.1.6.1.7601", L"Windows 7 (64bit)"},
        {L"0x0.0x1.0xA.0.22000", L"Windows 11 (64bit)"},
        {L"0.1.10.0.21999", L"Windows 10 (64bit)"},
        {L"0.1.10.1.22000", L""},
        {L"0.0.5.1.2600", L"Windows XP (32bit)"},
        {L"0.0.6.0.6002", L"Windows Vista (32bit)"},
        {L"0.1.6.3.9600", L"Windows 8.1 (64bit)"},
        {L"1.1.19.0.0", L"Linux (64bit)"},
        {L"2.0.10.0.22621", L"Linux (32bit)"},  // the kind decides, not the numbers
        {L"0.1.4.0.1381", L""},
        {L"1.2.3", L""},
        {L"0..1..10.0.19045", L"Windows 10 (64bit)"},  // empty pieces are dropped
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WINSYSTEMVERSION_::ParseAndFormatWindowsName(c.text), c.name) << c.text;
}

TEST(WindowsVersionName, ShortTextLeavesRecordAndFormatRoundTrips)
{
    WINSYSTEMVERSION_ v;
    // The second parse fails on a four-piece text and must leave the record from the first parse.
    // So major and edition still read 10 and 48, and Format rebuilds the same six-piece text.
    ASSERT_TRUE(v.ParseSystemVersionString(L"0.1.10.0.22621.48"));
    EXPECT_FALSE(v.ParseSystemVersionString(L"1.2.3.4"));
    EXPECT_EQ(v.m_dwMajor, 10u);
    EXPECT_EQ(v.m_dwEdition, 48u);
    EXPECT_EQ(v.Format(), L"0.1.10.0.22621.48");

    // The built-in list must hold exactly 21 entries, each with a non-empty name. Its last entry
    // is the 64-bit Linux one.
    std::vector<WINSYSTEMVERSION_> list = WINSYSTEMVERSION_::GetOperatingSystemList();
    ASSERT_EQ(list.size(), 21u);
    for (const WINSYSTEMVERSION_& os : list)
        EXPECT_FALSE(os.FormatWindowsName().empty()) << os.Format();
    EXPECT_EQ(list.back().FormatWindowsName(), L"Linux (64bit)");
}

TEST(VhdUpdateMode, ModesAndTheirSuccessors)
{
    // mode: auto, manual, next
    struct Case
    {
        int mode;
        bool automatic, manual;
        int next;
    };
    // Each row gives a mode byte, whether it counts as automatic and as manual, and what
    // GetNextVhdUpdateMode returns. Modes 7, 10 and 255 are neither automatic nor manual, and 10
    // and 255 move on to 2.
    const Case cases[] = {
        {0, false, true, 2}, {1, false, true, 4}, {2, true, false, 2},  {3, true, false, 3},
        {4, true, false, 4}, {5, true, false, 4}, {6, false, true, 3},  {7, false, false, 3},
        {8, true, false, 4}, {9, false, true, 4}, {10, false, false, 2}, {255, false, false, 2},
    };
    for (const Case& c : cases)
    {
        ISCSI_PARAMETER_ p;
        p.m_byVHDUpdateMode = static_cast<uint8_t>(c.mode);
        EXPECT_EQ(p.IsAutoVHDUpdateMode(), c.automatic) << c.mode;
        EXPECT_EQ(p.IsManualVHDUpdateMode(), c.manual) << c.mode;
        EXPECT_EQ(p.GetNextVhdUpdateMode(), c.next) << c.mode;
        // Only modes 8 and 9 are delay-reboot, and of those 8 is automatic and 9 manual.
        EXPECT_EQ(ISCSI_PARAMETER_::IsDelayRebootVhdUpdateModeStatic(static_cast<unsigned char>(c.mode)),
                  c.mode == 8 || c.mode == 9);
    }
    ISCSI_PARAMETER_ p;
    // Mode 1 is unfinished only when the time passed is strictly after m_tUpdateFinishTime: 101
    // against 100 counts, 100 itself does not. Mode 2 is not unfinished even past that time.
    p.m_byVHDUpdateMode = 1;
    p.m_tUpdateFinishTime = 100;
    EXPECT_TRUE(p.IsUnfinishVHDUpdateMode(101));
    EXPECT_FALSE(p.IsUnfinishVHDUpdateMode(100));
    p.m_byVHDUpdateMode = 2;
    EXPECT_FALSE(p.IsUnfinishVHDUpdateMode(101));
}

TEST(VhdUpdateStatus, StateNames)
{
    const wchar_t* names[] = {L"unknow", L"Unfinished update", L"Waiting install", L"Waiting reboot",
                              L"Finished update", L""};
    // States 0 to 4 map to the names in order, and 5 gives an empty name. Only state 0 is unknown
    // and only state 4 is finished.
    for (uint32_t state = 0; state < 6; ++state)
    {
        VHD_UPDATE_STATUS s;
        s.m_dwStatus = state;
        EXPECT_EQ(s.FormatUpdateStatus(), names[state]);
        EXPECT_EQ(s.IsUnknow(), state == 0);
        EXPECT_EQ(s.IsFinish(), state == 4);
    }
}

TEST(BootParameters, Defaults)
{
    // A freshly built record has target port 3260, boot LUN -1, no address, a default-built CMac
    // and an empty CHAP password.
    ISCSI_PARAMETER_ p;
    EXPECT_EQ(p.m_nTargetPort, 3260u);
    EXPECT_EQ(p.m_nBootLun, -1);
    EXPECT_EQ(p.m_dwIP, 0u);
    EXPECT_EQ(p.m_Mac, CMac{});
    EXPECT_TRUE(p.m_sChapPassword.empty());
}

// ReadAdapterNetwork returns false for a null adapter pointer and for a null target record. After
// that, one adapter object is refilled step by step so that each read shows which fields are
// overwritten and which are kept.
TEST(ReadAdapterNetwork, CopiesAddressesAndKeepsKnownGateway)
{
    ISCSI_PARAMETER_ p;
    EXPECT_FALSE(ReadAdapterNetwork(boost::shared_ptr<AdapterNetwork>(), &p));
    boost::shared_ptr<AdapterNetwork> a(new AdapterNetwork());
    EXPECT_FALSE(ReadAdapterNetwork(a, nullptr));

    // No address, no gateway, no name servers.
    p.m_dwGateway = 0x0A000001;
    p.m_dwDNS1 = 7;
    ASSERT_TRUE(ReadAdapterNetwork(a, &p));
    EXPECT_EQ(p.m_dwIP, 0xFFFFFFFFu);
    EXPECT_EQ(p.m_dwGateway, 0x0A000001u);
    EXPECT_EQ(p.m_dwDNS1, 0u);
    EXPECT_EQ(p.m_dwDNS2, 0u);
    EXPECT_EQ(p.m_sComputerName, GetLocalHostNameW());

    strcpy(a->m_IPAddress.String, "192.168.1.20");
    strcpy(a->m_IPMask.String, "255.255.255.0");
    strcpy(a->m_Gateway.String, "192.168.1.1");
    strcpy(a->m_DNS1.String, "8.8.8.8");
    strcpy(a->m_DNS2.String, "bogus");
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    memcpy(a->m_Mac, mac, 6);
    p.m_sComputerName = L"pc-07";
    ASSERT_TRUE(ReadAdapterNetwork(a, &p));
    EXPECT_EQ(p.m_dwIP, 0xC0A80114u);
    EXPECT_EQ(p.m_dwMask, 0xFFFFFF00u);
    EXPECT_EQ(p.m_dwGateway, 0xC0A80101u);
    EXPECT_EQ(p.m_dwDNS1, 0x08080808u);
    EXPECT_EQ(p.m_dwDNS2, 0u);
    EXPECT_EQ(memcmp(p.m_Mac.m_Mac, mac, 6), 0);
    EXPECT_EQ(p.m_sComputerName, L"pc-07");

    // A gateway of 0.0.0.0 does not replace the known one.
    strcpy(a->m_Gateway.String, "0.0.0.0");
    ASSERT_TRUE(ReadAdapterNetwork(a, &p));
    EXPECT_EQ(p.m_dwGateway, 0xC0A80101u);
}

// Cuts each semicolon-separated entry back to just before its last comma and ends it with ';'
// again; an entry with no comma is kept whole. Because the loop runs while start <= size, a
// trailing ';' also yields an empty entry: "a,1;" becomes "a;;". Both sides of the comparison pass
// through it alike.
std::wstring WithoutFreeBytes(const std::wstring& volumes)
{
    std::wstring out;
    size_t start = 0;
    while (start <= volumes.size()) {
        size_t end = volumes.find(L';', start);
        if (end == std::wstring::npos)
            end = volumes.size();
        const std::wstring entry = volumes.substr(start, end - start);
        out += entry.substr(0, entry.rfind(L',')) + L";";
        start = end + 1;
    }
    return out;
}

TEST(HardwareInfo, LocalMachineReportsLinux)
{
    CHardwareInfo hw;
    hw.m_sIMEs = L"kept";
    hw.m_sVGA = L"old";
    // With a null first argument GetHardwareInfo describes this host. The version text is the
    // fixed 64-bit Linux one, and memory and network speed read "0Byte" and "0Mbps". The VGA text
    // is cleared, but the IME text set beforehand is left as it was. The third argument lands in
    // m_byDravcel cut to its low byte (0x102 gives 0x02), and the fourth in m_bISOfile.
    hw.GetHardwareInfo(nullptr, 0, 0x102, 1);
    EXPECT_EQ(hw.m_sSystemVersion, L"1.1.19.0.0");
    EXPECT_EQ(WINSYSTEMVERSION_::ParseAndFormatWindowsName(hw.m_sSystemVersion), L"Linux (64bit)");
    EXPECT_EQ(hw.m_sMemory, L"0Byte");
    EXPECT_EQ(hw.m_sNIC, L"0Mbps");
    EXPECT_EQ(hw.m_sVGA, L"");
    EXPECT_EQ(hw.m_sIMEs, L"kept");
    EXPECT_EQ(hw.m_byDravcel, 0x02);  // cut to a byte
    EXPECT_EQ(hw.m_bISOfile, 1);
    // Free space moves while other processes write, so compare the entries
    // without their last (free bytes) field.
    EXPECT_EQ(WithoutFreeBytes(hw.m_sVolumeList), WithoutFreeBytes(UpdateSystemVolumes(-1, true)));
}

}  // namespace
