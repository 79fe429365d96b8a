// Importing another server's computers against loading a settings file
// that holds the same computers, at 500 and 2,000 computers, so the two
// growth rates show side by side (goal: the import grows linearly, as the
// load does). The import runs on a started core on loopback ports; each
// run starts from a server without computers (their removal not timed).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/SettingsImport.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/TestSupport.h"

namespace
{
uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// The settings document of `computers` computers, made in a scratch tree.
std::wstring Document(const boost::filesystem::path& folder, int computers)
{
    COptionISCSI tree(folder);
    boost::mutex::scoped_lock lock(tree.m_Mutex);
    CListDataBase& users = *tree.GetOptionSub(OPTSUB_Users).second;
    for (int i = 1; i <= computers; ++i)
    {
        TreeListItemPtr row = users.NewListDataItem();
        row->SetItemDataVal(1, i);
        row->SetItemData(CListDataUser::kName, L"pc-" + std::to_wstring(i));
        row->SetItemData(CListDataUser::kIP,
                         L"10.1." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250 + 1));
        users.AddListData(row);
    }
    CMarkup xml;
    tree.Export_(xml, nullptr, 0, false);
    return xml.GetDoc();
}

struct CStartedCore
{
    CStartedCore()
    {
        CiSCSIServer writer(m_Dir.path());
        {
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, FreePort());
        }
        writer.m_Option.Save();
        SetIscsiServerFolder(m_Dir.path());
        ORVANEDISK_iSCSI_Init();
        m_Core = AcquireIscsiServer();
        m_Core->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        m_Core->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        ORVANEDISK_iSCSI_Start(0);
    }
    ~CStartedCore()
    {
        m_Core.reset();
        ORVANEDISK_iSCSI_Close(1);
        WaitIscsiServersDeleted(std::chrono::seconds(60));
        SetIscsiServerFolder({});
    }
    CTempDir m_Dir;
    std::shared_ptr<CiSCSIServer> m_Core;
};

void BM_ImportComputers(benchmark::State& state)
{
    CStartedCore started;
    CTempDir scratch;
    const std::wstring full = Document(scratch.path(), int(state.range(0)));
    const std::wstring none = Document(scratch.path(), 0);
    syn_server_para para;
    para.m_bUsers = 1;
    for (auto _ : state)
    {
        state.PauseTiming();
        ImportDataAsXml(*started.m_Core, none.c_str(), para);
        state.ResumeTiming();
        if (ImportDataAsXml(*started.m_Core, full.c_str(), para) != 1)
            state.SkipWithError("import failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportComputers)->Arg(500)->Arg(2000)->Iterations(2)->Unit(benchmark::kMillisecond);

// Baseline: the same computers read from a settings file.
void BM_LoadSettingsFile(benchmark::State& state)
{
    CTempDir folder;
    {
        COptionISCSI tree(folder.path());
        CMarkup xml;
        xml.SetDoc(Document(folder.path(), int(state.range(0))));
        {
            boost::mutex::scoped_lock lock(tree.m_Mutex);
            tree.Import_(xml, true);
        }
        tree.Save();
    }
    for (auto _ : state)
    {
        COptionISCSI tree(folder.path());
        if (!tree.Load())
            state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadSettingsFile)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
}  // namespace
