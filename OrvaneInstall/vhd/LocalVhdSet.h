// The computer's local image copies against the server's disk list: how far
// they are (RefreshVhdList, which also sweeps images no disk needs any
// more), the newest local version of an image (FindLocalVHDfile) and the
// install of complete downloads (LastStep).
//
// The server link, peer links, multicast and the one-second loop all reach
// these steps; each runs under the one boot-set lock, and reports read the
// status under it too. The lock is recursive because LastStep and the
// check call Set, and callers that wire the boot set themselves (keep mode,
// uploads) take the same lock around their own boot-manager calls.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneInstall/transfer/ImageName.h"

class CVHDBootMng;

// The disk list and what the disk-list exchange says of it; the caller keeps
// them unchanged for the length of one call.
struct LocalVhdDiskList
{
    CListDataDisk& m_List;
    uint32_t m_dwFirstSystemDisk = 0;
    const std::set<uint32_t>& m_DataDisks;    // data-disk IDs; empty: every one
    const std::set<uint32_t>& m_SystemChain;  // system chain IDs; empty: every one
};

// Flag bytes of the boot parameters the steps read.
struct LocalVhdFlags
{
    uint8_t m_bSuperUser = 0;
    uint8_t m_bBootSource = 0;  // 2: booted through the boot script
    uint8_t m_bUpdateMode = 0;  // 7: multicast
    uint8_t m_bKeepMode = 0;
};

class CLocalVhdSet
{
public:
    static constexpr uint8_t kMulticastMode = 7;

    explicit CLocalVhdSet(CVHDBootMng& mng) : m_Mng(mng) {}
    CLocalVhdSet(const CLocalVhdSet&) = delete;
    CLocalVhdSet& operator=(const CLocalVhdSet&) = delete;

    std::recursive_mutex& BootSetLock() { return m_Lock; }

    void RefreshVhdList(const LocalVhdDiskList& disks, const LocalVhdFlags& flags);
    void Set(const TreeListItemPtr& record, unsigned state, const boost::filesystem::path& localPath);
    boost::filesystem::path FindLocalVHDfile(const boost::filesystem::path& imagePath);
    bool LastStep(const LocalVhdDiskList& disks, const LocalVhdFlags& flags, const std::string& sourceAddress);
    void Reset();

    VHD_UPDATE_STATUS Status();
    IMAGE_DETAIL_ CurrentImage();
    IMAGE_DETAIL_ SystemImage();
    std::vector<boost::filesystem::path> LocalVhdList();
    // File names LastStep found current or installed, in walk order.
    std::list<boost::filesystem::path> InstalledList();

    // Whether a disk record names an image of this computer, and its local
    // file name (a server name that fails the safe image name test names
    // none).
    static bool IsCandidate(const TreeListItemPtr& record, const LocalVhdDiskList& disks, std::wstring* name);

    // Peers stop being served a disk before its image is renamed.
    std::function<void(uint32_t diskID)> m_StopP2pClient;
    // The multicast mode's finish (boot script beside the image).
    std::function<bool(const boost::filesystem::path& image, const std::string& source)> m_OnMulticastDiskEnd;

private:
    bool RefreshStep(const TreeListItemPtr& record, std::vector<boost::filesystem::path>& keep);
    bool InstallStep(const TreeListItemPtr& record, const TreeListPath& treePath);
    bool LinkParent(const TreeListPath& treePath, const boost::filesystem::path& temp);

    std::recursive_mutex m_Lock;
    CVHDBootMng& m_Mng;
    const LocalVhdDiskList* m_pDisks = nullptr;  // during a call
    boost::filesystem::path m_Root;              // during a call
    VHD_UPDATE_STATUS m_dwUpdateStatus;
    IMAGE_DETAIL_ m_Current{0, 0, {}};
    IMAGE_DETAIL_ m_System{0, 0, {}};
    std::vector<boost::filesystem::path> m_LocalVhds;
    std::list<boost::filesystem::path> m_Installed;
};

// Makes a downloaded image safe to install: syncs the file and its index,
// then checks every block against the index. A bad block cuts the file back
// to that block (the download goes on from there); false then.
bool VerifyDownloadedImage(const boost::filesystem::path& file, uint64_t size);
// Renames an image and its index without replacing an existing file; the
// folder is synced after.
bool RenameImageNoReplace(const boost::filesystem::path& from, const boost::filesystem::path& to);
