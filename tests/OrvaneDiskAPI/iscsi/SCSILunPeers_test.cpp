// Real initiators against the logical units on 127.0.0.1: libiscsi's
// iscsi-ls, iscsi-inq and iscsi-readcapacity16 read what the units report,
// qemu-img copies a LUN that equals its IMG or VHD image, qemu-io writes
// land in the computer's write cache with the image unchanged, and
// iscsi-test-cu fails only in the tests it is known to.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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

// The whole conformance suite, two sessions to one LUN, bounded in time (a
// peer that reconnects after every Reject of one command would loop until
// killed). These tests fail by what the target is meant to do, each for
// its reason; any other failure fails this test. ORVANE_CU_TESTS names
// another iscsi-test-cu -t pattern for a run by hand.
TEST_F(LunPeersTest, ConformanceSuiteFailsOnlyWhereExpected)
{
    if (!HavePeer("iscsi-test-cu"))
        GTEST_SKIP() << "iscsi-test-cu is not installed";
    const char* chosen = std::getenv("ORVANE_CU_TESTS");
    const std::string tests = chosen ? chosen : "ALL";
    int status = -1;
    const std::string out = Shell("timeout -k 5 300 iscsi-test-cu -d -t " + Quote(tests) + " " + m_Target->Url(0) +
                                      " " + m_Target->Url(0) + " 2>&1",
                                  &status);
    ASSERT_NE(status, 124) << "iscsi-test-cu did not end within 300 s:\n" << out;
    const std::map<std::string, const char*> expected = {
        {"Inquiry.Standard", "the standard INQUIRY bytes are kept (version 3, format 0, additional length 59)"},
        {"Inquiry.BlockLimits", "the VPD pages offered are 00h, 80h and 83h; page B0h is refused as unlisted"},
        {"WriteAtomic16.VPD", "reads page B0h, refused as unlisted"},
        {"iSCSIdatasn.iSCSIDataSnInvalid", "a Data-Out with a wrong DataSN closes the connection"},
        {"MultipathIO.Reset", "a LUN reset raises no unit attention on the other session"},
    };
    // "Suite: S" then "  Test: T ..." lines, a test failing when "FAILED" ends one of its lines.
    std::istringstream lines(out);
    std::string line, suite, current;
    std::set<std::string> failed;
    std::map<std::string, std::string> text;  // each test's own lines, for a short report
    int ran = 0;
    while (std::getline(lines, line))
    {
        if (line.rfind("Suite: ", 0) == 0)
            suite = line.substr(7);
        else if (line.rfind("  Test: ", 0) == 0)
        {
            current = suite + "." + line.substr(8, line.find(' ', 8) - 8);
            ++ran;
        }
        else if (line.rfind("Run Summary", 0) == 0)
            current.clear();
        if (current.empty())
            continue;
        if (std::count(text[current].begin(), text[current].end(), '\n') < 40)
            text[current] += line + "\n";
        if (line.size() >= 6 && line.compare(line.size() - 6, 6, "FAILED") == 0)
            failed.insert(current);
    }
    const std::string summary = out.substr(std::min(out.size(), out.find("Run Summary")));
    std::cout << summary << std::endl;
    EXPECT_GT(ran, 0) << out.substr(0, 4000);
    if (tests == "ALL")
    {
        EXPECT_GE(ran, 230) << summary << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
    for (const std::string& name : failed)
        EXPECT_TRUE(expected.count(name)) << name << " failed:\n" << text[name];
    for (const auto& [name, reason] : expected)
        if (failed.count(name))
            std::cout << "expected failure " << name << ": " << reason << std::endl;
}
}  // namespace
