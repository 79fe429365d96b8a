// Console image reads (command 34) of 10 MiB less one byte, the most one
// message carries, from a computer's personal disk over loopback, against
// pread of the same bytes from the same file in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "server/console/Server.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace
{
constexpr uint32_t kChunk = msg_head::kMaxSendLength;
constexpr uint64_t kImageBytes = 64u << 20;
const uint64_t kKey = (uint64_t(1) << 32) | 7;

bool SendAll(int fd, const uint8_t* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool RecvAll(int fd, uint8_t* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// One header-only command; the reply's head and data.
bool Ask(int fd, uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint8_t* head, std::vector<uint8_t>& data)
{
    uint8_t out[msg_head::kSize] = {};
    msg_head::SetHead(out, command, p1, p2, p3, 0);
    if (!SendAll(fd, out, sizeof out) || !RecvAll(fd, head, msg_head::kSize))
        return false;
    data.resize(LoadBE32(head + msg_head::kDataLength));
    return RecvAll(fd, data.data(), data.size());
}

// The console service and core of a test folder, with computer 7's
// personal disk on a 64 MiB image.
class CConsoleBench
{
public:
    bool Up()
    {
        if (!service_test::WriteSettings(m_Dir.path(), service_test::FreePort(), service_test::FreePort()))
            return false;
        SetIscsiServerFolder(m_Dir.path());
        auto option = std::make_shared<COptionMain>(false);
        option->m_OptionFile.SetPath(m_Dir.path() / "OrvaneDisk.set");
        {
            boost::mutex::scoped_lock lock(option->m_Mutex);
            option->m_pOption->SetItemDataVal(OPT_AdminPort, service_test::FreePort());
        }
        g_OptionMain = option;
        m_Server = std::make_unique<CServer>();
        if (m_Server->Start() != 1 ||
            !WaitUntil([&] { return m_Server->ServiceStatus() == 1; }, std::chrono::seconds(30)))
            return false;
        m_Image = m_Dir.path() / "pc.img";
        Shell("head -c " + std::to_string(kImageBytes) + " /dev/urandom > '" + m_Image.string() + "'");
        m_Core = AcquireIscsiServer();
        if (!m_Core)
            return false;
        m_Pc = std::make_shared<CiSCSISession>(*m_Core);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:07");
        m_Pc->AddFromDHCP(7, L"pc-7", mac, 0x0A000007, 0);
        m_Pc->m_PersonalDiskStatus.m_sPersonDisk = m_Image.wstring();
        {
            boost::mutex::scoped_lock lock(m_Core->m_ConnectManager.m_UserMutex);
            m_Core->m_ConnectManager.AddSession_(m_Pc);
        }
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_Server->ListenPort());
        to.sin_addr.s_addr = htonl(0x7f000001u);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return false;
        uint8_t head[msg_head::kSize];
        std::vector<uint8_t> data;
        // A trusted local login (same user), then open the disk once.
        return Ask(m_fd, 3, 1, 0, 0, head, data) && LoadBE64(head + msg_head::kParam2) == 1 &&
               Ask(m_fd, 32, kKey, 0, 0, head, data);
    }
    void Down()
    {
        ::close(m_fd);
        m_Pc.reset();
        m_Core.reset();
        m_Server->Stop();
        m_Server.reset();
        WaitIscsiServersDeleted(std::chrono::seconds(30));
        g_OptionMain.reset();
        SetIscsiServerFolder({});
    }
    CTempDir m_Dir;
    std::unique_ptr<CServer> m_Server;
    boost::filesystem::path m_Image;
    std::shared_ptr<CiSCSIServer> m_Core;
    std::shared_ptr<CiSCSISession> m_Pc;
    int m_fd = -1;
};

void BM_Console34Read(benchmark::State& state)
{
    CConsoleBench bench;
    if (!bench.Up())
    {
        state.SkipWithError("console set-up failed");
        return;
    }
    uint8_t head[msg_head::kSize];
    std::vector<uint8_t> data;
    uint64_t offset = 0;
    for (auto _ : state)
    {
        if (!Ask(bench.m_fd, 34, kKey, kChunk, offset, head, data) || data.size() != kChunk)
        {
            state.SkipWithError("read failed");
            break;
        }
        offset = (offset + kChunk) % (kImageBytes - kChunk);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    bench.Down();
}

void BM_PreadBaseline(benchmark::State& state)
{
    CTempDir dir;
    const std::string image = dir.File("pc.img");
    Shell("head -c " + std::to_string(kImageBytes) + " /dev/urandom > '" + image + "'");
    const int fd = ::open(image.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kChunk);
    uint64_t offset = 0;
    for (auto _ : state)
    {
        if (::pread(fd, buffer.data(), kChunk, off_t(offset)) != ssize_t(kChunk))
        {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        offset = (offset + kChunk) % (kImageBytes - kChunk);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    ::close(fd);
}
}  // namespace

BENCHMARK(BM_PreadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Console34Read)->Unit(benchmark::kMillisecond)->UseRealTime();
