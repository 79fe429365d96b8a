// The disk list of message 78: import of the table and its companion
// record, and the export filter for a peer.
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneInstall/service/AdminClient.h"

namespace
{
// Three disks (1 is the system disk, 3 has an escaped ampersand in its name) and a companion
// record whose STRING1 lists all three; the two "%s" marks are STRING2 and STRING3, filled in that
// order by Doc.
const wchar_t* kDoc =
    L"<Luns>"
    L"<LunsSub ID=\"1\" Name=\"sys\" IsSystemDisk=\"1\"/>"
    L"<LunsSub ID=\"3\" Name=\"data &amp; more\" IsSystemDisk=\"0\"/>"
    L"<LunsSub ID=\"4\" Name=\"other\" IsSystemDisk=\"0\"/>"
    L"</Luns>"
    L"<Item ID=\"1\" NUMBER1=\"1\" STRING1=\"1;3;4\" STRING2=\"%s\" STRING3=\"%s\"/>";

std::wstring Doc(const std::wstring& chain, const std::wstring& data)
{
    std::wstring text = kDoc;
    // Each find takes the first remaining "%s", so the first replace fills STRING2 with the chain
    // text and the second fills STRING3 with the data text.
    text.replace(text.find(L"%s"), 2, chain);
    text.replace(text.find(L"%s"), 2, data);
    return text;
}

// Exports into a fresh document, checks that the export succeeds, and returns UTF-8 so the test
// can search it with narrow strings.
std::string Exported(CAdminClient& client, int all)
{
    CMarkup out;
    EXPECT_TRUE(client.ExportDiskList(out, all));
    return ws2utf8(out.GetDoc());
}
}  // namespace

TEST(DiskListExchange, ImportReadsTableAndSetsAndExportFiltersForAPeer)
{
    CAdminClient client;
    struct Case
    {
        const wchar_t* chain;
        const wchar_t* data;
        // Whether each disk's name appears in the peer export: with STRING2 "1" all three stay,
        // with STRING2 empty disk 1 is dropped, and with STRING3 "3" disk 4 is dropped.
        bool sys, d3, d4;  // written with all = 0
    } cases[] = {
        {L"1", L"", true, true, true},
        {L"", L"", false, true, true},
        {L"1", L"3", true, true, false},
    };
    for (const Case& c : cases)
    {
        CMarkup xml;
        ASSERT_TRUE(xml.SetDoc(Doc(c.chain, c.data)));
        EXPECT_TRUE(client.ImportDiskList(xml));
        // Whatever the companion texts say, the first system disk comes from the table row marked
        // IsSystemDisk="1", and the ID set from STRING1.
        EXPECT_EQ(client.m_dwFirstSystemDisk, 1u);
        EXPECT_EQ(client.m_DiskIDs1, (std::set<uint32_t>{1, 3, 4}));
        const std::string peer = Exported(client, 0);
        EXPECT_EQ(peer.find("\"sys\"") != std::string::npos, c.sys) << peer;
        EXPECT_EQ(peer.find("data &amp; more") != std::string::npos, c.d3) << peer;
        EXPECT_EQ(peer.find("\"other\"") != std::string::npos, c.d4) << peer;
        // With all = 1 nothing is filtered: every disk and the unchanged STRING1 list appear in
        // every case.
        const std::string all = Exported(client, 1);
        EXPECT_NE(all.find("\"sys\""), std::string::npos);
        EXPECT_NE(all.find("\"other\""), std::string::npos);
        EXPECT_NE(all.find("STRING1=\"1;3;4\""), std::string::npos) << all;
    }
    // Without a table: false, the sets emptied from the missing companion texts.
    CMarkup none;
    ASSERT_TRUE(none.SetDoc(L"<Item ID=\"1\"/>"));
    EXPECT_FALSE(client.ImportDiskList(none));
    EXPECT_TRUE(client.m_DiskIDs1.empty());
    EXPECT_EQ(client.m_dwFirstSystemDisk, 0u);
    // With no table imported, even the unfiltered export writes no disk rows.
    EXPECT_EQ(Exported(client, 1).find("LunsSub"), std::string::npos);
}
