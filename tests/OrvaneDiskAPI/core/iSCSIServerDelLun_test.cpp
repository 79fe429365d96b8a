// Disk deletion on a started core whose disks are image files: a restore
// point's computers move to its parent, other deletions leave every
// computer's system disks alone; and the disk list a computer's client
// program receives, read back with xmllint.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "tests/OrvaneDiskAPI/registry/RunningServer.h"
#include "tests/support/DrainJobs.h"

namespace
{
class CoreDiskDeletion : public RunningServerTest
{
protected:
    static constexpr uint64_t kDiskBytes = 8 * 1024 * 1024;

    // Disks 1..3 as VHD files (3 a data disk), restore point m_nPoint below
    // disk 1; computers 1 and 2 boot the restore point, computer 3 disk 2.
    bool Start()
    {
        return StartServer([this](CiSCSIServer& writer) {
            writer.GetSectorPool()->Load(8 * 1024 * 1024);
            boost::filesystem::create_directories(m_Dir / "disks");
            for (uint32_t id = 1; id <= 3; ++id)
            {
                const std::wstring path = utf82ws(m_Dir.File("disks/disk" + std::to_string(id) + ".vhd"));
                ASSERT_EQ(ORVANEDISK_Create_VHD(writer, path.c_str(), kDiskBytes), 1);
                _virdiskinfo info;
                info.m_dwID = id;
                info.m_byType = 3;
                info.m_bIsSystemDisk = id == 3 ? 0 : 1;
                VirDiskText::CopyFixed(info.m_szName, L"disk " + std::to_wstring(id));
                VirDiskText::CopyFixed(info.m_szDiskPath, path);
                ASSERT_EQ(writer.m_VirDiskManager.AddLun(info, nullptr), 0);
            }
            CVirDiskManager& manager = writer.m_VirDiskManager;
            std::shared_ptr<CVirtualDisk> up = manager.GetLun(1);
            std::shared_ptr<CVirtualDisk> point = up ? manager.CreateSubDisk(L"rp1.vhd", up, 0, false) : nullptr;
            ASSERT_TRUE(point && manager.AddSubLun(up, point, nullptr));
            m_nPoint = point->m_nID;
            for (uint32_t id = 1; id <= 3; ++id)
            {
                auto s = std::make_shared<CiSCSISession>(writer);
                CMac mac;
                mac = std::wstring(L"00:11:22:33:44:0") + std::to_wstring(id);
                s->AddFromDHCP(id, L"pc-" + std::to_wstring(id), mac, 0x0A000000 + id, 0);
                s->m_sSystemDiskIDs = id == 3 ? L"2" : std::to_wstring(m_nPoint);
                ASSERT_TRUE(s->SaveToOption(1, 0, nullptr));
            }
            writer.m_VirDiskManager.Unload();
        });
    }
    std::wstring SystemDisks(uint32_t computer)
    {
        SessionPtr s = Registry().GetUser(computer);
        if (!s)
            return L"<none>";
        boost::mutex::scoped_lock lock(s->m_Mutex);
        return s->m_sSystemDiskIDs;
    }
    // xmllint's answer to the XPath over the document.
    std::string XPath(const std::string& xml, const std::string& path)
    {
        const std::string file = m_Dir.File("list.xml");
        // The list is a sequence of records with no single root.
        std::ofstream(file) << "<list>" << xml << "</list>";
        std::string out = Output("xmllint --xpath '" + path + "' " + file + " 2>&1");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static std::string Output(const std::string& command)
    {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r"))
        {
            char buffer[512];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }

    uint32_t m_nPoint = 0;
};
}  // namespace

TEST_F(CoreDiskDeletion, ARestorePointsComputersMoveToItsParentAndOtherDeletionsMoveNone)
{
    ASSERT_TRUE(Start());
    ASSERT_NE(m_nPoint, 0u);
    const std::wstring point = std::to_wstring(m_nPoint);
    ASSERT_EQ(SystemDisks(1), point);

    // The registry drops deleted disks from the computers' lists in posted
    // jobs: each check waits for them.
    // Unknown disk: status 10, nothing moves.
    EXPECT_EQ(Server().DelLun(99, false, false, 0, nullptr, nullptr), 10);
    DrainJobPool(Server());
    EXPECT_EQ(SystemDisks(1), point);
    EXPECT_EQ(SystemDisks(3), L"2");

    // A data disk nobody boots: no system disk changes.
    EXPECT_EQ(Server().DelLun(3, false, false, 0, nullptr, nullptr), 0);
    DrainJobPool(Server());
    EXPECT_EQ(SystemDisks(1), point);
    EXPECT_EQ(SystemDisks(3), L"2");

    // Only computer 2 named: it alone moves to the parent; computer 1 loses
    // the deleted restore point.
    boost::json::object reply;
    std::set<uint32_t> deleted;
    EXPECT_EQ(Server().DelLun(m_nPoint, false, true, 2, &reply, &deleted), 0);
    DrainJobPool(Server());
    EXPECT_EQ(SystemDisks(2), L"1");
    EXPECT_EQ(SystemDisks(1), L"");
    EXPECT_TRUE(deleted.count(m_nPoint));
    EXPECT_FALSE(Server().m_VirDiskManager.GetLun(m_nPoint));

    // The list form goes in ascending order: 99 last, its status returned.
    // A base disk's computers move nowhere: the ID just leaves their list.
    EXPECT_EQ(Server().DelLuns("99;2", false), 10);
    DrainJobPool(Server());
    EXPECT_FALSE(Server().m_VirDiskManager.GetLun(2));
    EXPECT_EQ(SystemDisks(3), L"");
    EXPECT_EQ(Server().DelLuns("", false), 0);
}

TEST_F(CoreDiskDeletion, ADiskListHoldsTheSystemDiskChainAndTheChosenDataDisks)
{
    ASSERT_TRUE(Start());
    const std::string point = std::to_string(m_nPoint);
    CMarkup document;
    ASSERT_TRUE(Server().GetOptionDiskList({m_nPoint}, document, 0, m_nPoint, L""));
    const std::string xml = ws2utf8(document.GetDoc());
    SCOPED_TRACE(xml);
    EXPECT_EQ(XPath(xml, "count(//*[name()!=\"Item\"][@ID=\"1\"])"), "1");
    EXPECT_EQ(XPath(xml, "count(//*[name()!=\"Item\"][@ID=\"" + point + "\"])"), "1");
    EXPECT_EQ(XPath(xml, "count(//*[name()!=\"Item\"][@ID=\"2\"])"), "0");  // a system disk of no chain here
    EXPECT_EQ(XPath(xml, "string(//Item/@STRING1)"), point);
    EXPECT_EQ(XPath(xml, "string(//Item/@STRING2)"), "1;" + point);

    // Data disks: only those listed (here 3 of none other).
    CMarkup chosen;
    ASSERT_TRUE(Server().GetOptionDiskList({m_nPoint}, chosen, 0, m_nPoint, L"3"));
    EXPECT_EQ(XPath(ws2utf8(chosen.GetDoc()), "count(//*[name()!=\"Item\"][@ID=\"3\"])"), "1");

    // A vanished system disk stays in STRING1 only.
    CMarkup vanished;
    ASSERT_TRUE(Server().GetOptionDiskList({77, 2}, vanished, 0, 77, L""));
    const std::string gone = ws2utf8(vanished.GetDoc());
    EXPECT_EQ(XPath(gone, "string(//Item/@STRING1)"), "2;77");
    EXPECT_EQ(XPath(gone, "string(//Item/@STRING2)"), "2");
}

// Another deletion of the same restore point gets in between: the disk is
// gone by the time this one reaches the disk manager (status 10). The
// registry's DHCP hook runs while the computers move to the parent, so it
// is where the other deletion is made.
TEST_F(CoreDiskDeletion, ARestorePointDeletedMeanwhileLeavesItsComputersOnAnExistingDisk)
{
    ASSERT_TRUE(Start());
    ASSERT_NE(m_nPoint, 0u);
    int calls = 0, meanwhile = -1;
    Registry().SetNetbootHooks(
        [&](std::shared_ptr<DHCP_CLIENT_INFO>) {
            if (calls++ == 0)
                meanwhile = Server().m_VirDiskManager.DelLun(m_nPoint, false, false, nullptr, nullptr);
        },
        nullptr, nullptr);
    EXPECT_EQ(Server().DelLun(m_nPoint, false, false, 0, nullptr, nullptr), 10);
    Registry().SetNetbootHooks(nullptr, nullptr, nullptr);
    DrainJobPool(Server());
    ASSERT_EQ(meanwhile, 0) << calls;
    EXPECT_FALSE(Server().m_VirDiskManager.GetLun(m_nPoint));
    // Both computers boot the parent, which is there; none is left with the
    // deleted point or with nothing.
    EXPECT_EQ(SystemDisks(1), L"1");
    EXPECT_EQ(SystemDisks(2), L"1");
    EXPECT_EQ(SystemDisks(3), L"2");
}
