// The iSCSI wire layer's hot paths against plain baselines in the same run:
// a header parsed through the field accessors and Data-In, R2T and SCSI
// Response PDUs built in pooled PDUs (against a plain 48-byte memcpy), one
// typical login's key negotiation (against splitting the same bytes into
// key/value views), and a NOP-Out answered by a connection over a socket
// pair run on this thread (against the same bytes sent there and back),
// and the host name of an InitiatorName full of markers (against a copy).
// Heap allocations per PDU are counted on this thread once warm (goal 0).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSIPDU.h"
#include "OrvaneDiskAPI/iscsi/iSCSITextParam.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/LockedObjectPool.h"
#include "tests/support/CountingNew.h"
#include "bench/AllocationCount.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSIFeed.h"

namespace
{
using namespace iscsi_test;

struct Pools
{
    Pools() { shared->Load(64ull << 20); }
    std::shared_ptr<CSector4KPool> shared = std::make_shared<CSector4KPool>();
    std::shared_ptr<CSectorConnectPool> sectors = std::make_shared<CSectorConnectPool>(shared);
    std::shared_ptr<CLockedObjectPool<CiSCSIPDU>> pdus = std::make_shared<CLockedObjectPool<CiSCSIPDU>>();
};

std::array<uint8_t, 48> WriteHeader()
{
    Pdu p = Write10(77, 0x1234, 123456, 65536, std::string(8192, 'x'), true);
    std::array<uint8_t, 48> h{};
    std::memcpy(h.data(), p.Bytes().data(), 48);
    return h;
}

void BM_Baseline_Memcpy48(benchmark::State& state)
{
    const std::array<uint8_t, 48> from = WriteHeader();
    std::array<uint8_t, 48> to{};
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), 48);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline_Memcpy48);

void BM_HeaderParse(benchmark::State& state)
{
    std::array<uint8_t, 48> h = WriteHeader();
    uint64_t sum = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(h.data());
        const uint8_t* b = h.data();
        sum += GetPDUClassIndex(GetBHSByte(b, PDU_OPCODE));
        sum += GetBHSBit(b, PDU_IMMEDIATE_BIT) + GetBHSBit(b, PDU_FINAL_BIT) + GetBHSBit(b, PDU_WRITE_BIT);
        sum += GetBHSByte(b, PDU_TOTAL_AHS_LENGTH) + GetBHS3Byte(b, PDU_DATA_SEGMENT_LENGTH);
        sum += GetBHSDWord64(b, PDU_LUN) + GetBHSDWord(b, PDU_INITIATOR_TASK_TAG);
        sum += GetBHSDWord(b, PDU_EXP_DATA_LENGTH) + GetBHSDWord(b, PDU_CMDSN) + GetBHSDWord(b, PDU_EXPSTATSN);
        sum += GetBHSptr(b, PDU_CDB)[0];
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_HeaderParse);

void FillStatus(uint8_t* r, uint32_t n)
{
    SetBHSDWord(r, PDU_STATSN, n);
    SetBHSDWord(r, PDU_EXPCMDSN, n + 1);
    SetBHSDWord(r, PDU_MAXCMDSN, n + 100);
}

// Builds one PDU a round in a pooled PDU: `fill` writes its header (and
// data segment), then the send list is gathered as a connection would.
template <class Fill>
void RunBuild(benchmark::State& state, Fill fill)
{
    Pools pools;
    const std::array<uint8_t, 48> command = WriteHeader();
    SectorBufferList buffers;
    buffers.reserve(8);
    CountAllocations(state, [&](int64_t i) {
        auto pdu = pools.pdus->MakeNewObject();
        fill(*pdu, command.data(), uint32_t(i), pools.sectors);
        buffers.clear();
        pdu->GetSendBuffers(0, true, buffers);
        benchmark::DoNotOptimize(buffers.data());
    });
}

using Sectors = std::shared_ptr<CSectorConnectPool>;

void BM_BuildDataIn64K(benchmark::State& state)
{
    RunBuild(state, [](CiSCSIPDU& pdu, const uint8_t* command, uint32_t i, const Sectors& sectors) {
        uint8_t* r = pdu.Header();
        r[0] = 0x25;
        r[1] = 0x81;
        std::memcpy(r + 8, command + 8, 12);
        SetBHSDWord(r, PDU_TARGET_TRANSFER_TAG, 0xffffffff);
        FillStatus(r, i);
        SetBHSDWord(r, PDU_DATASN, 0);
        SetBHSDWord(r, PDU_BUFFER_OFFSET, 0);
        pdu.CreateDataBuffer(65536, sectors, uint64_t(i & 1023) * 65536);
    });
}
BENCHMARK(BM_BuildDataIn64K);

void BM_BuildR2T(benchmark::State& state)
{
    RunBuild(state, [](CiSCSIPDU& pdu, const uint8_t* command, uint32_t i, const Sectors&) {
        uint8_t* r = pdu.Header();
        r[0] = 0x31;
        r[1] = 0x80;
        std::memcpy(r + 8, command + 8, 12);
        SetBHSDWord(r, PDU_TARGET_TRANSFER_TAG, GetBHSDWord(command, PDU_INITIATOR_TASK_TAG) - 1);
        FillStatus(r, i);
        SetBHSDWord(r, PDU_DATASN, i);
        SetBHSDWord(r, PDU_BUFFER_OFFSET, 8192);
        SetBHSDWord(r, PDU_RESIDUAL_COUNT, 57344);  // Desired Data Transfer Length
    });
}
BENCHMARK(BM_BuildR2T);

void BM_BuildResponse(benchmark::State& state)
{
    RunBuild(state, [](CiSCSIPDU& pdu, const uint8_t* command, uint32_t i, const Sectors&) {
        uint8_t* r = pdu.Header();
        r[0] = 0x21;
        r[1] = 0x80;
        std::memcpy(r + 16, command + 16, 4);
        FillStatus(r, i);
    });
}
BENCHMARK(BM_BuildResponse);

// The keys libiscsi's iscsi-inq offers in its one login PDU.
const std::string kLoginKeys = KeyData(
    {"InitiatorName=iqn.2007-10.com.github:sahlberg:libiscsi:iscsi-inq", "TargetName=iqn.2005-02.com.orvanedisk.iscsi:00",
     "SessionType=Normal", "HeaderDigest=None,CRC32C", "DataDigest=None", "InitialR2T=No", "ImmediateData=Yes",
     "MaxBurstLength=262144", "FirstBurstLength=262144", "DefaultTime2Wait=2", "DefaultTime2Retain=0",
     "MaxOutstandingR2T=1", "ErrorRecoveryLevel=0", "IFMarker=No", "OFMarker=No", "MaxConnections=1",
     "MaxRecvDataSegmentLength=262144", "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes"});

void BM_Baseline_KeySplit(benchmark::State& state)
{
    size_t values = 0;
    for (auto _ : state)
    {
        std::string_view rest(kLoginKeys);
        while (!rest.empty())
        {
            const size_t nul = std::min(rest.find('\0'), rest.size());
            const std::string_view pair = rest.substr(0, nul);
            const size_t equals = pair.find('=');
            values += equals == std::string_view::npos ? 0 : pair.size() - equals;
            rest.remove_prefix(std::min(nul + 1, rest.size()));
        }
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_Baseline_KeySplit);

void BM_KeyNegotiationTypicalLogin(benchmark::State& state)
{
    Pools pools;
    CiSCSIPDU request;
    request.CreateDataBuffer(static_cast<uint32_t>(kLoginKeys.size()), pools.sectors, 0);
    std::memcpy(request.GetDataBuffer(false).first, kLoginKeys.data(), kLoginKeys.size());
    t_paramtype rows[kConfigParamCount];
    uint32_t answered = 0;
    for (auto _ : state)
    {
        SetConfigDefault(rows, kConfigParamCount);
        CiSCSIPDU response;
        ProcessReqPDU(request, response, rows, PARAM_STAGE_OPERATIONAL, pools.sectors);
        answered += response.GetDataLength();
        benchmark::DoNotOptimize(answered);
    }
}
BENCHMARK(BM_KeyNegotiationTypicalLogin);

// The same bytes sent through a socket pair and back, with nothing in between.
void BM_Baseline_SocketPairEcho(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    {
        state.SkipWithError("no socket pair");
        return;
    }
    const std::string nop = NopOut(true, 0, 1, std::string(512, 'p')).Bytes();
    std::string back(nop.size(), '\0');
    auto move = [&](int from, int to) {
        ::send(from, nop.data(), nop.size(), 0);
        size_t got = 0;
        while (got < back.size())
            got += size_t(std::max<ssize_t>(0, ::recv(to, back.data() + got, back.size() - got, 0)));
    };
    for (auto _ : state)
    {
        move(fds[1], fds[0]);
        move(fds[0], fds[1]);
        benchmark::DoNotOptimize(back.data());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_Baseline_SocketPairEcho);

// A NOP-Out with 512 bytes of ping data read by a connection and echoed:
// read path, handling, send queue and write, all on this thread.
void BM_ConnectionNopRoundTrip(benchmark::State& state)
{
    CTempDir dir("iscsi-bench");
    CiSCSIServer server(dir.path());
    server.GetSectorPool()->Load(64ull << 20);
    CFedConnection link(server, false);
    std::string nop = NopOut(true, 0, 1, std::string(512, 'p')).Bytes();
    CountAllocations(state, [&](int64_t i) {
        Put32(reinterpret_cast<uint8_t*>(nop.data()) + 16, uint32_t(i + 1));
        link.Feed(nop.data(), nop.size());
        link.ClearOutput();
    });
    if (!link.Open())
        state.SkipWithError("the connection closed");
}
BENCHMARK(BM_ConnectionNopRoundTrip);

// An InitiatorName of 65,000 characters, nearly all "-S-" markers, as
// SendTargets parses it on every Text Request (against copying the name and
// looking at each character once).
std::wstring MarkerName()
{
    std::wstring name = L"iqn.x:";
    while (name.size() < 65000)
        name += L"-S-";
    return name;
}

void BM_Baseline_HostNameCopyScan(benchmark::State& state)
{
    const std::wstring name = MarkerName();
    for (auto _ : state)
    {
        std::wstring copy = name;
        benchmark::DoNotOptimize(std::count(copy.begin(), copy.end(), L'-'));
    }
}
BENCHMARK(BM_Baseline_HostNameCopyScan);

void BM_HostNameOfMarkers(benchmark::State& state)
{
    const std::wstring name = MarkerName();
    uint32_t ip = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(GetiSCSIHostName(name, nullptr, nullptr, &ip));
}
BENCHMARK(BM_HostNameOfMarkers);
}  // namespace
