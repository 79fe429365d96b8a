// Command 12 (the computer list: marker, one record push per computer, the
// status table) over a loopback console link, 2,000 computers in the
// service's mirror, against exporting the same table in process into one
// XML document: what one push per record costs over one export.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "server/console/Server.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;

namespace
{
// Each run of the list benchmark expects exactly this many command-13 pushes, and the mirror is
// filled with this many rows, so changing it changes both.
constexpr int kComputers = 2000;
// Written at both ends of the 64-byte header, in bytes 0–3 and 60–63.
constexpr uint32_t kMagic = 0xCDCDCDCD;

// Builds a bare 64-byte big-endian header: the command at offset 6, p1 at 24 and p2 at 32. Every
// other byte stays zero, including the length at offset 8 that Read uses, so each frame sent here
// has no body.
std::vector<uint8_t> Frame(uint16_t command, uint64_t p1, uint64_t p2)
{
    std::vector<uint8_t> head(64, 0);
    StoreBE32(head.data(), kMagic);
    StoreBE16(head.data() + 6, command);
    StoreBE64(head.data() + 24, p1);
    StoreBE64(head.data() + 32, p2);
    StoreBE32(head.data() + 60, kMagic);
    return head;
}

struct CConsoleLink
{
    // The options are installed in g_OptionMain before the server is made and started. The rows go
    // into the mirror before the client connects, so the first list request already sees all of
    // them.
    CConsoleLink()
    {
        auto option = std::make_shared<COptionMain>(true);
        option->m_pOption->SetItemDataVal(OPT_AdminPort, 0);
        g_OptionMain = option;
        m_Server = std::make_unique<CServer>();
        m_Server->StartListen();
        static const CListDataUser table;
        for (int i = 1; i <= kComputers; ++i)
        {
            TreeListItemPtr row = table.NewListDataItem();
            row->SetItemDataVal(1, i);
            row->SetItemData(CListDataUser::kName, L"pc-" + std::to_wstring(i));
            row->SetItemData(CListDataUser::kIP, L"10.1." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250 + 1));
            std::vector<uint8_t> image;
            // The serialised row is added to the mirror under the server's table mutex, the same
            // lock the export baseline holds.
            CListDataUser::GetItemData(row, image);
            boost::recursive_mutex::scoped_lock lock(m_Server->m_TableMutex);
            m_Server->m_ListUser.AddFromUserInfo(image.data(), image.size());
        }
        // Connects to the port the server reports. Nagle is turned off so each small frame leaves
        // at once.
        m_Socket.connect({boost::asio::ip::address_v4::loopback(), m_Server->ListenPort()});
        m_Socket.set_option(tcp::no_delay(true));
        // The single reply to this command 3 frame is read here, so every later Read starts at a
        // fresh message.
        boost::asio::write(m_Socket, boost::asio::buffer(Frame(3, 77, 0)));
        Read();
    }
    // One message; its command and param 1.
    std::pair<uint16_t, uint64_t> Read()
    {
        // Reads the fixed header first, then exactly the body length found at offset 8. The reused
        // m_Data is resized to that length, and a zero length skips the second read.
        uint8_t head[64];
        boost::asio::read(m_Socket, boost::asio::buffer(head));
        const uint32_t length = LoadBE32(head + 8);
        m_Data.resize(length);
        if (length)
            boost::asio::read(m_Socket, boost::asio::buffer(m_Data));
        return {LoadBE16(head + 6), LoadBE64(head + 24)};
    }

    // Declared before m_Socket because the socket is built from it.
    boost::asio::io_context m_io;
    tcp::socket m_Socket{m_io};
    std::unique_ptr<CServer> m_Server;
    std::vector<uint8_t> m_Data;
};

CConsoleLink& Link()
{
    // Made once on first use and never deleted. The server and the connection therefore live for
    // the whole process and are shared by both benchmarks.
    static CConsoleLink* link = new CConsoleLink();
    return *link;
}

void BM_ComputerListOverTheConsole(benchmark::State& state)
{
    CConsoleLink& link = Link();
    const std::vector<uint8_t> request = Frame(12, 0, 0);
    for (auto _ : state)
    {
        boost::asio::write(link.m_Socket, boost::asio::buffer(request));
        int pushes = 0;
        // Every command 13 counts as one record push. Other messages are read and dropped until
        // command 19 with p1 1 ends the reply.
        for (;;)
        {
            const auto [command, p1] = link.Read();
            if (command == 13)
                ++pushes;
            if (command == 19 && p1 == 1)
                break;
        }
        // A short count marks the run as failed, but the loop still goes on.
        if (pushes != kComputers)
            state.SkipWithError("pushes missing");
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_ComputerListOverTheConsole)->Unit(benchmark::kMillisecond);

// Baseline: the same mirror table exported in process into one document.
void BM_ExportTheTableInProcess(benchmark::State& state)
{
    CConsoleLink& link = Link();
    for (auto _ : state)
    {
        CMarkup xml;
        // The lock is held for the whole export, the same lock under which the rows were added.
        boost::recursive_mutex::scoped_lock lock(link.m_Server->m_TableMutex);
        link.m_Server->m_ListUser.Export(xml, TREELIST_KIND_PERSIST, ListDataFilter(), false);
        // Keeps the finished document alive so the export cannot be optimised away.
        benchmark::DoNotOptimize(xml.GetDoc());
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_ExportTheTableInProcess)->Unit(benchmark::kMillisecond);
}  // namespace
