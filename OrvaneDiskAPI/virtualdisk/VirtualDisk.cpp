/*
 * Wraps one disk behind CDiskBase: an image file, a host device, a RAM disk, or a client cache
 * over a base disk. Open copies the settings, then chooses an open path by open kind; each path
 * builds a layer through MakeImage_ and OpenDisk_, or a cache file, and links it under an optional
 * down disk, setting m_pDisk, the down links and m_pTopDisk. Block reads and writes go to
 * m_pTopDisk with this disk's own file index in place of the caller's. Image-level calls pass
 * through only when HasImage_ holds. Close, which the destructor also calls, releases the layer,
 * the index, a client's volume lock and any claimed, unfinished file.
 */
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskDrive.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDiskAPI/diskimage/IsoFile.h"
#include "OrvaneDiskAPI/diskimage/RamDisk.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPath.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
// The RAM disk's size is its path text: decimal digits only.
bool ParseSize(const std::wstring& text, uint64_t& size)
{
    // UINT64_MAX has 20 digits, so longer text cannot fit. The check before each step keeps
    // value*10+digit within range: "18446744073709551616" fails on its last digit.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9')
            return false;
        const uint64_t digit = uint64_t(c - L'0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

// A cache stores its disk's size rounded up to whole sectors.
uint64_t RoundToSector(uint64_t size)
{
    // The mask needs kSectorSize to be a power of two. A size one byte past a whole sector rounds
    // up to two sectors, an exact multiple stays as it is, and 0 stays 0.
    return (size + CSector4K::kSectorSize - 1) & ~uint64_t(CSector4K::kSectorSize - 1);
}
}  // namespace

// A new object starts as a base-kind disk. Open and SetUpMade_ overwrite the kind.
CVirtualDisk::CVirtualDisk(CiSCSIServer& server) : CDiskBase(server, DISK_OPEN_BASE) {}

CVirtualDisk::~CVirtualDisk()
{
    // Closed here rather than by each layer's own destructor: only this
    // close tells the index what the image's last changes were, and a
    // client written directly gives its base's lock back.
    Close(false, false, nullptr);
}

// With n=0 the path is returned unchanged. With n=2, "cache.img" becomes "cache(2).img" in the
// same folder.
std::wstring CVirtualDisk::NumberedName(const std::wstring& path, int n)
{
    if (n == 0)
        return path;
    const boost::filesystem::path p = DiskFilePath(path);
    const std::string name = p.stem().string() + "(" + std::to_string(n) + ")" + p.extension().string();
    return utf82ws((p.parent_path() / name).string());
}

// ---- Opening ------------------------------------------------------------------

void CVirtualDisk::Reset_()
{
    // A previously opened layer or client link is closed before it is dropped, so reopening the
    // same object does not leave an image open or a base volume locked.
    if (m_pDisk || m_pDownDisk)
        Close(false, false, nullptr);
    m_pDisk.reset();
    m_pFileIndex.reset();
    m_pDownVirtual = nullptr;
    m_nCapacity = 0;
}

// Sets up a disk made in this process rather than opened from a _diskpara. The ID, letter and
// class start at 0, and the given index and layer are attached under down after Reset_ has closed
// any earlier layer.
void CVirtualDisk::SetUpMade_(uint8_t kind, int type, const std::wstring& name, const std::wstring& path,
                              uint8_t system, uint8_t personal, uint32_t personalID,
                              std::shared_ptr<CFileIndex> index, std::shared_ptr<CDiskBase> layer,
                              CVirtualDisk* down)
{
    Reset_();
    m_nOpenKind = kind;
    m_nID = 0;
    m_sName = name;
    m_nType = static_cast<uint8_t>(type);
    m_bIsSystemDisk = system;
    m_nClientLetter = 0;
    m_bIsPersonal = personal;
    m_nPersonalID = personalID;
    m_nClass = 0;
    m_sDiskPath = path;
    m_pFileIndex = std::move(index);
    Attach_(std::move(layer), down);
}

void CVirtualDisk::Attach_(std::shared_ptr<CDiskBase> layer, CVirtualDisk* down)
{
    // m_pDisk must be set before GetTopDisk reads it. Capacity comes from the new layer, and
    // SetLog then chains its counts through this disk to the server.
    m_pDisk = std::move(layer);
    m_pDisk->m_pDownDisk = down;
    m_pDownDisk = down;
    m_pDownVirtual = down;
    m_nCapacity = m_pDisk->GetCapacity();
    m_pTopDisk = GetTopDisk();
    SetLog();
}

// Copies every setting first, then dispatches by open kind and returns 1 or 0. On failure the
// copied settings stay, but the top disk is cleared, so Read, Write and ReadList return false.
int CVirtualDisk::Open(_diskpara* para)
{
    if (!para)
        return 0;
    Reset_();
    m_nID = para->ID;
    m_nOpenKind = para->OpenKind;
    m_sName = para->Name;
    m_bIsSystemDisk = para->IsSystemDisk;
    m_nClientLetter = para->ClientLetter;
    m_nType = para->Type;
    m_sDiskPath = para->DiskPath;
    m_bIsPersonal = para->IsPersonal;
    m_nPersonalID = para->PersonalID;
    m_nClass = para->Class;
    m_sSystemVersion = para->SystemVersion;
    bool ok = false;
    // A client opens a cache or direct link; a restore point or user child opens a VHD child over
    // para->DownDisk; a personal or user image opens a plain image with no index; every other kind
    // goes through OpenDisk.
    switch (m_nOpenKind)
    {
    case DISK_OPEN_CLIENT:
        ok = OpenCache(*para);
        break;
    case DISK_OPEN_RESTORE:
    case DISK_OPEN_USER_CHILD:
        ok = OpenSubDisk(para->DownDisk);
        break;
    case DISK_OPEN_PERSONAL:
    case DISK_OPEN_USER_IMAGE:
        ok = OpenPersonDisk();
        break;
    default:
        ok = OpenDisk();
        break;
    }
    if (!ok)
        m_pTopDisk = nullptr;
    return ok ? 1 : 0;
}

// A bare path carries no open kind or format, so this overload always returns false.
bool CVirtualDisk::Open(const std::wstring&)
{
    return false;
}

// Only the device, VHD and VHDX layers take the open kind. An unknown format gives null, which
// makes OpenDisk_ fail.
std::shared_ptr<CDiskBase> CVirtualDisk::MakeImage_(int format, uint8_t openKind)
{
    switch (format)
    {
    case DISK_FORMAT_DEVICE:
        return std::make_shared<CDiskDrive>(m_Server, openKind);
    case DISK_FORMAT_VHD:
        return std::make_shared<CVHDFile>(m_Server, openKind);
    case DISK_FORMAT_VMDK:
        return std::make_shared<CVMDKFile>(m_Server);
    case DISK_FORMAT_RAMDISK:
        return std::make_shared<CRamDisk>(m_Server);
    case DISK_FORMAT_ISO:
        return std::make_shared<CIsoFile>(m_Server);
    case DISK_FORMAT_IMG:
        return std::make_shared<CIMGFile>(m_Server);
    case DISK_FORMAT_VDI:
        return std::make_shared<CVDIFile>(m_Server);
    case DISK_FORMAT_VHDX:
        return std::make_shared<CVHDXFile>(m_Server, openKind);
    default:
        return nullptr;
    }
}

bool CVirtualDisk::OpenDisk_(const std::wstring& path, int format, uint8_t openKind, std::shared_ptr<CDiskBase>& out)
{
    std::shared_ptr<CDiskBase> disk = MakeImage_(format, openKind);
    if (!disk)
        return false;
    uint64_t size = 0;
    // A RAM disk has no file: its path text is parsed as a decimal size, and text that is not a
    // number fails before anything is opened.
    const bool ok = format == DISK_FORMAT_RAMDISK ? ParseSize(path, size) && static_cast<CRamDisk&>(*disk).Open(size)
                                                  : disk->Open(path);
    if (!ok)
        return false;
    out = std::move(disk);
    return true;
}

// Looks for the index beside the image. On failure m_pFileIndex stays null, and the callers in
// this file ignore the result, so the disk still opens without an index.
bool CVirtualDisk::OpenFileIndex(const std::wstring& path)
{
    m_pFileIndex.reset();
    // A RAM disk has no file beside which an index could lie.
    if (!IsImageFormat(m_nType) || m_nType == DISK_FORMAT_RAMDISK)
        return false;
    auto index = std::make_shared<CFileIndex>();
    if (!index->Open(CFileIndex::GenIndexFilePath(DiskFilePath(path)), false, false))
        return false;
    m_pFileIndex = std::move(index);
    return true;
}

bool CVirtualDisk::OpenDisk()
{
    std::shared_ptr<CDiskBase> image;
    if (!OpenDisk_(m_sDiskPath, m_nType, m_nOpenKind, image))
        return false;
    // The index is opened before the letter stamp, so StampLetter_ can clear the entries of the
    // sector it changes.
    OpenFileIndex(m_sDiskPath);
    if (TakesLetter(m_nType) && !m_bIsSystemDisk)
        StampLetter_(*image, static_cast<wchar_t>(m_nClientLetter));
    Attach_(std::move(image), nullptr);
    return true;
}

// Unlike OpenDisk, this opens no index and stamps the letter even on a system disk. Because Reset_
// cleared m_pFileIndex, the stamp goes through the image's own SetDiskLetter.
bool CVirtualDisk::OpenPersonDisk()
{
    std::shared_ptr<CDiskBase> image;
    if (!OpenDisk_(m_sDiskPath, m_nType, m_nOpenKind, image))
        return false;
    if (TakesLetter(m_nType))
        StampLetter_(*image, static_cast<wchar_t>(m_nClientLetter));
    Attach_(std::move(image), nullptr);
    return true;
}

bool CVirtualDisk::OpenSubDisk(CVirtualDisk* parent)
{
    // A child image is only opened over an open system disk, and it is always read as VHD whatever
    // m_nType says.
    if (!parent || !parent->IsOpen() || !parent->m_bIsSystemDisk)
        return false;
    auto child = std::make_shared<CVHDFile>(m_Server, m_nOpenKind);
    if (!child->Open(m_sDiskPath))
        return false;
    // A child whose capacity differs from its parent's does not match it, so it is closed before
    // being dropped.
    if (child->GetCapacity() != parent->GetCapacity())
    {
        child->Close(false, false, nullptr);
        return false;
    }
    OpenFileIndex(m_sDiskPath);
    // The check above makes this always true. A child never takes a client letter.
    m_bIsSystemDisk = parent->m_bIsSystemDisk;
    m_nClientLetter = 0;
    Attach_(std::move(child), parent);
    return true;
}

// Opens a client in one of two forms. With no cache path, the client writes straight to the base
// while holding its volume lock. Otherwise a cache file sits in front of the base: an existing one
// is reused only when allowed and matching; if none is, each numbered name is cleared and a new
// cache is created.
bool CVirtualDisk::OpenCache(_diskpara& para)
{
    CVirtualDisk* down = para.DownDisk;
    if (para.CachePath.empty())
    {
        // Written directly: the base's volume stays locked for this client until Close.
        if (!down || !down->LockVolume())
            return false;
        m_pDownDisk = down;
        m_pDownVirtual = down;
        m_pTopDisk = down;
        m_nCapacity = down->GetCapacity();
        return true;
    }

    auto cache = std::make_shared<CCacheFile>(m_Server, DISK_OPEN_CLIENT);
    // The cache stores its size rounded up to sectors; compare like with like.
    const uint64_t capacity = RoundToSector(para.Capacity);
    const uint64_t baseTime = down ? static_cast<uint64_t>(down->GetLastWriteTime()) : 0;
    // A nonzero Type marks a super user, whose existing cache is reused even when FreshCache asks
    // for a new one.
    const bool superUser = para.Type != 0;
    bool accepted = false;
    if (superUser || !para.FreshCache)
    {
        // Names are tried in order up to the first with a missing file. One that fails to open is
        // skipped, but the first one that opens decides: it is kept or closed, and the search
        // ends.
        for (int i = 0; i < kCacheNames && !accepted; ++i)
        {
            const std::wstring name = NumberedName(para.CachePath, i);
            if (!IsFile(DiskFilePath(name)) || !IsFile(DiskFilePath(CCacheFile::IndexPath(name))))
                break;
            if (!cache->Open(name))
                continue;
            // The base's own size too: a cache made for a disk of another
            // size holds blocks of another layout.
            const bool fits = cache->GetCapacity() == capacity &&
                              (!down || (cache->GetCapacity() == RoundToSector(down->GetCapacity()) &&
                                         cache->GetBaseWriteTime() == baseTime));
            if (fits)
            {
                accepted = true;
                break;
            }
            // Made for another disk, or the base changed since: its blocks
            // would mix with bytes they were never written over.
            cache->Close(false, false, nullptr);
            break;
        }
    }
    // Each name whose old data and index files can be removed gets one create attempt, stopping at
    // the first success. A name whose files cannot be removed is skipped.
    for (int i = 0; i < kCacheNames && !accepted; ++i)
    {
        const std::wstring name = NumberedName(para.CachePath, i);
        const boost::filesystem::path data = DiskFilePath(name);
        const boost::filesystem::path index = DiskFilePath(CCacheFile::IndexPath(name));
        if (IsFile(data) && !RemoveFile(data))
            continue;
        if (IsFile(index) && !RemoveFile(index))
            continue;
        accepted = cache->Create(name, para.Capacity, baseTime, nullptr);
    }
    if (!accepted)
        return false;

    // para.CheckWriteSize is moved into the cache, so para's copy is left moved-from.
    cache->SetWriteSizeCheck(std::move(para.CheckWriteSize));
    cache->m_pDownDisk = down;
    // The cache counts at the server directly; this disk counts on its own.
    cache->m_pNextLog = &m_Server;
    // With a base, the reported capacity is the base's own size, not the cache's sector-rounded
    // size.
    m_nCapacity = down ? down->GetCapacity() : cache->GetCapacity();
    m_pDisk = std::move(cache);
    m_pDownDisk = down;
    m_pDownVirtual = down;
    m_pTopDisk = GetTopDisk();
    return true;
}

// The top disk is the disk's own layer, or else the base of a directly written client. It is null
// when neither exists.
CDiskBase* CVirtualDisk::GetTopDisk()
{
    return m_pDisk ? m_pDisk.get() : m_pDownDisk;
}

// The layer's counts pass through this disk, and this disk's counts go to the server.
void CVirtualDisk::SetLog()
{
    if (m_pDisk)
        m_pDisk->m_pNextLog = this;
    m_pNextLog = &m_Server;
}

// Without an index, the image sets the letter itself. With one, only the low byte of letter is
// compared and written, and the result is true when it is already in place.
bool CVirtualDisk::StampLetter_(CDiskBase& image, wchar_t letter)
{
    if (!m_pFileIndex)
        return image.SetDiskLetter(letter);
    uint8_t boot[CSector4K::kSectorSize];
    uint64_t at = 0;
    if (!image.FindLetterSector(letter, at, boot))
        return false;
    const uint8_t low = static_cast<uint8_t>(letter & 0xFF);
    if (boot[kLetterByte] == low)
        return true;
    boot[kLetterByte] = low;
    // One marked sector: the block write changes only it and clears the
    // index entries of what it changes before it does.
    auto block = std::make_shared<CSector4K>();
    uint8_t* data = block->GetDataPtrForWrite();
    if (!data)
        return false;
    block->ClearData(true);
    // For example, a sector at sector index 9 within its block sets bit 0x40 of map byte 1; index
    // 0 sets 0x80 of byte 0, so the highest bit comes first.
    block->m_BlockNum = static_cast<uint32_t>(at / CSector4K::kBlockSize);
    const uint32_t sector = static_cast<uint32_t>(at % CSector4K::kBlockSize) / CSector4K::kSectorSize;
    std::memcpy(data + sector * CSector4K::kSectorSize, boot, sizeof(boot));
    block->m_SectorMap[sector / 8] = static_cast<uint8_t>(0x80u >> (sector % 8));
    if (!image.Write(block, 1, m_pFileIndex.get(), false))
        return false;
    // Ends the write batch with the same index the write updated.
    image.WriteEnd(false, m_pFileIndex.get());
    return true;
}

// ---- Routing ------------------------------------------------------------------

bool CVirtualDisk::HasImage_()
{
    // Image-level calls apply only to an open image-format layer of a non-client disk. Clients and
    // devices get false or 0.
    return m_nOpenKind != DISK_OPEN_CLIENT && IsImageFormat(m_nType) && m_pDisk && m_pDisk->IsOpen();
}

// The range is clipped to what the index covers: 100 bytes starting 10 below kMaxImageSize forget
// only those 10.
bool CVirtualDisk::ForgetIndex_(uint64_t fileOffset, uint64_t length)
{
    // Bytes past what an index covers have no entry to go stale.
    if (!m_pFileIndex || length == 0 || fileOffset >= CFileIndex::kMaxImageSize)
        return true;
    return ImageIndexForget(*m_pFileIndex, fileOffset, std::min(length, CFileIndex::kMaxImageSize - fileOffset));
}

bool CVirtualDisk::ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                            CSectorList& blocks, uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    CDiskBase* top = m_pTopDisk;
    if (!top)
        return false;
    // A host device reads whole ranges at once; every other top disk block by block.
    const bool ok = GetFormatType() == DISK_FORMAT_DEVICE
                        ? top->ReadList(offset, length, pool, blocks, firstOffset, sha1, sha1Bytes)
                        : top->CDiskBase::ReadList(offset, length, pool, blocks, firstOffset, sha1, sha1Bytes);
    // Only client opens are counted, in whole sectors, so a partial sector adds nothing.
    if (m_nOpenKind == DISK_OPEN_CLIENT)
        LogRead(length / CSector4K::kSectorSize);
    return ok;
}

bool CVirtualDisk::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex*, bool hashNow)
{
    CDiskBase* top = m_pTopDisk;
    if (!top)
        return false;
    // The caller's index argument is ignored, and this disk's own index goes down instead. For a
    // client the top is the cache or the base.
    const bool ok = top->Write(block, sectors, m_pFileIndex.get(), hashNow);
    if (m_nOpenKind == DISK_OPEN_CLIENT)
        LogWrite(sectors);
    return ok;
}

bool CVirtualDisk::Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                        uint32_t sectors, CFileIndex*, uint32_t (*sha1)[5])
{
    CDiskBase* top = m_pTopDisk;
    return top && top->Read(block, pool, out, sectors, m_pFileIndex.get(), sha1);
}

// The opened layer's own path is preferred. Otherwise the configured m_sDiskPath is returned.
std::wstring CVirtualDisk::GetDiskPath()
{
    if (m_pDisk && m_pDisk->IsOpen())
        return m_pDisk->GetDiskPath();
    return m_sDiskPath;
}

// A direct client has no layer of its own, so it counts as open exactly while its base is open.
bool CVirtualDisk::IsOpen()
{
    if (m_pDisk)
        return m_pDisk->IsOpen();
    CVirtualDisk* down = GetDownVirtualDisk();
    return m_nOpenKind == DISK_OPEN_CLIENT && down && down->IsOpen();
}

bool CVirtualDisk::Close(bool noFlush, bool remove, CFileIndex*)
{
    // exchange takes the down link once, so a second Close, such as the destructor's after an
    // explicit one, does not unlock the base again.
    CVirtualDisk* down = m_pDownVirtual.exchange(nullptr, std::memory_order_acq_rel);
    std::wstring path;
    if (m_pDisk && m_pDisk->IsOpen())
    {
        path = m_pDisk->GetDiskPath();
        m_pDisk->Close(noFlush, remove, m_pFileIndex.get());
    }
    else if (!m_pDisk && m_nOpenKind == DISK_OPEN_CLIENT && down)
        down->UnlockVolume();
    // Not every image closes the index it is given: what is left open is
    // closed here, and removed only along with its image.
    if (m_pFileIndex && m_pFileIndex->IsOpen())
        m_pFileIndex->Close(noFlush, remove && !path.empty() && !IsFile(DiskFilePath(path)));
    // An unfinished new image gives its claimed name back.
    if (remove && !m_sClaimedPath.empty())
    {
        RemoveFile(CFileIndex::GenIndexFilePath(DiskFilePath(m_sClaimedPath)));
        RemoveFile(DiskFilePath(m_sClaimedPath));
        m_sClaimedPath.clear();
    }
    CDiskBase::Close(noFlush, remove, nullptr);
    return true;
}

bool CVirtualDisk::RefreshCache()
{
    // Only clients have caches. A direct client has nothing to refresh and reports success.
    if (m_nOpenKind != DISK_OPEN_CLIENT)
        return false;
    if (!m_pDisk || !m_pDisk->IsOpen())
        return true;
    return m_pDisk->RefreshCache();
}

int CVirtualDisk::GetFormatType()
{
    // A closed disk reports its configured type. A client reports its base's format, not that of
    // the cache in front of it.
    if (!IsOpen())
        return m_nType;
    if (CVirtualDisk* down = GetDownVirtualDisk(); m_nOpenKind == DISK_OPEN_CLIENT && down)
        return down->GetFormatType();
    return m_pDisk ? m_pDisk->GetFormatType() : m_nType;
}

bool CVirtualDisk::LockVolume()
{
    // Only base and restore opens with a layer hold volume locks. Image files are not locked and
    // report success.
    if ((m_nOpenKind != DISK_OPEN_BASE && m_nOpenKind != DISK_OPEN_RESTORE) || !m_pDisk)
        return false;
    const int format = GetFormatType();
    // Only a host device needs its volume held; an image file is ours alone.
    return format == 1 || format == DISK_FORMAT_DEVICE ? m_pDisk->LockVolume() : true;
}

bool CVirtualDisk::UnlockVolume()
{
    if ((m_nOpenKind != DISK_OPEN_BASE && m_nOpenKind != DISK_OPEN_RESTORE) || !m_pDisk)
        return false;
    const int format = GetFormatType();
    return format == 1 || format == DISK_FORMAT_DEVICE ? m_pDisk->UnlockVolume() : true;
}

uint64_t CVirtualDisk::GetImageSize()
{
    return HasImage_() ? m_pDisk->GetImageSize() : 0;
}

int64_t CVirtualDisk::GetLastWriteTime()
{
    // The index's time stamp wins when it is nonzero; otherwise the open layer's time is used.
    // With neither open, the result is 0.
    if (m_pFileIndex && m_pFileIndex->IsOpen())
    {
        const uint64_t stamp = m_pFileIndex->GetTimeStamp();
        if (stamp != 0)
            return static_cast<int64_t>(stamp);
    }
    return m_pDisk && m_pDisk->IsOpen() ? m_pDisk->GetLastWriteTime() : 0;
}

bool CVirtualDisk::SetImageSize(uint64_t size, int64_t time, CFileIndex*)
{
    return HasImage_() && m_pDisk->SetImageSize(size, time, m_pFileIndex.get());
}

bool CVirtualDisk::ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    return HasImage_() && m_pDisk->ReadImage(fileOffset, buffer, length, done);
}

bool CVirtualDisk::ReadImageList(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors)
{
    return HasImage_() && m_pDisk->ReadImageList(fileOffset, length, blocks, sectors);
}

bool CVirtualDisk::WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    // The image is told nothing of its index here: the entries go first, or
    // an old SHA-1 would vouch for the new bytes.
    return HasImage_() && ForgetIndex_(fileOffset, length) && m_pDisk->WriteImage(fileOffset, buffer, length, done);
}

bool CVirtualDisk::WriteImageList(CSectorList& blocks, uint64_t fileOffset, uint32_t length, uint32_t sectors,
                                  CFileIndex*, bool hashNow)
{
    // Unlike WriteImage, the image gets the index here and updates it as part of the write.
    return HasImage_() && m_pDisk->WriteImageList(blocks, fileOffset, length, sectors, m_pFileIndex.get(), hashNow);
}

void CVirtualDisk::WriteEnd(bool noFlush, CFileIndex*)
{
    // The layer gets this disk's own index, not the caller's.
    if (m_pDisk)
        m_pDisk->WriteEnd(noFlush, m_pFileIndex.get());
    else if (CVirtualDisk* down = GetDownVirtualDisk(); m_nOpenKind == DISK_OPEN_CLIENT && down)
    {
        // Written directly, the base changed: its end of writing stamps its
        // last-write time, so no cache made over the old base is re-used.
        down->WriteEnd(noFlush, nullptr);
    }
}

uint32_t CVirtualDisk::GetBlockSize()
{
    return m_pDisk ? m_pDisk->GetBlockSize() : 0;
}

uint32_t CVirtualDisk::GetTimeStamp()
{
    return m_pDisk ? m_pDisk->GetTimeStamp() : 0;
}

const _GUID& CVirtualDisk::GetGUID()
{
    return m_pDisk ? m_pDisk->GetGUID() : CDiskBase::GetGUID();
}

void CVirtualDisk::ReleaseMemory()
{
    if (HasImage_())
        m_pDisk->ReleaseMemory();
}

bool CVirtualDisk::AppendBlock(uint64_t want, CFileIndex*, uint32_t* first)
{
    return HasImage_() && m_pDisk->AppendBlock(want, m_pFileIndex.get(), first);
}

bool CVirtualDisk::IsImageFormat(int format)
{
    // This is a range test, so it relies on the image formats being numbered consecutively from
    // VHD to VHDX.
    return format >= DISK_FORMAT_VHD && format <= DISK_FORMAT_VHDX;
}

bool CVirtualDisk::TakesLetter(int format)
{
    // Of the formats MakeImage_ builds, only the RAM disk and ISO take no letter.
    return format == DISK_FORMAT_DEVICE || format == DISK_FORMAT_VHD || format == DISK_FORMAT_VMDK ||
           format == DISK_FORMAT_IMG || format == DISK_FORMAT_VDI || format == DISK_FORMAT_VHDX;
}

CCacheFile* CVirtualDisk::GetCacheFile() const
{
    // Returns null for a non-client disk and for a direct client, whose m_pDisk is null.
    return m_nOpenKind == DISK_OPEN_CLIENT ? dynamic_cast<CCacheFile*>(m_pDisk.get()) : nullptr;
}

bool CVirtualDisk::HasFileIndex() const
{
    return m_pFileIndex && m_pFileIndex->IsOpen();
}
