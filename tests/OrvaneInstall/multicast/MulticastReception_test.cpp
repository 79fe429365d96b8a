#include "OrvaneInstall/multicast/MulticastReception.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;

namespace
{
constexpr uint32_t kDisk = 7;

std::string Q(const fs::path& p)
{
    return "'" + p.string() + "'";
}

std::string Python()
{
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Side A runs the service's reception over a boot folder; side B a
// stand-in sender that pushes an image to the group.
class MulticastReceptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Saved = ClientSystem();
        std::string why;
        if (!m_Pair.Create(why))
            GTEST_SKIP() << why << "; the multicast tests need two namespaces of their own";
        m_Root = m_Dir / "host";
        fs::create_directories(m_Root / "Boot");
        ClientSystem().sHostRoot = m_Root.string();
        ASSERT_EQ(::Run("qemu-img create -q -f vpc " + Q(F("base.vhd")) + " 64M"), 0);
        WriteText(F("ip.ipxe"), "#!ipxe\r\n");
        ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(F("base.vhd"), false));
        ASSERT_TRUE(CVHDBootMng::CreateSuperVHDFile(F("base.vhd")));
        ASSERT_TRUE(m_Mng.FindVHDBootVolume());
        m_Reception.m_IsServer = [](const boost::asio::ip::address& a) {
            return a.to_string() == CNetnsPair::kAddressB;
        };
        m_Reception.m_DiskName = [](uint32_t id) { return id == kDisk ? std::wstring(L"win.vhd") : std::wstring(); };
        m_Reception.m_Refresh = [this] { ++m_nRefreshes; };
        ASSERT_TRUE(m_Pair.EnterA());
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        m_Reception.StopMulticast();
        m_Work.reset();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        m_Pair.Leave();
        m_Pair.Destroy();
        ClientSystem() = m_Saved;
    }
    fs::path F(const std::string& name) const { return m_Root / "Boot" / name; }

    std::string Announce(uint64_t size, uint64_t version, uint32_t payload)
    {
        CListDataCommon item;
        item.SetItemData(CListDataCommon::kNumber1, std::to_wstring(size));
        item.SetItemData(CListDataCommon::kNumber1 + 1, std::to_wstring(size));
        item.SetItemData(CListDataCommon::kNumber1 + 2, std::to_wstring(version));
        item.SetItemData(CListDataCommon::kNumber1 + 3, L"0");
        item.SetItemData(CListDataCommon::kNumber1 + 4, std::to_wstring(payload));
        item.SetItemData(CListDataCommon::kString1, L"D:\\images\\win.vhd");
        CMarkup xml;
        EXPECT_TRUE(item.Export(xml, TREELIST_XML_ATTRIBUTES, -1));
        const std::string file = (m_Dir / "announce.xml").string();
        WriteText(file, ws2utf8(xml.GetDoc()));
        return file;
    }

    CTempDir m_Dir{"orvane-mcrecv"};
    ClientSystem_ m_Saved;
    fs::path m_Root;
    CNetnsPair m_Pair;
    CVHDBootMng m_Mng;
    ISCSI_PARAMETER_ m_Parameters;
    boost::asio::io_context m_Io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    std::thread m_Thread;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    CMulticastReception m_Reception{m_Io, m_Sectors, m_Mng, &m_Parameters};
    std::atomic<int> m_nRefreshes{0};
};

// A push with every fifth piece lost: the loss reports name exactly those
// (number + 1), the image is complete and renamed to its plain name, the
// boot script written, the end confirmed, and the file kept after 125.
TEST_F(MulticastReceptionTest, PushWithLossesEndsRenamedAndEqual)
{
    const uint32_t payload = 8000;
    const fs::path source = m_Dir / "source.vhd";
    ASSERT_EQ(::Run("head -c 1000000 /dev/urandom >" + Q(source)), 0);
    const std::string announce = Announce(fs::file_size(source), 133, payload);
    const std::string command = Python() + " '" + std::string(ORVANE_TEST_SRC_DIR) + "/push_sender.py' push " +
                                CNetnsPair::kAddressA + " " + CNetnsPair::kAddressB + " " + Q(source) + " " +
                                Q(announce) + " " + std::to_string(kDisk) + " " + std::to_string(payload) + " 5";
    FILE* peer = ::popen((m_Pair.InB(command) + " 2>&1").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[70000];
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");
    ASSERT_TRUE(m_Reception.StartMulticast(0));
    std::string all;
    std::vector<int> codes;
    std::set<uint32_t> reported;
    while (std::fgets(line, sizeof line, peer))
    {
        all += line;
        if (line[0] != '{')
            continue;
        rapidjson::Document d;
        d.Parse(line);
        ASSERT_FALSE(d.HasParseError()) << line;
        codes.push_back(d["cmd"].GetInt());
        if (d.HasMember("numbers"))
            for (auto& n : d["numbers"].GetArray())
                reported.insert(n.GetUint());
    }
    ::pclose(peer);
    ASSERT_NE(all.find("done"), std::string::npos) << all;
    const size_t pieces = (fs::file_size(source) + payload - 1) / payload;
    std::set<uint32_t> lost;
    for (size_t n = 4; n < pieces; n += 5)
        lost.insert(uint32_t(n + 1));
    EXPECT_EQ(reported, lost);
    auto at = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
    EXPECT_LT(at(127), at(114));
    EXPECT_LT(at(114), at(134));
    EXPECT_LT(at(134), at(128));
    EXPECT_LT(at(128), at(124)) << all;
    ASSERT_TRUE(WaitUntil([&] { return m_Reception.PushState() == 0; }, std::chrono::seconds(20)));
    ASSERT_TRUE(fs::exists(F("win.vhd")));
    EXPECT_TRUE(SameBytes(source, F("win.vhd")));
    EXPECT_FALSE(fs::exists(F("win_133.vhd.tmp")));
    EXPECT_GE(m_nRefreshes.load(), 2);  // at the start and at the end
}
}  // namespace
