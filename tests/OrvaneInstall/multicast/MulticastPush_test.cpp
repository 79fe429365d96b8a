// The server core's multicast sender pushes a VHD (with its block index) to
// the client service's reception in the other namespace.
#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/multicast/MulticastReception.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/OrvaneDiskAPI/netboot/MulticastFixture.h"
#include "tests/support/NetnsSwitch.h"

namespace fs = boost::filesystem;

namespace
{
class MulticastPushTest : public MulticastFixture
{
protected:
    // Runs only when the fixture is not skipped, and points ClientSystem's host root at a
    // temporary directory so that everything the reception writes lands under m_Root/Boot.
    void SetUp() override
    {
        MulticastFixture::SetUp();
        if (IsSkipped())
            return;
        m_Saved = ClientSystem();
        m_Root = m_Dir.path() / "host";
        fs::create_directories(m_Root / "Boot");
        ClientSystem().sHostRoot = m_Root.string();
        ASSERT_EQ(::Run("qemu-img create -q -f vpc '" + F("base.vhd").string() + "' 64M"), 0);
        WriteText(F("ip.ipxe"), "#!ipxe\r\n");
        // The child and super VHDs are built from base.vhd before FindVHDBootVolume, which must
        // then succeed for m_Mng to serve as the reception's boot manager.
        ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(F("base.vhd"), false));
        ASSERT_TRUE(CVHDBootMng::CreateSuperVHDFile(F("base.vhd")));
        ASSERT_TRUE(m_Mng.FindVHDBootVolume());
        // The reception treats only packets from side A's address as coming from the server.
        m_Reception.m_IsServer = [](const boost::asio::ip::address& a) {
            return a.to_string() == CNetnsPair::kAddressA;
        };
        // Only kPushDiskID maps to a file name; any other disk id gets an empty name.
        m_Reception.m_DiskName = [](uint32_t id) {
            return id == kPushDiskID ? std::wstring(L"win.vhd") : std::wstring();
        };
    }
    // Reception is stopped before the fixture tears down the network, and the saved ClientSystem
    // is restored last.
    void TearDown() override
    {
        m_Reception.StopMulticast();
        MulticastFixture::TearDown();
        ClientSystem() = m_Saved;
    }
    fs::path F(const std::string& name) const { return m_Root / "Boot" / name; }
    // The reception's socket opens in side B.
    bool StartReceptionInB()
    {
        bool started = false;
        // A separate thread keeps the namespace switch from affecting the test thread; join()
        // makes the by-reference capture of started valid.
        std::thread([&] {
            CNetnsSwitch side;
            if (side.Enter(m_Net.NameB()))
                started = m_Reception.StartMulticast(0);
            side.Leave();
        }).join();
        return started;
    }

    ClientSystem_ m_Saved;
    fs::path m_Root;
    CVHDBootMng m_Mng;
    ISCSI_PARAMETER_ m_Parameters;
    CMulticastReception m_Reception{m_Io, m_Server.GetSectorPool(), m_Mng, &m_Parameters};
};

TEST_F(MulticastPushTest, CoreSenderPushesAnImageThatEndsRenamedAndEqual)
{
    SessionPtr pc = Computer(1, (10u << 24) | (77u << 16) | 2u, L"02:00:00:00:00:42");
    auto disk = MakeDisk(true);
    ASSERT_TRUE(StartReceptionInB());
    ASSERT_TRUE(m_Sender->Start(CNetnsPair::kHostA));  // its start asks the group to log in
    ASSERT_TRUE(WaitFor([&] { return StateOf(pc) >= 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));
    // The sender's stages move on with its tick, which the test gives.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    // With 100 ms per tick, the 60-second limit allows about 600 ticks before the check fails.
    while (!done && std::chrono::steady_clock::now() < end)
    {
        m_Sender->Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = fs::exists(F("win.vhd")) && m_Reception.PushState() == 0;
    }
    ASSERT_TRUE(done) << "push state " << int(m_Reception.PushState()) << ", sender stage "
                      << int(m_Sender->GetStage());
    EXPECT_EQ(ReadText(F("win.vhd")), m_Image);
    EXPECT_FALSE(fs::exists(F("win.vhd.tmp")));
    int status = 0;
    // qemu-img compare exits with 0 only when both images hold the same guest contents.
    Shell("qemu-img compare '" + F("win.vhd").string() + "' '" + m_Dir.File("image.vhd") + "'", &status);
    EXPECT_EQ(status, 0);
}
}  // namespace
