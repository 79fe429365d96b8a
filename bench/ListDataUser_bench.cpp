// Building and parsing the computer image of a computer whose record holds
// a full hardware record, boot parameters and user profile.
#include <benchmark/benchmark.h>

#include <vector>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/records/ListDataUser.h"

namespace
{

// Returns a record of `table` filled through all three converters plus the list fields, so a
// serialized image carries each of those sections.
TreeListItemPtr FullComputer(CListDataUser& table)
{
    TreeListItemPtr r = table.NewListDataItem();
    r->SetItemData(1, L"42");
    CHardwareInfo hw;
    hw.m_byDravcel = 1;
    hw.m_sCPU = L"Intel(R) Core(TM) i7-12700 CPU @ 2.10GHz";
    hw.m_sMemory = L"31.78GB";
    hw.m_sNIC = L"Intel(R) Ethernet Connection (17) I219-LM 1000Mbps";
    hw.m_sVGA = L"NVIDIA GeForce RTX 3060;Intel(R) UHD Graphics 770";
    hw.m_sSystemVersion = L"0.1.10.0.22621.48";
    hw.m_sPrinters = L"Microsoft Print to PDF;OneNote (Desktop);HP LaserJet M402dn";
    hw.m_sMotherBoard = L"ASUSTeK COMPUTER INC. PRIME B660M-A D4";
    hw.m_sVolumeList = L"C:\\,255999655936,120034467840;D:\\,1000202039296,800161631436;"
                       L"\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\,104857600,73400320";
    hw.m_sIMEs = L"en-US;zh-CN Microsoft Pinyin;ja-JP Microsoft IME";
    CListDataUser::HardwareInfoToListData(&hw, r);

    ISCSI_PARAMETER_ p;
    p.m_sComputerName = L"LAB-PC-042";
    p.m_dwIP = 0xC0A8012A;
    p.m_dwDHCPIP = 0xC0A8012A;
    p.m_dwMask = 0xFFFFFF00;
    p.m_dwGateway = 0xC0A80101;
    p.m_sTargetIP = L"192.168.1.2";
    p.m_sUpdateServerIPs = L"192.168.1.2;192.168.1.3";
    p.m_Mac = std::wstring(L"00:1A:2B:3C:4D:5E");
    CListDataUser::IscsiParaSetToListData(&p, r);

    User_Status u;
    u.m_sScreen = L"2560x1440";
    u.m_sLoginName = L"student";
    u.m_sLoginPassword = L"secret";
    u.m_sUserProfileFolders = L"Desktop;Documents;Downloads";
    u.m_sDefaultPrinter = L"HP LaserJet M402dn";
    u.m_sDefaultIME = L"en-US";
    CListDataUser::UserStatusToListData(&u, r);

    r->SetItemData(CListDataUser::kSystemDisk, L"1;2;3");
    r->SetItemData(CListDataUser::kDisks, L"10;11");
    r->SetItemData(CListDataUser::kComment, L"front row, left");
    return r;
}

// `image` lives outside the loop, so after the loop it holds the last build, whose size feeds both
// counters.
void BM_BuildComputerImage(benchmark::State& state)
{
    CListDataUser table;
    TreeListItemPtr r = FullComputer(table);
    std::vector<uint8_t> image;
    for (auto _ : state)
    {
        CListDataUser::GetItemData(r, image);
        benchmark::DoNotOptimize(image.data());
    }
    // This reports the size of one serialized computer; the byte rate below is that size times the
    // iteration count.
    state.counters["image_bytes"] = static_cast<double>(image.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_BuildComputerImage);

void BM_ParseComputerImage(benchmark::State& state)
{
    CListDataUser table;
    std::vector<uint8_t> image;
    // The image is built once, before timing; the loop measures only parsing.
    CListDataUser::GetItemData(FullComputer(table), image);
    for (auto _ : state)
    {
        // A fresh record each time, as a received computer is read.
        TreeListItemPtr r = table.NewListDataItem();
        // `ok` is only kept alive, not checked, so bytes are counted whether or not the parse
        // succeeds.
        bool ok = CListDataUser::SetItemData(r, image.data(), image.size());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ParseComputerImage);

void BM_ParseIntoExistingRecord(benchmark::State& state)
{
    CListDataUser table;
    std::vector<uint8_t> image;
    CListDataUser::GetItemData(FullComputer(table), image);
    // This record is made once, outside the loop, so from the second iteration on, each parse
    // writes over fields that an earlier parse filled; comparing with BM_ParseComputerImage shows
    // the cost of a fresh record.
    TreeListItemPtr r = table.NewListDataItem();
    for (auto _ : state)
    {
        bool ok = CListDataUser::SetItemData(r, image.data(), image.size());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ParseIntoExistingRecord);

}  // namespace
