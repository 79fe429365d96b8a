// Feeds arbitrary bytes as the computer image that the disk manager's
// restore-point check reads and rewrites. The tree holds a base disk 5 with
// a personal restore point 12, so lists naming 12 take the rewrite path.
// The job pool is not started: the posted deletions never run and every
// input sees the same tree.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "fuzz/FuzzFolder.h"

namespace
{
struct World
{
    std::string folder;
    std::unique_ptr<CiSCSIServer> server;

    World()
    {
        folder = FuzzFolder("orvane-fuzz-restore-");
        server = std::make_unique<CiSCSIServer>(boost::filesystem::path(folder));
        server->GetSectorPool()->Load(4 << 20);
        const std::wstring base = utf82ws(folder + "/base.vhd");
        ORVANEDISK_Create_VHD(*server, base.c_str(), 4 << 20);
        CVirDiskManager& manager = server->m_VirDiskManager;
        _virdiskinfo info;
        info.m_dwID = 5;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"base");
        VirDiskText::CopyFixed(info.m_szDiskPath, base);
        manager.AddLun(info, nullptr);
        _virdiskinfo child = info;
        child.m_dwID = 12;
        child.m_dwParentID = 5;
        child.m_bIsPersonal = 1;
        VirDiskText::CopyFixed(child.m_szDiskPath, utf82ws(folder + "/child.vhd"));
        manager.AddSubLun(child, nullptr);
    }
};

World& TheWorld()
{
    static World world;
    return world;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    std::vector<uint8_t> out;
    if (world.server->m_VirDiskManager.CheckPersonalRestorePoint(data, size, out) == 1)
    {
        // The rewritten image is one the reader takes again.
        const uint32_t length =
            uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
        if (length != out.size() || length > _userinfo::kMaxSize)
            __builtin_trap();
        std::vector<uint8_t> again;
        world.server->m_VirDiskManager.CheckPersonalRestorePoint(out.data(), out.size(), again);
    }
    return 0;
}
