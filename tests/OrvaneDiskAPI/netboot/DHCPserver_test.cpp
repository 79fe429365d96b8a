// Requests and replies without sockets: the dispatch to the five reply
// kinds, requests that must be dropped silently, the boot-file choice for
// every firmware and stage, the reply fields and options, the client cache
// and its clearing, the next server of a host with several addresses, the
// packet pool, and a mutation loop over valid requests.
#include "OrvaneDiskAPI/netboot/DHCPserver.h"

#include <gtest/gtest.h>

#include <random>

#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/OrvaneDiskAPI/netboot/DhcpFixture.h"
#include "tests/support/TestSupport.h"

namespace
{
class DHCPserverTest : public DHCPUnitFixture
{
protected:
    // The log is started in the fixture's own folder before anything runs, so LogText sees only
    // this test's entries. The registry entry can be added after Start because the parameter's
    // callback holds the registry by reference and looks entries up per request.
    void SetUp() override
    {
        m_Log.StartLog(m_Dir.path(), L"dhcp");
        Start({"10.77.0.1"});
        m_Registry.Add(MacOf(1), "10.77.0.21", "PC-01");
    }
    // Start replaces the server and rebuilds m_Param from the registry and the given addresses. A
    // test that later edits m_Param must call Configure again for the server to see the change.
    void Start(const std::vector<const char*>& addresses)
    {
        m_pServer = std::make_shared<CTestDHCPserver>(m_Io);
        m_Param = MakeParam(m_Registry, addresses);
        m_pServer->Configure(m_Param);
    }
    // A dropped request gives a default Reply: op 0, an empty file and wellFormed false. Tests
    // read "not answered" from those values.
    Reply Ask(const RequestFields& fields, const char* from = "0.0.0.0", uint16_t port = 68)
    {
        return ReadReply(m_pServer->Process(MakePack(*m_pServer, BuildRequest(fields), from, port)));
    }
};

// Option 53 value 1 is answered with 2, and 3 with 5. Option 175 alone decides the iPXE stage,
// whatever option 60 says. Without 175 the first-stage file is gpxe.pxe, with or without option
// 60.
TEST_F(DHCPserverTest, RequestKindFollowsMessageTypeAndIpxeAndPxeMarks)
{
    m_Registry.m_Known[MacOf(1)].m_bBootMenu = 1;  // so that iPXE replies name a file
    struct Case
    {
        int type;
        bool etherboot, vendor;
        int expectType;
        const char* expectFile;
    } cases[] = {
        {1, true, false, 2, "menu.ipxe"},  {3, true, false, 5, "menu.ipxe"},   // iPXE
        {1, true, true, 2, "menu.ipxe"},   {3, true, true, 5, "menu.ipxe"},    // both marks: iPXE wins
        {1, false, true, 2, "gpxe.pxe"},   {3, false, true, 5, "gpxe.pxe"},    // PXE ROM
        {1, false, false, 2, "gpxe.pxe"},  {3, false, false, 5, "gpxe.pxe"},   // plain client
    };
    for (const Case& c : cases)
    {
        RequestFields fields;
        fields.type = c.type;
        fields.etherboot = c.etherboot;
        fields.vendor = c.vendor;
        const Reply r = Ask(fields);
        // 175 and 60 are the option codes that the etherboot and vendor flags add in BuildRequest.
        SCOPED_TRACE(testing::Message() << "type " << c.type << " 175 " << c.etherboot << " 60 " << c.vendor);
        EXPECT_TRUE(r.wellFormed);
        EXPECT_EQ(r.op, 2);
        EXPECT_EQ(r.Type(), c.expectType);
        EXPECT_EQ(r.file, c.expectFile);
        // 0x11223344 is the default xid of RequestFields, echoed back in the reply.
        EXPECT_EQ(r.xid, 0x11223344u);
    }
}

// A report needs a type 1 or 3 request that carries option 60 or option 175. A type 3 request with
// neither mark, or with a different option 60 text, is not reported, and neither is type 8 even
// with both marks.
TEST_F(DHCPserverTest, OnlyBootFirmwareAskingForAnAddressIsReportedAsABoot)
{
    std::vector<CMac> boots;
    // The callback only reaches the server through Configure, since SetUp configured it without
    // one.
    m_Param.m_fnFirmwareDhcp = [&boots](const CMac& mac) { boots.push_back(mac); };
    m_pServer->Configure(m_Param);
    struct Case
    {
        int type;
        bool etherboot, vendor;
        std::string extra;
        bool boot;
    } cases[] = {
        {1, false, true, "", true},                     // PXE ROM DISCOVER
        {3, true, false, "", true},                     // iPXE REQUEST
        {3, false, false, "", false},                   // an operating system's client
        {3, false, false, std::string("\x3c\x08MSFT 5.0", 10), false},
        {8, true, true, "", false},                     // INFORM
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " 175 " << c.etherboot << " 60 " << c.vendor
                                        << " extra " << c.extra.size());
        // Cleared per case, so the size check counts only this request's reports.
        boots.clear();
        RequestFields fields;
        fields.type = c.type;
        fields.etherboot = c.etherboot;
        fields.vendor = c.vendor;
        fields.extra = c.extra;
        Ask(fields);
        // One report per boot request, carrying the request's MAC.
        EXPECT_EQ(boots.size(), c.boot ? 1u : 0u);
        if (!boots.empty())
            EXPECT_EQ(boots[0], MacOf(1));
    }
}

// Each case changes a valid request in one way. Every case must make Process return null, add
// nothing to the log, and reach the registry only for the unknown MAC.
TEST_F(DHCPserverTest, MalformedForeignAndUnanswerableRequestsAreDroppedWithoutALogEntry)
{
    const std::string before = LogText();
    struct Case
    {
        const char* what;
        RequestFields fields;
        size_t cut;  // bytes kept, 0 for all
        bool asksRegistry;
    };
    std::vector<Case> cases;
    // The lambda starts from the default fields and applies `change`, so every other field stays
    // valid.
    auto add = [&cases](const char* what, auto change, size_t cut = 0, bool asks = false) {
        RequestFields fields;
        change(fields);
        cases.push_back({what, fields, cut, asks});
    };
    add("DHCPINFORM", [](RequestFields& s) { s.type = 8; });
    add("DHCPRELEASE", [](RequestFields& s) { s.type = 7; });
    add("no option 53", [](RequestFields& s) { s.type = -1; });
    // type -1 drops the normal option 53, so the only option 53 is the raw one in extra, with a
    // length of 2.
    add("option 53 of length 2", [](RequestFields& s) { s.type = -1; s.extra = std::string("\x35\x02\x01\x01", 4); });
    add("hlen 16", [](RequestFields& s) { s.hlen = 16; });
    add("htype 2", [](RequestFields& s) { s.htype = 2; });
    add("no cookie", [](RequestFields& s) { s.cookie = false; });
    // Option 53 claims nine bytes but only one follows, and no end mark closes the options.
    add("option 53 running past the data", [](RequestFields& s) { s.type = -1; s.end = false; s.extra = std::string("\x35\x09\x01", 3); });
    // 238 bytes end inside the four-byte cookie. The 240-byte case keeps the cookie but no option
    // at all.
    add("cut inside the cookie", [](RequestFields&) {}, 238);
    add("cookie and nothing behind it", [](RequestFields&) {}, 240);
    add("unknown MAC", [](RequestFields& s) { s.mac = MacOf(99); }, 0, true);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = BuildRequest(c.fields);
        if (c.cut)
            bytes.resize(c.cut);
        // The registry call count is read before each case, so the check counts only this
        // request's calls.
        const int calls = m_Registry.m_nCalls;
        EXPECT_FALSE(m_pServer->Process(MakePack(*m_pServer, bytes)));
        EXPECT_EQ(m_Registry.m_nCalls - calls, c.asksRegistry ? 1 : 0);
    }
    // The log text is compared whole with the snapshot taken before any case ran.
    EXPECT_EQ(LogText(), before);
    // The unknown MAC is asked for again: a refusal is not cached.
    RequestFields unknown;
    unknown.mac = MacOf(99);
    Ask(unknown);
    // Two calls in all: one from the loop's unknown-MAC case and one from this request.
    EXPECT_EQ(m_Registry.m_nCalls, 2);
}

// Arch 0 uses the legacy table, and 7 and 9 both use the UEFI table. Option 13 is the file size in
// 512-byte blocks rounded up. For example, file 1 is 2001 bytes, so (2001 - 1) / 512 + 1 = 4.
TEST_F(DHCPserverTest, FirstStageFileFollowsProgramCodeAndFirmware)
{
    // Expected index into the boot-file table for program codes 0..11.
    const int legacy[12] = {0, 1, 10, 0, 11, 12, 13, 0, 0, 0, 0, 0};
    const int uefi[12] = {15, 15, 15, 9, 15, 15, 15, 14, 15, 16, 17, 15};
    for (int arch : {0, 7, 9})
    {
        for (int code = 0; code < 12; ++code)
        {
            SCOPED_TRACE(testing::Message() << "arch " << arch << " code " << code);
            // The program code is changed in the registry before each request.
            m_Registry.m_Known[MacOf(1)].m_nPxeProgram = static_cast<uint8_t>(code);
            // The cache is cleared each round, because a cached first-stage reply keeps the old
            // program code (see the caching test).
            m_pServer->m_ClientCache.clear();
            RequestFields fields;
            fields.vendor = true;
            fields.arch = arch;
            const Reply r = Ask(fields);
            const int file = arch == 0 ? legacy[code] : uefi[code];
            EXPECT_EQ(r.file, g_DHCPBootFileNames[file]);
            EXPECT_EQ(r.U16(13), (BootFileSize(file) - 1) / 512 + 1);
        }
    }
}

// Only a two-byte option 93 holding 7 or 9 selects the UEFI file. A one-byte value, or 0 or 6,
// falls back to the legacy file for program code 3.
TEST_F(DHCPserverTest, UefiMarkNeedsOption93OfTwoBytesHoldingSevenOrNine)
{
    m_Registry.m_Known[MacOf(1)].m_nPxeProgram = 3;  // bootx64.efi for UEFI, gpxe.pxe for legacy
    const struct
    {
        std::string option93;
        const char* file;
    } cases[] = {{std::string("\x00\x07", 2), "bootx64.efi"}, {std::string("\x00\x09", 2), "bootx64.efi"},
                 {std::string("\x00\x00", 2), "gpxe.pxe"},    {std::string("\x07", 1), "gpxe.pxe"},
                 {std::string("\x00\x06", 2), "gpxe.pxe"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        m_pServer->m_ClientCache.clear();
        RequestFields fields;
        // The length byte comes from the value's size, so the one-byte case really sends an option
        // of length 1.
        fields.extra = std::string("\x5d", 1) + static_cast<char>(c.option93.size()) + c.option93;
        EXPECT_EQ(Ask(fields).file, c.file);
    }
}

// The file is chosen in this order: new computer, then boot mode 2, 4, 3 or 5, then boot menu or
// logo, and otherwise no file. Option 175 takes one of two byte strings, chosen by the nocache
// column.
TEST_F(DHCPserverTest, IpxeStageFileAndOption175FollowTheComputer)
{
    struct Case
    {
        const char* what;
        uint8_t newComputer, bootMenu;
        uint32_t bootMode;
        int showLogo;
        const char* file;
        bool nocache;
    } cases[] = {
        {"new computer", 1, 0, 2, 0, "newip.ipxe", true}, {"boot mode 2", 0, 1, 2, 0, "loginm.ipxe", true},
        {"boot mode 4", 0, 0, 4, 0, "selectm.ipxe", true}, {"boot mode 3", 0, 0, 3, 0, "local.ipxe", true},
        {"boot mode 5", 0, 0, 5, 0, "local.ipxe", false},  {"boot menu", 0, 1, 0, 0, "menu.ipxe", true},
        {"logo", 0, 0, 0, 1, "menu.ipxe", true},            {"plain", 0, 0, 0, 0, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The logo flag lives in the start record, so it needs Configure. The client cache is
        // cleared too, so every case is built anew.
        m_Param.m_bShowLogo = c.showLogo;
        m_pServer->Configure(m_Param);
        m_pServer->m_ClientCache.clear();
        DHCP_CLIENT_INFO& info = m_Registry.m_Known[MacOf(1)];
        info.m_bNewComputer = c.newComputer;
        info.m_bBootMenu = c.bootMenu;
        info.m_nBootMode = c.bootMode;
        RequestFields fields;
        fields.type = 3;
        fields.etherboot = true;
        const Reply r = Ask(fields);
        EXPECT_EQ(r.Type(), 5);
        EXPECT_EQ(r.file, c.file);
        // No file, no boot size; menu and newip are made per client (size 0).
        int size = 0;
        // This finds the reply file's index in the name table. An empty or unmatched name leaves
        // size 0, and so do indices 2 and 5, whose BootFileSize is 0.
        for (int k = 0; k < kDHCPBootFileCount; ++k)
            if (r.file == g_DHCPBootFileNames[k])
                size = BootFileSize(k);
        EXPECT_EQ(r.Has(13), size != 0);
        // The %s of the root path is replaced by the server address, and the option keeps a
        // trailing NUL.
        EXPECT_EQ(r.Text(17), std::string("iscsi:10.77.0.1::3260::iqn.2024-01.test:disk") + '\0')
            << "the root path goes with every iPXE reply";
        EXPECT_EQ(r.Text(175), c.nocache ? std::string("\x08\x01\x01\xB0\x01\x0F\xFF", 7)
                                         : std::string("\x08\x01\x01\xB2\x01\x01\xB0\x01\x0F\xFF", 10));
    }
    m_Registry.m_Known[MacOf(1)].m_nBootMode = 1;
    m_pServer->m_ClientCache.clear();
    RequestFields fields;
    fields.etherboot = true;
    // The registry callback returns 0 for boot mode 1, so no packet comes back and Reply keeps op
    // 0.
    EXPECT_EQ(Ask(fields).op, 0) << "boot mode 1 is never answered";
}

// A relayed request with no mask, gateway or name servers in its record gets the start record's
// values. It also gets yiaddr from the record, siaddr from the server and its own giaddr back,
// with the options in a fixed order.
TEST_F(DHCPserverTest, ReplyCarriesTheRecordOrTheDefaultsInFixedOrder)
{
    RequestFields fields;
    fields.giaddr = Ip("10.9.0.1");
    Reply r = Ask(fields);
    EXPECT_TRUE(r.wellFormed);
    EXPECT_EQ(r.yiaddr, Ip("10.77.0.21"));
    EXPECT_EQ(r.siaddr, Ip("10.77.0.1"));
    EXPECT_EQ(r.giaddr, Ip("10.9.0.1"));
    EXPECT_EQ(r.ciaddr, 0u);
    EXPECT_EQ(r.mac, MacOf(1));
    EXPECT_EQ(r.sname, "bootsrv");
    EXPECT_EQ(r.order, (std::vector<int>{53, 54, 1, 3, 6, 51, 12, 17, 13, 175}));
    EXPECT_EQ(r.U32(54), Ip("10.77.0.1"));
    EXPECT_EQ(r.U32(1), Ip("255.255.255.0"));
    EXPECT_EQ(r.U32(3), Ip("10.77.0.254"));
    EXPECT_EQ(r.Text(6), std::string("\x0a\x4d\x00\xfd\x0a\x4d\x00\xfc", 8));
    // 2592000 seconds is 30 days of 86400 seconds.
    EXPECT_EQ(r.U32(51), 2592000u);
    // The hyphen of PC-01 is left out and the name ends in a NUL.
    EXPECT_EQ(r.Text(12), std::string("PC01\0", 5));

    DHCP_CLIENT_INFO& info = m_Registry.m_Known[MacOf(2)];
    info.m_dwClientIP = Ip("10.77.0.22");
    info.m_sHostname = "LAB-PC-02";
    info.m_bSuperUser = 1;
    info.m_dwMask = Ip("255.255.0.0");
    info.m_dwGateway = Ip("10.77.0.1");
    info.m_dwDns1 = Ip("1.1.1.1");
    fields.mac = MacOf(2);
    r = Ask(fields);
    EXPECT_EQ(r.U32(1), Ip("255.255.0.0"));
    EXPECT_EQ(r.U32(3), Ip("10.77.0.1"));
    // The record's one name server replaces only the first of the two; the second stays the start
    // record's.
    EXPECT_EQ(r.Text(6), std::string("\x01\x01\x01\x01\x0a\x4d\x00\xfc", 8)) << "each name server on its own";
    // The hyphens are removed from LAB-PC-02, and a super user gets -S- before the NUL.
    EXPECT_EQ(r.Text(12), std::string("LABPC02-S-\0", 11));
}

// Both texts are longer than an option's length byte allows, so each is cut to 255 bytes.
TEST_F(DHCPserverTest, LongHostNameAndRootPathAreCutToOneOption)
{
    m_Param.m_sRootPath = "iscsi:%s::3260::" + std::string(400, 't');
    m_pServer->Configure(m_Param);
    for (uint8_t superUser : {0, 1})
    {
        SCOPED_TRACE(int(superUser));
        m_pServer->m_ClientCache.clear();
        DHCP_CLIENT_INFO& info = m_Registry.m_Known[MacOf(1)];
        info.m_sHostname = std::string(300, 'h');
        info.m_bSuperUser = superUser;
        RequestFields fields;
        fields.vendor = true;
        const Reply r = Ask(fields);
        ASSERT_TRUE(r.wellFormed);
        // Even with two 255-byte options the reply stays within kPacketSize.
        EXPECT_LE(r.length, L::kPacketSize);
        ASSERT_EQ(r.Text(12).size(), 255u);
        EXPECT_EQ(r.Text(12).back(), '\0');
        // Bytes 251 to 253 sit just before the NUL at 254. A super user's -S- is placed there, so
        // the cut never removes it.
        EXPECT_EQ(r.Text(12).substr(251, 3), superUser ? "-S-" : "hhh");
        EXPECT_EQ(r.Text(17).size(), 255u);
        // The first 22 bytes show the address was put in before the path was cut.
        EXPECT_EQ(r.Text(17).substr(0, 22), "iscsi:10.77.0.1::3260:");
        EXPECT_TRUE(r.Has(175)) << "options behind the long ones are still written";
    }
    // A name cut inside a UTF-8 character loses the whole character.
    m_pServer->m_ClientCache.clear();
    // 253 bytes plus the two-byte character make 255, and no room is left for the NUL. Both bytes
    // of the character go, leaving 253 'h' and a NUL.
    m_Registry.m_Known[MacOf(1)].m_sHostname = std::string(253, 'h') + "\xC3\xA9";
    m_Registry.m_Known[MacOf(1)].m_bSuperUser = 0;
    EXPECT_EQ(Ask(RequestFields()).Text(12), std::string(253, 'h') + '\0');
}

// Only the first %s is replaced; %n, %x and the second %s come back as plain text.
TEST_F(DHCPserverTest, RootPathFormatIsTextNotAPrintfFormat)
{
    m_Param.m_sRootPath = "iscsi:%s::3260::iqn.%n%x%s";
    m_pServer->Configure(m_Param);
    EXPECT_EQ(Ask(RequestFields()).Text(17), std::string("iscsi:10.77.0.1::3260::iqn.%n%x%s") + '\0');
}

TEST_F(DHCPserverTest, RepliesAreCachedPerKindAndRebuiltOnlyWhenTheyMust)
{
    RequestFields fields;
    fields.vendor = true;
    // The second request, with a new xid, is served from the cache, so the registry is asked only
    // once.
    Reply first = Ask(fields);
    fields.xid = 0x55667788;
    Reply second = Ask(fields);
    EXPECT_EQ(m_Registry.m_nCalls, 1) << "a known computer is asked for once";
    EXPECT_EQ(second.xid, 0x55667788u) << "a cached reply gets the new xid";
    EXPECT_EQ(first.file, second.file);

    // The registry changes the program code: the cache still answers...
    m_Registry.m_Known[MacOf(1)].m_nPxeProgram = 2;
    // Program code 2 is not picked up: the cached legacy reply still names gpxe.pxe.
    EXPECT_EQ(Ask(fields).file, "gpxe.pxe");
    // ...but a change of firmware rebuilds the first-stage reply.
    fields.arch = 7;
    m_Registry.m_Known[MacOf(1)].m_nPxeProgram = 2;
    // Arch 7 with program code 2 gives UEFI table index 15, which is snponly.efi.
    EXPECT_EQ(Ask(fields).file, "snponly.efi");
    // An iPXE reply is taken from the cache whatever the firmware.
    m_Registry.m_Known[MacOf(1)].m_bBootMenu = 1;
    RequestFields ipxe;
    ipxe.etherboot = true;
    // The cache is cleared so the iPXE reply is built once with the boot menu on.
    m_pServer->m_ClientCache.clear();
    const std::string built = Ask(ipxe).file;
    m_Registry.m_Known[MacOf(1)].m_bBootMenu = 0;
    ipxe.arch = 7;
    // The menu flag is now off and the arch is 7, yet the cached iPXE reply is sent unchanged.
    EXPECT_EQ(Ask(ipxe).file, built);

    // After the registry drops the entry the computer is asked for again.
    const int calls = m_Registry.m_nCalls;
    auto drop = std::make_shared<DHCP_CLIENT_INFO>();
    drop->m_sHostname = "pc-01";  // the name, without case
    // "pc-01" matches the cached PC-01 despite the case, and this removes the entry.
    m_pServer->OnDelClientInfo(drop);
    // Rebuilt with the menu off and no other mark, the reply names no file.
    EXPECT_EQ(Ask(ipxe).file, "") << "rebuilt from the registry's new data";
    EXPECT_EQ(m_Registry.m_nCalls, calls + 1);
    drop->m_sHostname.clear();
    drop->m_dwClientIP = Ip("10.77.0.21");
    // This record has no name, only the client address, and it still empties the cache.
    m_pServer->OnDelClientInfo(drop);
    EXPECT_TRUE(m_pServer->m_ClientCache.empty()) << "dropped by address";
}

// Auto-add gives unknown MACs new-computer records with addresses counted up from 10.77.0.200.
TEST_F(DHCPserverTest, NewComputerIsAskedForAtEveryRequestAndNeverCached)
{
    m_Registry.m_bAutoAdd = true;
    RequestFields fields;
    fields.mac = MacOf(7);
    fields.etherboot = true;
    EXPECT_EQ(Ask(fields).file, "newip.ipxe");
    // The second request finds the record made by the first, so it gets the same first address
    // 10.77.0.200.
    EXPECT_EQ(Ask(fields).yiaddr, Ip("10.77.0.200"));
    // Both requests went to the registry: nothing was served from the cache.
    EXPECT_EQ(m_Registry.m_nCalls, 2);
    auto& cache = m_pServer->m_ClientCache;
    ASSERT_EQ(cache.count(MacOf(7)), 1u);
    for (const auto& slot : cache[MacOf(7)]->m_Replies)
        EXPECT_FALSE(slot) << "no reply of a provisional computer is kept";
    // Once confirmed, the computer's replies are cached.
    m_Registry.m_Known[MacOf(7)].m_bNewComputer = 0;
    m_Registry.m_Known[MacOf(7)].m_bBootMenu = 1;
    EXPECT_EQ(Ask(fields).file, "menu.ipxe");
    Ask(fields);
    // After the new-computer flag is cleared, the first reply is built with one registry call and
    // the second comes from the cache. That makes three calls in all.
    EXPECT_EQ(m_Registry.m_nCalls, 3);
}

TEST_F(DHCPserverTest, RequestedAddressReachesTheRegistryOnlyWhenItIsOne)
{
    // ciaddr % 7 gives MacOf(53), MacOf(50) and MacOf(54), three unknown MACs, so each request
    // reaches the registry. The broadcast address and 0 both arrive as 0.
    for (uint32_t ciaddr : {Ip("255.255.255.255"), 0u, Ip("10.77.0.99")})
    {
        RequestFields fields;
        fields.mac = MacOf(50 + ciaddr % 7);
        fields.ciaddr = ciaddr;
        Ask(fields);
    }
    EXPECT_EQ(m_Registry.m_Requested, (std::vector<uint32_t>{0, 0, Ip("10.77.0.99")}));
}

TEST_F(DHCPserverTest, ReplyGoesToTheSenderUnlessItHasNoAddress)
{
    EXPECT_EQ(Ask(RequestFields(), "0.0.0.0", 68).to, "255.255.255.255:68");
    EXPECT_EQ(Ask(RequestFields(), "127.0.0.1", 1068).to, "255.255.255.255:1068");
    m_Registry.Add(MacOf(3), "10.9.0.33", "RELAYED");
    RequestFields relayed;
    relayed.mac = MacOf(3);
    relayed.giaddr = Ip("10.9.0.1");
    // A sender with a real address, here a relay at port 67, is answered directly at that address
    // and port.
    const Reply r = Ask(relayed, "10.9.0.1", 67);
    EXPECT_EQ(r.to, "10.9.0.1:67");
    EXPECT_EQ(r.giaddr, Ip("10.9.0.1"));
}

// The next server comes from the computer's own server address if it is one of ours. Otherwise it
// is the first server address on the client's /24 subnet, and failing that the first address.
TEST_F(DHCPserverTest, NextServerOfSeveralAddresses)
{
    Start({"10.77.0.1", "10.78.0.1", "10.79.0.1"});
    m_Registry.Add(MacOf(10), "10.79.0.10", "A");
    m_Registry.Add(MacOf(11), "10.50.0.11", "B");  // on none of the server's networks
    DHCP_CLIENT_INFO& bound = m_Registry.Add(MacOf(12), "10.77.0.12", "C");
    bound.m_dwServerIP = Ip("10.78.0.1");
    DHCP_CLIENT_INFO& foreign = m_Registry.Add(MacOf(13), "10.77.0.13", "D");
    foreign.m_dwServerIP = Ip("10.99.0.1");  // not one of ours
    auto ask = [&](uint32_t n) {
        RequestFields fields;
        fields.mac = MacOf(n);
        return Ask(fields);
    };
    EXPECT_EQ(ask(10).siaddr, Ip("10.79.0.1")) << "same subnet";
    EXPECT_EQ(ask(11).siaddr, Ip("10.77.0.1")) << "no subnet matches: the first address";
    EXPECT_EQ(ask(12).siaddr, Ip("10.78.0.1")) << "the computer's own server";
    const Reply d = ask(13);
    EXPECT_EQ(d.siaddr, Ip("10.77.0.1")) << "first same-subnet address";
    EXPECT_EQ(d.Text(17), std::string("iscsi:10.99.0.1::3260::iqn.2024-01.test:disk\0", 45))
        << "the root path keeps the computer's own server";
    // One remembered choice for each of the four MACs asked.
    EXPECT_EQ(m_pServer->m_NextServers.size(), 4u);
    // The choice sticks until the registry drops the MAC.
    m_Registry.m_Known[MacOf(10)].m_dwServerIP = Ip("10.77.0.1");
    m_pServer->m_ClientCache.clear();
    // Clearing the client cache does not clear m_NextServers, so the earlier choice stays.
    EXPECT_EQ(ask(10).siaddr, Ip("10.79.0.1"));
    auto drop = std::make_shared<DHCP_CLIENT_INFO>();
    drop->m_Mac = MacOf(10);
    // Dropping the MAC removes its remembered choice. The next request uses the record's new
    // server address.
    m_pServer->OnDelClientInfo(drop);
    EXPECT_EQ(ask(10).siaddr, Ip("10.77.0.1"));
}

// After the DHCP magic cookie come two zero bytes, option 53 twice (the first value, 1, is kept)
// and option 12 "ab". Last comes option 60, claiming ten bytes but holding one.
TEST(DHCPOptionWalk, StopsAtTheDataAndKeepsTheFirstOfARepeatedCode)
{
    const uint8_t bytes[] = {99, 130, 83, 99, 0, 0, 53, 1, 1, 53, 1, 3, 12, 2, 'a', 'b', 60, 10, 'x'};
    CDHCPserver::OptionMap options;
    EXPECT_TRUE(CDHCPserver::DHCPGetOptionFields(bytes, bytes + sizeof(bytes), options));
    ASSERT_EQ(options.size(), 2u) << "option 60 runs past the data";
    EXPECT_EQ(options[53].first[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(options[12].first), options[12].second), "ab");
    // A length byte missing at the very end.
    options.clear();
    // The range ends after the code byte of option 12, before its length, so only option 53 is
    // kept. The walk still reports success.
    EXPECT_TRUE(CDHCPserver::DHCPGetOptionFields(bytes, bytes + 13, options));
    EXPECT_EQ(options.size(), 1u);
    // The visitor ends the walk.
    int seen = 0;
    // The visitor returns false on its second call, and the walk then returns false.
    EXPECT_FALSE(CDHCPserver::DHCPEmunOptionField(bytes, bytes + sizeof(bytes), [&](uint8_t, const uint8_t*, uint8_t) {
        return ++seen < 2;
    }));
    EXPECT_EQ(seen, 2);
    // The last cookie byte differs from the magic cookie, so the walk fails.
    const uint8_t bad[] = {99, 130, 83, 98, 53, 1, 1};
    EXPECT_FALSE(CDHCPserver::DHCPGetOptionFields(bad, bad + sizeof(bad), options));
}

TEST(DHCPPacketPool, GrowsInDoublingChunksAndReusesReleasedRecords)
{
    auto pool = std::make_shared<MemPool<dhcp_pack_info>>();
    std::vector<std::shared_ptr<dhcp_pack_info>> held;
    // 1025 records: the first chunk holds 1024, and the 1025th forces a second chunk twice as big.
    for (int n = 0; n < 1025; ++n)
        held.push_back(pool->MakeNewObject());
    EXPECT_EQ(pool->Capacity(), 1024u + 2048u);
    dhcp_pack_info* reused = held[5].get();
    held[5]->m_Packet[100] = 7;
    held[5]->m_nLength = 9;
    held[5].reset();
    auto again = pool->MakeNewObject();
    // The slot of the released record is handed out again, with its bytes and length zeroed and a
    // v4 endpoint.
    EXPECT_EQ(again.get(), reused);
    EXPECT_EQ(again->m_Packet[100], 0) << "handed out cleared";
    EXPECT_EQ(again->m_nLength, 0u);
    EXPECT_TRUE(again->m_Endpoint.address().is_v4());
    // Records keep the pool alive.
    std::weak_ptr<MemPool<dhcp_pack_info>> weak = pool;
    pool.reset();
    // The pool outlives its last outside owner while records are still held.
    EXPECT_FALSE(weak.expired());
    held.clear();
    again.reset();
    EXPECT_TRUE(weak.expired());
}

// Valid requests with random bytes changed, cut or extended: every one is
// either dropped or answered with a well-formed reply inside the packet.
TEST_F(DHCPserverTest, MutatedRequestsNeverBreakTheServer)
{
    // Auto-add is on, so mutated MACs can still be answered and the reply checks are reached.
    m_Registry.m_bAutoAdd = true;
    std::vector<std::vector<uint8_t>> seeds;
    for (int n = 0; n < 6; ++n)
    {
        RequestFields fields;
        // Six seeds mix types 1 and 3, option 60 (n = 2, 3), option 175 (n = 4, 5) and arch 7 (n =
        // 3 only). Each seed also carries options 12 and 55.
        fields.type = n % 2 ? 3 : 1;
        fields.vendor = n & 2;
        fields.etherboot = n & 4;
        fields.arch = n == 3 ? 7 : -1;
        fields.extra = std::string("\x0c\x05PC-01\x37\x04\x01\x03\x06\x0c", 13);
        seeds.push_back(BuildRequest(fields));
    }
    // A fixed seed makes every run mutate the same way, so a failing round can be replayed.
    std::mt19937 random(22);
    int answered = 0;
    for (int round = 0; round < 100000; ++round)
    {
        std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
        const int edits = 1 + random() % 4;
        for (int e = 0; e < edits; ++e)
        {
            switch (random() % 4)
            {
            case 0:  // a byte of the options area, where the parser lives
                if (bytes.size() > L::kOptions)
                    bytes[L::kOptions + random() % (bytes.size() - L::kOptions)] = static_cast<uint8_t>(random());
                break;
            case 1:
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
                break;
            case 2:
                // This may empty the request; a single byte is then put back so later indexing
                // stays valid.
                bytes.resize(random() % (bytes.size() + 1));
                break;
            default:
                // Growth is capped at 1600 bytes; MakePack copies at most the size of m_Packet.
                bytes.resize(std::min<size_t>(bytes.size() + random() % 1400, 1600), static_cast<uint8_t>(random()));
                break;
            }
            if (bytes.empty())
                bytes.push_back(1);
        }
        auto reply = m_pServer->Process(MakePack(*m_pServer, bytes));
        if (!reply)
            continue;
        ++answered;
        const Reply r = ReadReply(reply);
        ASSERT_TRUE(r.wellFormed) << "round " << round;
        // Too many provisional computers would only slow the loop down.
        if (m_Registry.m_Known.size() > 2000)
        {
            m_Registry.m_Known.clear();
            m_pServer->m_ClientCache.clear();
        }
    }
    // More than 1000 of the 100000 mutated requests must still be answered.
    EXPECT_GT(answered, 1000);
}
}  // namespace
