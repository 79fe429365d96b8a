// A settings replace that changes only the first DNS server of the DHCP
// answers, on a started core in a network namespace of the test's own:
// DHCP is restarted (logged), no restart is asked for, and busybox udhcpc
// on the other side is offered the new server.
#include <gtest/gtest.h>

#include <regex>

#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace service_test;

namespace
{
// Each test runs with this thread inside side A of its own namespace pair, and the core reads its
// settings and writes its log in a temporary folder.
class OptionApiPeers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        // The core's sockets are made by this thread after it enters A, so they belong to A's
        // network.
        ASSERT_TRUE(m_Ns.EnterA());
        SetIscsiServerFolder(m_Dir.path());
    }
    void TearDown() override
    {
        ORVANEDISK_iSCSI_Close(1);
        // The core is closed and its deletion awaited before the folder is unset and A is left.
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        SetIscsiServerFolder({});
        m_Ns.Leave();
    }
    // Counts every RestartDHCP marker in the folder's text; searching again from at + 1 finds each
    // one, so a log with two markers gives 2.
    size_t Restarts()
    {
        const std::string log = ReadFolderText(m_Dir.path());
        size_t count = 0;
        for (size_t at = log.find("RestartDHCP\r\n\r\n"); at != std::string::npos;
             at = log.find("RestartDHCP\r\n\r\n", at + 1))
            ++count;
        return count;
    }
    // The dns the offer carries, empty when none came.
    std::string OfferedDns()
    {
        // The script writes the dns variable only on the bound event. The old result file is
        // removed first, so a run that gets no lease reads as empty rather than as the previous
        // offer.
        WriteText(m_Dir / "hook.sh", "#!/bin/sh\n"
                                     "case \"$1\" in bound) echo \"$dns\" > \"$0.dns\" ;; esac\n"
                                     "exit 0\n");
        ::Run("chmod 755 " + m_Dir.File("hook.sh"));
        boost::filesystem::remove(m_Dir / "hook.sh.dns");
        std::string out;
        ::Run(m_Ns.InB("timeout 30 busybox udhcpc -i omvb" + std::to_string(::getpid()) + " -f -q -n -t 5 -T 1 -s " +
                       m_Dir.File("hook.sh") + " 2>&1"),
              &out);
        return ReadText(m_Dir / "hook.sh.dns");
    }

    CNetnsPair m_Ns;
    CTempDir m_Dir;
};

TEST_F(OptionApiPeers, ChangingOnlyTheFirstDnsRestartsDhcpAndTheClientSeesIt)
{
    // Only an exit code above 1 counts as missing, so a --help that exits with 1 still runs the
    // test.
    if (::Run("busybox udhcpc --help >/dev/null 2>&1") > 1)
        GTEST_SKIP() << "udhcpc (busybox) is missing";
    ASSERT_TRUE(WriteSettings(m_Dir.path(), 3260, 3266, [](CTreeListDataItem& main) {
        main.SetItemDataVal(OPT_EnableDHCP, 1);
        main.SetItemData(OPT_DHCPDns1IP, L"10.9.8.7");
    }));
    ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    // The first offer must carry the configured server before anything is changed.
    EXPECT_NE(OfferedDns().find("10.9.8.7"), std::string::npos);
    // The wait below needs exactly one restart more than this count.
    const size_t before = Restarts();

    int length = 0;
    // The call with a null buffer only reports the length. The buffer gets one extra character for
    // the terminator, which resize drops afterwards.
    ORVANEDISK_GetOptionAsXml(nullptr, 0, &length);
    std::wstring xml(static_cast<size_t>(length) + 1, L'\0');
    ASSERT_EQ(ORVANEDISK_GetOptionAsXml(xml.data(), length + 1, nullptr), 1);
    xml.resize(static_cast<size_t>(length));
    const std::wregex dns(L"<DHCPDns1IP>[^<]*</DHCPDns1IP>");
    ASSERT_TRUE(std::regex_search(xml, dns));
    // Only this element is rewritten, so the replace differs from the current settings in one
    // value.
    xml = std::regex_replace(xml, dns, L"<DHCPDns1IP>10.1.2.3</DHCPDns1IP>");
    int restart = -1;
    EXPECT_EQ(ORVANEDISK_SetOptionAsXml(xml.c_str(), &restart), 1);
    // A restart flag of 0 means the change takes effect without a service restart.
    EXPECT_EQ(restart, 0);
    EXPECT_TRUE(WaitUntil([&] { return Restarts() == before + 1; })) << ReadFolderText(m_Dir.path());
    const std::string offered = OfferedDns();
    EXPECT_NE(offered.find("10.1.2.3"), std::string::npos) << offered;
    // The old server must be gone, not merely listed beside the new one.
    EXPECT_EQ(offered.find("10.9.8.7"), std::string::npos) << offered;
}
}  // namespace
