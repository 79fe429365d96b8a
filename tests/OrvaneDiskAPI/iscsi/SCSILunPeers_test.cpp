// Real initiators against the logical units on 127.0.0.1: libiscsi's
// iscsi-ls, iscsi-inq and iscsi-readcapacity16 read what the units report,
// qemu-img copies a LUN that equals its IMG or VHD image, qemu-io writes
// land in the computer's write cache with the image unchanged, and a
// subset of iscsi-test-cu (the commands the units implement) passes.
#include <gtest/gtest.h>

#include <sstream>

#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/iscsi/LoopbackTarget.h"
#include "tests/OrvaneDiskAPI/iscsi/SCSILunFixture.h"

using namespace lun_test;

namespace
{
class LunPeersTest : public LunFixture
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"iscsi-inq", "iscsi-readcapacity16", "iscsi-ls", "qemu-img", "qemu-io"})
            if (!HavePeer(tool))
                GTEST_SKIP() << tool << " is not installed";
        m_Server.GetIOServicePool()->StartIOThread();
        m_Server.GetJobPool()->StartIOThread();
        m_Img = MakeImg("system.img", 32 * kMiB, 2 * kMiB);
        AddDisk(3, m_Img, true);
        m_Vhd = m_Dir.File("data.vhd");
        ASSERT_EQ(::Run("qemu-img create -q -f vpc " + Quote(m_Vhd) + " 16M && qemu-io -f vpc -c 'write -P 0x5a 1M 3M' " +
                        Quote(m_Vhd) + " >/dev/null"),
                  0);
        AddDisk(4, m_Vhd, false, 3);
        AddDisk(5, MakeImg("big.img", 4ull << 40, 4096), false);
        OpenUnits(Para(L"3", L""));
        ASSERT_EQ(m_Manager->Units().size(), 3u);
        m_Target = std::make_unique<CLoopbackTarget>(m_Server, m_Manager);
    }
    void TearDown() override
    {
        if (m_Target)
            m_Target->Stop();
        m_Server.GetIOServicePool()->join_all();
        m_Server.GetJobPool()->join_all();
    }
    std::string Peer(const std::string& command, int* status = nullptr)
    {
        return Shell("timeout 60 " + command + " 2>&1", status);
    }

    std::string m_Img;
    std::string m_Vhd;
    std::unique_ptr<CLoopbackTarget> m_Target;
};

TEST_F(LunPeersTest, LibiscsiToolsReadWhatTheUnitsReport)
{
    int status = -1;
    std::string out = Peer("iscsi-ls -s iscsi://127.0.0.1:" + std::to_string(m_Target->Port()), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Lun:0"), std::string::npos) << out;
    EXPECT_NE(out.find("Lun:2"), std::string::npos) << out;
    out = Peer("iscsi-inq " + m_Target->Url(0), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Belvanto"), std::string::npos) << out;
    EXPECT_NE(out.find("OrvaneDisk"), std::string::npos) << out;
    out = Peer("iscsi-inq -e 1 " + m_Target->Url(0), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("0x80"), std::string::npos) << out;
    EXPECT_NE(out.find("0x83"), std::string::npos) << out;
    out = Peer("iscsi-readcapacity16 " + m_Target->Url(2), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("8589934591"), std::string::npos) << out;
    EXPECT_NE(out.find("512"), std::string::npos) << out;
}

TEST_F(LunPeersTest, QemuCopiesEachLunAsItsImage)
{
    const std::string copyImg = m_Dir.File("copy.raw");
    const std::string copyVhd = m_Dir.File("copy-vhd.raw");
    const std::string rawVhd = m_Dir.File("vhd.raw");
    int status = -1;
    std::string out = Peer("qemu-img convert -O raw " + m_Target->Url(0) + " " + Quote(copyImg), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(SameBytes(copyImg, m_Img));
    out = Peer("qemu-img convert -O raw " + m_Target->Url(1) + " " + Quote(copyVhd), &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(::Run("qemu-img convert -f vpc -O raw " + Quote(m_Vhd) + " " + Quote(rawVhd)), 0);
    EXPECT_TRUE(SameBytes(copyVhd, rawVhd));
}

TEST_F(LunPeersTest, QemuWritesLandInTheCache)
{
    const std::string before = Sha256File(m_Img);
    int status = -1;
    std::string out = Peer("qemu-io -f raw -c 'write -P 0xa7 4M 1M' -c 'read -P 0xa7 4M 1M' " + m_Target->Url(0),
                           &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    EXPECT_EQ(Sha256File(m_Img), before);
    ASSERT_TRUE(IsFile(CacheFile(3)));
    EXPECT_GE(FileSize(CacheFile(3)), int64_t(kMiB));
}

// The conformance suite on the commands the units implement. ORVANE_CU_TESTS
// names others (an iscsi-test-cu -t pattern) for a run by hand.
TEST_F(LunPeersTest, ConformanceSuitePassesOnTheImplementedCommands)
{
    if (!HavePeer("iscsi-test-cu"))
        GTEST_SKIP() << "iscsi-test-cu is not installed";
    const char* chosen = std::getenv("ORVANE_CU_TESTS");
    const std::string tests =
        chosen ? chosen
               : "SCSI.TestUnitReady,SCSI.ReadCapacity10,SCSI.ReadCapacity16,SCSI.Read10,SCSI.Read16,"
                 "SCSI.Write10,SCSI.Write16,SCSI.Verify10,SCSI.Verify16,SCSI.ReportLuns,SCSI.ModeSense6,"
                 "SCSI.Inquiry.MandatoryVPDSBC,SCSI.Inquiry.SupportedVPD,SCSI.Inquiry.AllocLength";
    int status = -1;
    const std::string out = Shell("timeout -k 5 600 iscsi-test-cu -d -t " + tests + " " + m_Target->Url(0) + " " +
                                      m_Target->Url(0) + " 2>&1",
                                  &status);
    // "tests  <total> <ran> <passed> <failed> <inactive>"
    const size_t row = out.find("tests ", out.find("Run Summary"));
    ASSERT_NE(row, std::string::npos) << out;
    std::istringstream counts(out.substr(row + 6));
    int total = -1, ran = -1, passed = -1, failed = -1;
    counts >> total >> ran >> passed >> failed;
    std::cout << out.substr(out.find("Run Summary")) << std::endl;
    EXPECT_GT(ran, 0) << out;
    EXPECT_EQ(failed, 0) << out;
}
}  // namespace
