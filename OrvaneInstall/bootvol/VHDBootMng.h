// The local VHD boot of a client machine: the boot folder on the boot
// volume (mounted at ClientSystem().sHostRoot) with its fixed set of VHD
// files, the keep and mode markers, the renewals of the children from
// CHILD_BAK.VHD, the wiring of a new base image into the set, and the boot
// loader files (grub.cfg, menu.lst, ip.ipxe).
//
// Every replacement of a set file goes through a temporary name in the same
// folder (copy or create, fsync, rename, folder fsync), so that a power cut
// leaves the old file or the new one, never none or a part. The temporary
// names end in kBootReplaceSuffix, which no rule of the boot folder matches;
// leftovers are swept when the boot volume is found.
//
// No lock of its own: callers hold the boot-set lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct ISCSI_PARAMETER_;

enum VHDRESTOREKEEPENUM : uint8_t
{
    VHDRESTOREKEEP_NORMAL = 0,  // no marker
    VHDRESTOREKEEP_KEEP = 1,    // "keep"
    VHDRESTOREKEEP_NEXT = 2,    // "keep1"
};

inline constexpr const char* kBootReplaceSuffix = ".orvrepl";

// Fault injection for tests: called after each write step of a replacement
// (0 temp written, 1 temp synced, 2 renamed); answering false stops there
// as a power cut would. Null in production.
using BootFileFault = std::function<bool(int step, const boost::filesystem::path& target)>;
void SetBootFileFault(BootFileFault fault);

// Streams `from` into a temporary name beside `to` (mode and modification
// time of `from` kept), syncs it and renames it over `to`. A failure leaves
// `to` as it was and no temporary file.
bool ReplaceFileByCopy(const boost::filesystem::path& from, const boost::filesystem::path& to);
// Bytes of a whole file through the same temporary name.
bool ReplaceFileBytes(const boost::filesystem::path& to, const void* data, size_t size);
// Our temporary name for a target.
boost::filesystem::path BootReplaceTemp(const boost::filesystem::path& to);
// Removes our leftover temporary files from a folder (not recursive).
void SweepBootReplaceLeftovers(const boost::filesystem::path& folder);

bool ChangeToMode_(bool on, const std::wstring& name, const boost::filesystem::path& folder);
bool ChangeToDisklessMode_(bool on, const boost::filesystem::path& folder, unsigned* error);
// Replaces every occurrence of `from` (letter case ignored, left to right,
// no overlap) by `to` and writes the whole file back, also unchanged.
bool ChangeFileWord(const boost::filesystem::path& path, const std::string& from, const std::string& to);

class CVHDBootMng
{
public:
    static constexpr unsigned kInstallErrorDiskless = 12;

    CVHDBootMng() = default;

    bool FindVHDBootVolume();
    bool FindVHDBootVolume(boost::filesystem::path& volume, std::wstring* folder);

    int GetVHDBootMode();
    boost::filesystem::path GetRootFolder() const;
    boost::filesystem::path GetBootVHDFile(const std::wstring& name) const;
    const boost::filesystem::path& Volume() const { return m_VHDVolume; }
    const std::wstring& BootFolderName() const { return m_BootFolder; }
    bool IsChild1() const { return m_bChild1; }

    static bool IsDefaultName(const std::wstring& name);
    static void CleanTmpFiles_S(const boost::filesystem::path& folder);

    bool CheckVHDVolumeFreeSpace(uint64_t a, uint64_t b, uint64_t c);
    bool GetCheckVHDVolumeFreeSpace(uint64_t& total, uint64_t& free, uint64_t threshold);
    void CheckVHDUpdateStatus(const boost::filesystem::path& image1, const boost::filesystem::path& image2,
                              int& status);
    bool IsNeedUploadSuperImage(bool mark);
    bool RestoreSuperVHD();

    static bool CreateChildVHDFile(const boost::filesystem::path& base, bool child1);
    static bool CreateSuperVHDFile(const boost::filesystem::path& base);
    static bool FixChild1VHDFile(const boost::filesystem::path& path);

    bool ChangeToWinPE(bool on, const boost::filesystem::path& path) { return false; }

    static bool IsInstalledVHDBoot(const boost::filesystem::path& folder);
    static bool IsVHDBootVolume(const boost::filesystem::path& volume);
    static bool IsSuperUserOpened(const boost::filesystem::path& volume);
    static std::vector<boost::filesystem::path> FindVHDImage(const boost::filesystem::path& folder,
                                                             bool defaultNames, bool bySize, bool byTime);
    static boost::filesystem::path GetCurrentChildVHD(const boost::filesystem::path& folder, bool larger);
    boost::filesystem::path GetCurrentChildVHD();

    // Boot modes.
    bool ChangeToKeepMode(int keep);
    int GetKeepMode() const;
    void RestoreGPTDisk(int mode, const boost::filesystem::path& folder, const boost::filesystem::path& child,
                        const boost::filesystem::path& child1);
    void RestoreVHDWhenNormalAndRestoreBoot(bool restore);
    bool ChangeToSuperUser(bool super, bool restore);
    bool ChangeToDisklessMode(bool on);
    bool SetVHDBootLastStep(const boost::filesystem::path& image, const boost::filesystem::path& image2,
                            uint8_t& keep, bool restore, std::list<boost::filesystem::path>& chain, bool minimal);
    bool SetVHDBootAfterUpload(const boost::filesystem::path& image, bool restore, uint8_t& keep);
    static bool UpdateGrubConfig(const boost::filesystem::path& image, const boost::filesystem::path& config,
                                 bool force);
    static bool WriteGrubCfgVHD(const std::list<boost::filesystem::path>& list,
                                const boost::filesystem::path& config);
    bool SetIPXEBootIP(const std::string& name, const ISCSI_PARAMETER_* parameters);
    bool OnMulticastDiskStart(unsigned diskNumber, const std::string& formatParameters);
    bool OnMulticastDiskEnd(const boost::filesystem::path& file, const std::string& name,
                            const ISCSI_PARAMETER_* parameters);
    bool IsGrub2Disk() const;

private:
    bool Known() const { return !m_VHDVolume.empty(); }
    // CHILD_BAK.VHD over a target, result logged only.
    void RenewFromBak(const boost::filesystem::path& target);

    bool m_bChild1 = false;
    boost::filesystem::path m_VHDVolume;
    std::wstring m_BootFolder = L"Boot";
};
