// The disk the rest of the server works with: the disk manager holds one per
// configured disk, each logical unit opens one per client over the manager's
// disk, and personal users open one for their personal disk. It is a stack:
//
//   owned layer   the image (VHD, VMDK, RAM disk, ISO, IMG, VDI, VHDX, host
//                 device), a differencing child VHD over a parent, or a
//                 client's write cache over another virtual disk
//   down disk     what lies beneath the owned layer (the child's parent, the
//                 cache's base), or the base itself for a client written
//                 directly; held by plain pointer: it must outlive this disk
//   SHA-1 index   beside an image, when one exists
//
// Block reads and writes go to the top disk (the owned layer, else the down
// disk) with this disk's index in place of the caller's; image-file access
// works only on disks that hold an image file. No lock of its own: each
// layer locks itself and the owners serialise opening and closing.
//
// Statistics: a count made by the owned layer also counts here and at the
// server core. A client disk keeps its own meters apart (list reads and
// block writes only); its cache counts straight at the server core.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/records/ListDataDisk.h"

class CVirtualDisk;

// The open parameters of a virtual disk, made by the caller.
struct _diskpara
{
    uint8_t Type = 0;      // format code; for a client disk the super-user flag
    uint8_t OpenKind = 0;  // DiskOpenKind; 0 (and any value not listed) a plain image
    uint8_t IsSystemDisk = 0;
    uint8_t IsPersonal = 0;
    // Client disk: an existing cache is not re-used unless the super-user flag is set.
    uint8_t FreshCache = 0;
    uint32_t ClientLetter = 0;
    uint32_t ID = 0;
    uint32_t Class = 0;
    uint32_t PersonalID = 0;
    CVirtualDisk* DownDisk = nullptr;  // parent or base, not owned
    uint64_t Capacity = 0;             // client disk: what the cache covers
    std::wstring Name;
    std::wstring DiskPath;   // the image or child file
    std::wstring CachePath;  // client disk: the cache data file; empty writes directly
    std::wstring SystemVersion;
    CCacheFile::WriteSizeCheck CheckWriteSize;  // moved into the cache
};

class CVirtualDisk : public CDiskBase
{
public:
    // Numbered names a cache or a new image may take: name 0 is the path,
    // name n is "<stem>(n)<extension>" in the same folder.
    static constexpr int kCacheNames = 100;
    static std::wstring NumberedName(const std::wstring& path, int n);

    explicit CVirtualDisk(CiSCSIServer& server);
    // Closes what is still open (flags clear).
    ~CVirtualDisk();

    using CDiskBase::Read;
    using CDiskBase::Write;

    // ---- Opening ----------------------------------------------------------
    // Copies the parameters and opens by open kind: 2 OpenCache, 3 and 6
    // OpenSubDisk, 4 and 5 OpenPersonDisk, others OpenDisk. Null fails; so
    // does every failed open, which leaves no working top disk.
    int Open(_diskpara* para);
    int Open(const std::shared_ptr<_diskpara>& para) { return Open(para.get()); }
    // Makes the image object of a format code and opens it into `out`
    // (unchanged on failure).
    bool OpenDisk_(const std::wstring& path, int format, uint8_t openKind, std::shared_ptr<CDiskBase>& out);
    bool OpenDisk();
    bool OpenPersonDisk();
    bool OpenSubDisk(CVirtualDisk* parent);
    bool OpenCache(_diskpara& para);
    // An existing index at "<path>.sha1" for the formats 3 to 9; a missing
    // or bad one leaves the disk without.
    bool OpenFileIndex(const std::wstring& path);
    CDiskBase* GetTopDisk();
    void SetLog();

    // ---- Disk interface ---------------------------------------------------
    bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool, CSectorList& blocks,
                  uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes) override;
    // A new base image named `path` in the image folder; a non-null
    // `index` asks for a SHA-1 index beside it. The name (or a numbered
    // one) is claimed at once, but the image is made in a partial folder
    // and takes that name with PublishCreated; closed with `remove`, both
    // go.
    bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    // Always false: a virtual disk opens through its parameters.
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    // Closes the owned layer (and the index) with the caller's flags; a
    // client written directly gives its base's volume lock back. Always true.
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    // A complete image made by Create: flushed, moved under its claimed
    // name and reopened there. True without a move for any other open disk;
    // false when the move or the reopen failed (a failed move removes it).
    bool PublishCreated();
    // Client disk: empties the cache (true without one); false otherwise.
    bool RefreshCache() override;
    int GetFormatType() override;
    // The host device's counted lock for base disks and restore points over
    // one; true without effect for images; false for other kinds.
    bool LockVolume() override;
    bool UnlockVolume() override;
    uint64_t GetImageSize() override;
    int64_t GetLastWriteTime() override;
    bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index) override;
    bool ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool ReadImageList(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors) override;
    // The index forgets the file blocks first: the image itself is told nothing.
    bool WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool WriteImageList(CSectorList& blocks, uint64_t fileOffset, uint32_t length, uint32_t sectors,
                        CFileIndex* index, bool hashNow) override;
    void WriteEnd(bool noFlush, CFileIndex* index) override;
    uint32_t GetBlockSize() override;
    uint32_t GetTimeStamp() override;
    const _GUID& GetGUID() override;
    void ReleaseMemory() override;
    bool AppendBlock(uint64_t want, CFileIndex* index, uint32_t* first) override;

    // ---- Creation, merges, replacement ------------------------------------
    // The image object of a format code (3, 4, 7, 8, 9), created at `path`
    // with `index`; other codes cannot be created.
    bool CreateDisk_(const std::wstring& path, int format, uint64_t capacity, uint64_t reserve, CFileIndex* index,
                     std::shared_ptr<CDiskBase>& out);
    // A new base image at `path` of the open system disk `source`'s size, with an index.
    bool CreateDisk(const std::wstring& path, CVirtualDisk* source, const std::wstring& name, uint64_t reserve);
    // A new differencing child VHD at `path` over the open system disk `parent`;
    // an index when the parent has one or `withIndex` asks.
    bool CreateSubDisk(const std::wstring& path, CVirtualDisk* parent, const wchar_t* name, uint64_t reserve,
                       uint8_t isPersonal, uint32_t personalID, bool withIndex);
    // Client disk: its cache into `target` (its base when null).
    bool WriteCacheToDisk(_writebackcommand* command, CDiskBase* target, std::shared_ptr<CSector4K> transfer);
    // Restore point: the child VHD into its parent.
    bool WriteRestoreToDisk(_writebackcommand* command, std::shared_ptr<CSector4K> transfer);
    // Moves `other`'s image file (and index) into this disk's place by
    // renaming over it; a failed move keeps this disk's files. Both disks
    // are left closed. Stopped at any step, the files at this disk's path
    // are an image and its own index, or an image without one.
    bool ReplaceDisk(CVirtualDisk* other);
    // Tests stop ReplaceDisk before a step (true = stop there, as a crash
    // would); null, the default, runs every step.
    using ReplaceFault = bool (*)(int step);
    static void SetReplaceFault(ReplaceFault fault);
    // SHA-1 values of image-file blocks, 20 bytes each, into the index.
    bool WriteImageSHA1(uint64_t fileOffset, uint32_t length, const uint32_t (*sha1)[5], uint32_t sha1Bytes);
    // The same for a disk range, placed through the image's block offsets.
    bool WriteDiskSHA1(uint64_t diskOffset, uint32_t length, const uint32_t (*sha1)[5], uint32_t sha1Bytes);

    // ---- Records and properties ---------------------------------------------
    // 2,048 for an ISO image, else 512.
    uint32_t GetSectorSize();
    // Whether the image under any client disks is an ISO image.
    bool IsCDROM();
    // GetDiskPath, cut to the file name for the image formats.
    std::wstring GetDiskFileName();
    // Applies an edited record: name, flags, letter (stamped into a data
    // disk's image when it changed), personal fields, class, version.
    void GetVirDiskInfo(const _virdiskinfo& info);
    // Fills a record from the disk; the parent ID comes from the tree path.
    void SetVirDiskInfo(_virdiskinfo& info, const std::wstring& treePath);
    void SetVirDiskStatus(_viddiskstatus& status);

    CDiskBase* GetOwnedDisk() const { return m_pDisk.get(); }
    CCacheFile* GetCacheFile() const;
    CFileIndex* GetFileIndex() const { return m_pFileIndex.get(); }
    bool HasFileIndex() const;
    // The parent or base disk, null when there is none.
    CVirtualDisk* GetDownVirtualDisk() const { return m_pDownVirtual.load(std::memory_order_acquire); }

    uint8_t m_nType = 0;
    uint8_t m_bIsSystemDisk = 0;
    uint8_t m_bIsPersonal = 0;
    uint32_t m_nClientLetter = 0;
    uint32_t m_nID = 0;
    uint32_t m_nPersonalID = 0;
    uint32_t m_nClass = 0;
    std::wstring m_sName;
    std::wstring m_sDiskPath;
    std::wstring m_sSystemVersion;
    // The disk manager's copy of the record's LastModify (seconds since 1970).
    int64_t m_tLastModify = 0;

private:
    static bool IsImageFormat(int format);
    // Formats whose partition boot sector carries the client's drive letter.
    static bool TakesLetter(int format);
    // The image operations: an image file format (not a client disk) that is open.
    bool HasImage_();
    // Writes the letter into the image; with an index through the block
    // write, which clears the entries of the file blocks it changes first.
    bool StampLetter_(CDiskBase& image, wchar_t letter);
    // Clears the index entries of an image-file range about to change.
    bool ForgetIndex_(uint64_t fileOffset, uint64_t length);
    // Drops the layers (closing what is open) before a new open or creation.
    void Reset_();
    // The image object of a format code (2 to 9), not yet opened.
    std::shared_ptr<CDiskBase> MakeImage_(int format, uint8_t openKind);
    // A made disk's members (ID 0, letter 0, class 0) and its new layer.
    void SetUpMade_(uint8_t kind, int type, const std::wstring& name, const std::wstring& path, uint8_t system,
                    uint8_t personal, uint32_t personalID, std::shared_ptr<CFileIndex> index,
                    std::shared_ptr<CDiskBase> layer, CVirtualDisk* down);
    // Puts a new layer in place as an open does.
    void Attach_(std::shared_ptr<CDiskBase> layer, CVirtualDisk* down);

    std::shared_ptr<CDiskBase> m_pDisk;  // the owned layer
    // Create's claimed name until PublishCreated; empty otherwise.
    std::wstring m_sClaimedPath;
    std::shared_ptr<CFileIndex> m_pFileIndex;
    // m_pDownDisk as a virtual disk. Status views ask whether a client disk
    // is open while its session closes it: what they read is atomic.
    std::atomic<CVirtualDisk*> m_pDownVirtual{nullptr};
};
