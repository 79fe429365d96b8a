// The super-user image upload from the desktop's answer to the server core
// in this process: the service logs in to the real server, the disk list
// brings the question to the desktop, the answer 75 yes sends SUPER.VHD
// under the typed name (or a time-stamp name when that is unsafe or a name
// of the VHD set), and the server keeps the same bytes.
#include "OrvaneInstall/service/AdminClient.h"

#include <regex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"
#include "tests/support/SystemDisk.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
constexpr uint32_t kIP = 0xC0A8010C;
constexpr const wchar_t* kMac = L"00:11:22:33:44:0c";
// kDisk is the number under which SetUp registers base.vhd with the server's virtual disk manager.
// The client session made in SetUp uses the string L"5" as its disk.
constexpr uint32_t kDisk = 5;

// Runs the normal hardware setup first, then overwrites two iSCSI fields under m_ClientLock. Only
// after that does it raise m_bInitDone, so StartService connects only once these values are in
// place.
class CUploadingClient : public CAdminClient
{
public:
    void InitHardwareInfo() override
    {
        CAdminClient::InitHardwareInfo();
        boost::mutex::scoped_lock lock(m_ClientLock);
        m_ServiceStatus.m_IscsiParameter.m_bIbftGrub = 2;
        m_ServiceStatus.m_IscsiParameter.m_bSuperUser = 0;
        m_bInitDone = true;
    }
    // Atomic because it is set from within the client after Start(1) while the test thread polls
    // it in WaitUntil.
    std::atomic<bool> m_bInitDone{false};
};

// Reads the desktop side's messages on its own thread.
class CDesktopEnd
{
public:
    // The socket stays unconnected until StartService connects it to the service's loopback
    // acceptor.
    explicit CDesktopEnd(boost::asio::io_context& io) : m_Socket(io) {}
    ~CDesktopEnd() { Close(); }
    // Shutdown comes first so that a boost::asio::read blocked in the reader thread returns with
    // an error and the thread leaves its loop. Joining before that would hang, and closing before
    // the join would pull the socket out from under the reader. A second call finds nothing to
    // join and ignores the socket errors.
    void Close()
    {
        boost::system::error_code ignored;
        m_Socket.shutdown(tcp::socket::shutdown_both, ignored);
        if (m_Reader.joinable())
            m_Reader.join();
        m_Socket.close(ignored);
    }
    // Reads one fixed-size header, then the body, and records only the pair (command, first
    // parameter). The body itself is dropped. Any read error, including the one Close causes, ends
    // the thread.
    void StartReading()
    {
        m_Reader = std::thread([this] {
            for (;;)
            {
                uint8_t head[msg_head::kSize];
                boost::system::error_code error;
                boost::asio::read(m_Socket, boost::asio::buffer(head), error);
                if (error)
                    return;
                const uint32_t length = LoadBE32(head + msg_head::kDataLength);
                // The body on the wire is padded, so the reader consumes PaddedLength(length)
                // bytes. Reading only `length` bytes would leave the padding to be taken as the
                // next header.
                std::string data(msg_head::PaddedLength(length), '\0');
                if (!data.empty())
                    boost::asio::read(m_Socket, boost::asio::buffer(data), error);
                if (error)
                    return;
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Got.emplace_back(LoadBE16(head + msg_head::kCommand), LoadBE64(head + msg_head::kParam1));
            }
        });
    }
    // Builds the same frame the reader expects: a header with the command, p1 and p2 and the last
    // two fields zero, the data length stored big-endian, the data, then zero bytes up to
    // PaddedLength. The write is synchronous on the caller's thread while the reader thread reads
    // the same socket.
    void Send(uint16_t command, uint64_t p1, uint64_t p2, const std::string& data)
    {
        uint8_t head[msg_head::kSize] = {};
        msg_head::SetHead(head, command, p1, p2, 0, 0);
        StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
        std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
        frame += data;
        frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
        boost::asio::write(m_Socket, boost::asio::buffer(frame));
    }
    // Both counters lock m_Mutex because the reader thread appends to m_Got concurrently. Count
    // matches the command and the first parameter. CountCode matches the command alone.
    size_t Count(uint16_t command, uint64_t p1)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::count(m_Got.begin(), m_Got.end(), std::make_pair(command, p1));
    }
    size_t CountCode(uint16_t command)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::count_if(m_Got.begin(), m_Got.end(), [&](auto& got) { return got.first == command; });
    }
    tcp::socket m_Socket;

private:
    std::thread m_Reader;
    std::mutex m_Mutex;
    // Every received message in arrival order, as (command, first parameter).
    std::vector<std::pair<uint16_t, uint64_t>> m_Got;
};

class UploadSuperVHDTest : public ClientLink
{
protected:
    void SetUp() override
    {
        ClientLink::SetUp();
        // Keeps a copy of the global ClientSystem so that TearDown can restore it after the
        // folders are pointed into the temporary directory.
        m_Saved = ClientSystem();
        ClientSystem().sProgramFolder = (m_Dir.path() / "program").string();
        ClientSystem().sHostRoot = (m_Dir.path() / "host").string();
        ClientSystem().sIbftRoot = (m_Dir.path() / "ibft").string();
        fs::create_directories(m_Dir.path() / "program");
        fs::create_directories(m_Dir.path() / "boot");
        // host/Boot holds the local image set (SUPER.VHD, CHILD_BAK.VHD). Uploaded images land in
        // the server's boot folder instead.
        m_Boot = m_Dir.path() / "host" / "Boot";
        fs::create_directories(m_Boot);
        WriteText(m_Boot / "ip.ipxe", "#!ipxe\n");
        SetOption(OPT_RestorepointLevel, L"0");
        const fs::path base = m_Dir.path() / "boot" / "base.vhd";
        // 32ull << 20 is 33554432 bytes, a 32 MiB base image. It is added as LUN kDisk, and AddLun
        // returns 0 on success.
        ASSERT_EQ(ORVANEDISK_Create_VHD(m_Server, utf82ws(base.string()).c_str(), 32ull << 20), 1);
        _virdiskinfo info = SystemDiskInfo(kDisk, L"base", utf82ws(base.string()));
        ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(info, nullptr), 0);
        m_Pc = Make(1, L"pc-c", kIP, kMac, L"5");
        // The set: CHILD_BAK.VHD as the system image left it, SUPER.VHD
        // changed since (another size and time).
        ASSERT_EQ(::Run("qemu-img create -q -f vpc '" + (m_Boot / "CHILD_BAK.VHD").string() + "' 32M"), 0);
        // The qemu-io write fills the first 1500000 bytes with one pattern, so SUPER.VHD differs
        // in content and size from the empty CHILD_BAK.VHD.
        ASSERT_EQ(::Run("qemu-img create -q -f vpc '" + (m_Boot / "SUPER.VHD").string() + "' 32M && qemu-io -f vpc -c "
                        "'write -P 0x5a 0 1500000' '" + (m_Boot / "SUPER.VHD").string() + "' >/dev/null"),
                  0);
        // Gives CHILD_BAK.VHD a fixed older modification time, so SUPER.VHD counts as changed
        // since.
        LastWriteTime(m_Boot / "CHILD_BAK.VHD", 1600000000);
        // Snapshots the bytes the server copy must equal. super-before.vhd keeps them on disk for
        // qemu-img compare, because the local SUPER.VHD may change later.
        m_SuperBytes = ReadText(m_Boot / "SUPER.VHD");
        WriteText(m_Dir.path() / "super-before.vhd", m_SuperBytes);
    }
    // Teardown order matters. The desktop socket closes first so its reader thread ends. Then the
    // server link stops before the client, and the pointers are dropped. The server's job pool is
    // joined before the disk manager unloads, so no background job still uses a LUN.
    void TearDown() override
    {
        m_Desktop.Close();
        if (m_Client)
        {
            if (m_Link)
                m_Link->Stop();
            m_Client->Stop();
            m_Link.reset();
            m_Client.reset();
        }
        ClientSystem() = m_Saved;
        m_Server.GetJobPool()->join_all();
        m_Server.m_VirDiskManager.Unload();
        ClientLink::TearDown();
    }
    // The service, logged in to the server core, and the desktop logged in to it.
    void StartService()
    {
        // Client start, then the server link, then the login, then the desktop connection, then
        // the desktop's first requests. Each step waits for its effect before the next one begins.
        m_Client = std::make_shared<CUploadingClient>();
        ASSERT_TRUE(m_Client->Start(1));
        ASSERT_TRUE(WaitUntil([&] { return m_Client->m_bInitDone.load(); }, 20s));
        // The service's end of the server link is a connect_server connection on the client's
        // io_context. Its peer is a CClientConnect accepted on the test acceptor and handed to the
        // not-logged-in list.
        m_Link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                    connect_server);
        auto server = std::make_shared<CClientConnect>(m_Server);
        m_Link->socket().connect(m_Acceptor.local_endpoint());
        m_Acceptor.accept(server->socket());
        ASSERT_TRUE(m_Reg.m_UnloginClient.start(server));
        // Holding the server-side connection keeps it alive for the whole test.
        m_Servers.push_back(server);
        m_Client->SetServerLink(m_Link);
        ASSERT_TRUE(m_Link->Start());
        const std::string login = ItemXml({L"", kMac, L"pc-c", L"192.168.1.12"});
        // The login XML carries kMac and the name pc-c, the same values SetUp gave Make. The test
        // then waits, under the link's mutex, until LoginState leaves 0.
        ASSERT_TRUE(m_Link->SendCommand(3, 77, 5, 0, 0, login.data(), uint32_t(login.size()), false));
        ASSERT_TRUE(WaitUntil(
            [&] {
                boost::mutex::scoped_lock lock(m_Link->Mutex());
                return m_Link->LoginState() != 0;
            },
            20s));

        // Port 0 lets the system choose a free loopback port for the desktop side.
        tcp::acceptor local(m_Io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_Desktop.m_Socket.connect(local.local_endpoint());
        // The service's end of the desktop socket is a local_client connection. It is added to
        // m_ConnectList under m_ClientLock, the lock the client uses for that list.
        auto desktop = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                          local_client);
        local.accept(desktop->socket());
        {
            boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
            m_Client->m_ConnectList.push_back(desktop);
        }
        ASSERT_TRUE(desktop->Start());
        m_Desktop.StartReading();
        // Exactly one reply with code 56 must arrive. The tests later send (3, 2, 5) and wait for
        // a second 56, a round trip that follows their answer.
        m_Desktop.Send(3, 1, 5, "");
        ASSERT_TRUE(WaitUntil([&] { return m_Desktop.CountCode(56) == 1; }, 20s));
        m_Desktop.Send(79, 0, 0, ItemXml({}));
        // The question comes after the disk list (78) or the user information.
        ASSERT_TRUE(WaitUntil([&] { return m_Desktop.CountCode(74) >= 1; }, 20s));
    }
    // Uploaded images are stored as <stem>.vhd in the server's boot folder, beside base.vhd.
    fs::path ServerImage(const std::string& stem)
    {
        return m_Dir.path() / "boot" / (stem + ".vhd");
    }

    ClientSystem_ m_Saved;
    fs::path m_Boot;
    std::string m_SuperBytes;
    SessionPtr m_Pc;
    std::shared_ptr<CUploadingClient> m_Client;
    std::shared_ptr<CAdminConnection> m_Link;
    CDesktopEnd m_Desktop{m_Io};
};
}  // namespace

TEST(UploadImageName, OnlyASafeNameElseTheTimeStamp)
{
    // A refused name maps to 20, six digits, T, six digits. The empty name, names of the VHD set
    // in any case, path separators and a shell character are all refused.
    const std::regex stamp("20[0-9]{6}T[0-9]{6}");
    EXPECT_EQ(CAdminClient::UploadImageName(L"win10-new"), L"win10-new");
    for (const wchar_t* refused : {L"", L"SUPER.VHD", L"super", L"../a", L"a/b", L"x;rm", L"CHILD_BAK"})
        EXPECT_TRUE(std::regex_match(ws2utf8(CAdminClient::UploadImageName(refused)), stamp))
            << ws2utf8(refused) << " gave " << ws2utf8(CAdminClient::UploadImageName(refused));
}

TEST_F(UploadSuperVHDTest, YesSendsSuperVHDUnderTheTypedName)
{
    StartService();
    // Code 75 with first parameter 1 is the yes answer, and its XML carries the typed name.
    m_Desktop.Send(75, 1, 0, ItemXml({L"win10-new"}));
    ASSERT_TRUE(WaitUntil([&] { return m_Desktop.Count(2, 74) == 1; }, 20s));
    // The server keeps SUPER.VHD's bytes under the typed name.
    ASSERT_TRUE(WaitUntil([&] { return IsFile(ServerImage("win10-new")) &&
                                       ReadText(ServerImage("win10-new")) == m_SuperBytes; }, 30s));
    // qemu-img compare exits with 0 only when both images have the same content.
    EXPECT_EQ(::Run("qemu-img compare -q -f vpc -F vpc '" + ServerImage("win10-new").string() + "' '" +
                    (m_Dir.path() / "super-before.vhd").string() + "'"),
              0);
    // Locally the upload ends as the versioned file of that name.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (auto& entry : fs::directory_iterator(m_Boot))
                if (entry.path().filename().string().rfind("win10-new_", 0) == 0)
                    return true;
            return false;
        },
        30s));
    // A second answer does nothing: the upload-handled flag is set.
    m_Desktop.Send(75, 1, 0, ItemXml({L"again"}));
    // This round trip follows the second answer, so by the time 56 arrives twice the test checks
    // the server folder for "again".
    m_Desktop.Send(3, 2, 5, "");
    ASSERT_TRUE(WaitUntil([&] { return m_Desktop.CountCode(56) == 2; }, 20s));
    EXPECT_FALSE(IsFile(ServerImage("again")));
}

TEST_F(UploadSuperVHDTest, UnsafeNameGoesUnderATimeStamp)
{
    StartService();
    // From the server's boot folder, "../a" would resolve to m_Dir/a.vhd or m_Dir/a. The last two
    // checks show that neither was created.
    m_Desktop.Send(75, 1, 0, ItemXml({L"../a"}));
    ASSERT_TRUE(WaitUntil([&] { return m_Desktop.Count(2, 74) == 1; }, 20s));
    const std::regex stamp("20[0-9]{6}T[0-9]{6}\\.vhd");
    fs::path stored;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (auto& entry : fs::directory_iterator(m_Dir.path() / "boot"))
                if (std::regex_match(entry.path().filename().string(), stamp) &&
                    ReadText(entry.path()) == m_SuperBytes)
                    return stored = entry.path(), true;
            return false;
        },
        30s));
    // The finished notice follows the server's end answer: its commit has run
    // before the core is torn down.
    ASSERT_TRUE(WaitUntil([&] { return m_Desktop.CountCode(76) == 1; }, 30s));
    EXPECT_FALSE(IsFile(m_Dir.path() / "a.vhd"));
    EXPECT_FALSE(IsFile(m_Dir.path() / "a"));
}

TEST_F(UploadSuperVHDTest, NoDiscardsTheChangesAndSendsNothing)
{
    // Discarding recreates SUPER.VHD over its parent: here a differencing file.
    const fs::path base = m_Boot / "sys_1.vhd";
    // sys_1.vhd becomes the parent, and SUPER.VHD is recreated as a differencing file over it.
    ASSERT_EQ(::Run("qemu-img create -q -f vpc '" + base.string() + "' 32M"), 0);
    fs::remove(m_Boot / "SUPER.VHD");
    ASSERT_TRUE(CVHDBootMng::CreateSuperVHDFile(base));
    // A fixed modification time, paired with the new snapshot, lets the test notice when SUPER.VHD
    // is recreated.
    LastWriteTime(m_Boot / "SUPER.VHD", 1700000000);
    m_SuperBytes = ReadText(m_Boot / "SUPER.VHD");
    StartService();
    // First parameter 0 with no data is the no answer.
    m_Desktop.Send(75, 0, 0, "");
    m_Desktop.Send(3, 2, 5, "");
    ASSERT_TRUE(WaitUntil([&] { return m_Desktop.CountCode(56) == 2; }, 20s));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(m_Boot / "SUPER.VHD") != m_SuperBytes; }, 20s));
    // No (2, 74) message arrives. No file in the boot folder carries a time-stamp T, so nothing
    // was uploaded.
    EXPECT_EQ(m_Desktop.Count(2, 74), 0u);
    for (auto& entry : fs::directory_iterator(m_Dir.path() / "boot"))
        EXPECT_EQ(entry.path().filename().string().find("T"), std::string::npos) << entry.path();
}
