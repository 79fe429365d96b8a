// What a server core needs to know a client machine before it starts: DHCP
// on for side A's subnet of CNetnsPair, no computers added by themselves,
// and one computer for the client's MAC (named PC01, at the given address)
// with a VHD system disk of its own. Written into the core that saves the
// settings; shared by the client-server tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"

inline bool WriteClientComputer(CiSCSIServer& writer, const boost::filesystem::path& diskFolder,
                                const std::string& mac, uint32_t id, uint32_t ip, uint64_t diskBytes)
{
    {
        boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
        writer.m_Option.m_pOption->SetItemData(OPT_DHCPStartIP, L"10.77.0.100");
        writer.m_Option.m_pOption->SetItemData(OPT_DHCPStopIP, L"10.77.0.150");
        writer.m_Option.m_pOption->SetItemData(OPT_DHCPMaskIP, L"255.255.255.0");
        writer.m_Option.m_pOption->SetItemDataVal(OPT_EnableDHCP, 1);
        writer.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, 0);
    }
    writer.GetSectorPool()->Load(8 * 1024 * 1024);
    boost::system::error_code error;
    boost::filesystem::create_directories(diskFolder, error);
    const std::wstring path = utf82ws((diskFolder / "system.vhd").string());
    if (ORVANEDISK_Create_VHD(writer, path.c_str(), diskBytes) != 1)
        return false;
    _virdiskinfo info;
    info.m_dwID = 1;
    info.m_byType = 3;
    info.m_bIsSystemDisk = 1;
    VirDiskText::CopyFixed(info.m_szName, L"system");
    VirDiskText::CopyFixed(info.m_szDiskPath, path);
    if (writer.m_VirDiskManager.AddLun(info, nullptr) != 0)
        return false;
    auto session = std::make_shared<CiSCSISession>(writer);
    CMac address;
    address = utf82ws(mac);
    session->AddFromDHCP(id, L"PC01", address, ip, 0);
    session->m_sSystemDiskIDs = L"1";
    return session->SaveToOption(1, 0, nullptr);
}
