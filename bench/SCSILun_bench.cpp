// A logical unit's command handling over an IMG image on tmpfs, fed
// through a connection on this thread (read, handling, disk, send), with
// the write cache in the path for writes, against the plain work of the
// same bytes in the same run: pread of the block and the bytes through a
// socket pair, and for writes the socket pair and a pwrite. Heap
// allocations per command are counted on this thread once warm (goal 0).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "bench/AllocationCount.h"
#include "tests/support/LunDisks.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSIFeed.h"

namespace
{
using namespace iscsi_test;

constexpr uint64_t kImageBytes = 64ull << 20;
constexpr uint32_t kBlock = 65536;
// Commands rotate over this many 64 KiB blocks, all touched in the warm-up.
constexpr uint32_t kSpan = 64;

// Allocations and bytes per command.
template <class Body>
void CountCommands(benchmark::State& state, Body body)
{
    state.SetBytesProcessed(CountAllocations(state, body, "allocs_per_cmd") * kBlock);
}

// A server, an image, one unit and a logged-in connection.
struct Rig
{
    Rig()
    {
        server.GetSectorPool()->Load(128ull << 20);
        image = dir.File("bench.img");
        const std::string bytes = RandomBytes(kImageBytes, 7);
        const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
        if (fd >= 0)
            ::close(fd);
        disks.m_Disks.push_back(std::make_shared<CVirtualDisk>(server));
        _diskpara p;
        p.Type = 7;
        p.DiskPath = utf82ws(image);
        p.IsSystemDisk = 1;
        p.ID = 3;
        ok = ok && disks.m_Disks[0]->Open(&p) == 1;
        lun_open_para_ para;
        para.m_nComputerID = 7;
        para.m_sClientIP = L"10.0.0.9";
        para.m_sSystemDiskIDs = L"3";
        manager->Open(&para);
        ok = ok && manager->Units().size() == 1;
        link = std::make_unique<CFedConnection>(server, true, manager);
        link->Feed(Login(true, 1, 3, 1, 0,
                         KeyData({"InitiatorName=iqn.2007-10.com.github:sahlberg:libiscsi:bench", "SessionType=Normal",
                                  "HeaderDigest=None", "DataDigest=None", "InitialR2T=Yes", "ImmediateData=Yes",
                                  "MaxBurstLength=262144", "FirstBurstLength=262144",
                                  "MaxRecvDataSegmentLength=262144"}))
                       .Bytes());
        link->ClearOutput();
    }
    ~Rig()
    {
        link.reset();
        boost::unique_lock<boost::shared_mutex> lock(manager->m_LunMutex);
        manager->Close_(0, 0, nullptr, L"");
    }
    CTempDir config{"lun-bench"};
    CiSCSIServer server{config.path()};
    CTempImageDir dir{"lun-bench"};
    std::string image;
    CLunDiskList disks;
    std::shared_ptr<CSCSILunManager> manager = std::make_shared<CSCSILunManager>(server, &disks);
    std::unique_ptr<CFedConnection> link;
    bool ok = false;
};

std::string Command(uint8_t op, uint32_t itt, uint32_t cmdSN, uint32_t lba, const std::string& data)
{
    Pdu p = op == 0x2A ? Write10(cmdSN, itt, lba, kBlock, data, true) : Read10(cmdSN, itt, lba, kBlock);
    p.h[39] = uint8_t((kBlock / 512) >> 8);
    p.h[40] = uint8_t(kBlock / 512);
    return p.Bytes();
}

// Patches tag, CmdSN and LBA of the next command into its bytes in place:
// the CmdSN goes on from the login's (1), or the command falls outside the window.
void Next(std::string& bytes, uint32_t& sequence)
{
    auto* h = reinterpret_cast<uint8_t*>(bytes.data());
    const uint32_t i = sequence++;
    Put32(h + 16, i + 0x100);
    Put32(h + 24, i + 1);
    Put32(h + 34, (i % kSpan) * (kBlock / 512));
}

void BM_UnitRead64K(benchmark::State& state)
{
    Rig rig;
    if (!rig.ok)
    {
        state.SkipWithError("no unit");
        return;
    }
    std::string read = Command(0x28, 0, 0, 0, {});
    uint32_t sequence = 0;
    size_t answered = 0;
    CountCommands(state, [&](int64_t) {
        Next(read, sequence);
        rig.link->Feed(read.data(), read.size());
        answered += rig.link->Output().size() >= kBlock + 48 ? 1 : 0;
        rig.link->ClearOutput();
    });
    if (!rig.link->Open() || answered != sequence)
        state.SkipWithError("a command went unanswered");
}
BENCHMARK(BM_UnitRead64K);

void BM_UnitWrite64K(benchmark::State& state)
{
    Rig rig;
    if (!rig.ok)
    {
        state.SkipWithError("no unit");
        return;
    }
    std::string write = Command(0x2A, 0, 0, 0, std::string(kBlock, 'w'));
    uint32_t sequence = 0;
    size_t answered = 0;
    CountCommands(state, [&](int64_t) {
        Next(write, sequence);
        rig.link->Feed(write.data(), write.size());
        answered += rig.link->Output().size() == 48 ? 1 : 0;
        rig.link->ClearOutput();
    });
    if (!rig.link->Open() || answered != sequence)
        state.SkipWithError("a command went unanswered");
}
BENCHMARK(BM_UnitWrite64K);

// The same bytes' plain path: the command in, 64 KiB pread, the answer out.
void BM_Baseline_PreadSocketPair64K(benchmark::State& state)
{
    Rig rig;
    int fds[2];
    const int image = ::open(rig.image.c_str(), O_RDONLY);
    if (!rig.ok || image < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    {
        state.SkipWithError("no image or socket pair");
        return;
    }
    std::string block(kBlock + 96, '\0');
    std::string back(block.size(), '\0');
    int64_t i = 0;
    for (auto _ : state)
    {
        ::send(fds[1], block.data(), 48, 0);
        ::recv(fds[0], back.data(), 48, 0);
        ::pread(image, block.data() + 48, kBlock, off_t((i++ % kSpan) * kBlock));
        ::send(fds[0], block.data(), kBlock + 48, 0);
        size_t got = 0;
        while (got < kBlock + 48)
            got += size_t(std::max<ssize_t>(0, ::recv(fds[1], back.data() + got, kBlock + 48 - got, 0)));
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(i * kBlock);
    ::close(image);
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_Baseline_PreadSocketPair64K);

// The same bytes' plain write path: the command and data in, 64 KiB pwrite, 48 bytes out.
void BM_Baseline_SocketPairPwrite64K(benchmark::State& state)
{
    Rig rig;
    int fds[2];
    const std::string target = rig.dir.File("plain.raw");
    const int file = ::open(target.c_str(), O_CREAT | O_RDWR, 0644);
    if (file < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    {
        state.SkipWithError("no file or socket pair");
        return;
    }
    std::string block(kBlock + 48, 'w');
    std::string in(block.size(), '\0');
    int64_t i = 0;
    for (auto _ : state)
    {
        ::send(fds[1], block.data(), block.size(), 0);
        size_t got = 0;
        while (got < block.size())
            got += size_t(std::max<ssize_t>(0, ::recv(fds[0], in.data() + got, block.size() - got, 0)));
        ::pwrite(file, in.data() + 48, kBlock, off_t((i++ % kSpan) * kBlock));
        ::send(fds[0], in.data(), 48, 0);
        ::recv(fds[1], block.data(), 48, 0);
    }
    state.SetBytesProcessed(i * kBlock);
    ::close(file);
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_Baseline_SocketPairPwrite64K);
}  // namespace
