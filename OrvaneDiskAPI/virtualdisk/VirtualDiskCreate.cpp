// Making new disks (a base image under a free name in the image folder, a
// copy target of another disk's size, a differencing child), the two
// write-back merges, taking over another disk's image file, and storing
// SHA-1 values that callers computed.
#include <algorithm>
#include <atomic>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/virtualdisk/DiskPath.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
// Bound of the free-name search: a folder holding this many copies of one
// name is not a folder to add another to.
constexpr int kFreeNames = 100000;
// Where an upload's image grows until it is complete, inside the upload folder.
constexpr const char* kPartialFolder = ".partial";

bool IsCreatable(int format)
{
    return format == DISK_FORMAT_VHD || format == DISK_FORMAT_VMDK || format == DISK_FORMAT_IMG ||
           format == DISK_FORMAT_VDI || format == DISK_FORMAT_VHDX;
}

std::atomic<CVirtualDisk::ReplaceFault> g_ReplaceFault{nullptr};

// An index that opens and was last completed for an image of the size the
// image file has now; anything else would vouch for bytes it never saw.
bool IndexFits(const boost::filesystem::path& index, const boost::filesystem::path& image)
{
    boost::system::error_code ec;
    const uintmax_t size = boost::filesystem::file_size(image, ec);
    if (ec || !IsFile(index))
        return false;
    CFileIndex check;
    if (!check.Open(index, true, false))
        return false;
    const bool fits = check.GetImageSize() == uint64_t(size);
    check.Close(true, false);
    return fits;
}

// A new index beside the image; none when it cannot be made (the image is
// made all the same).
std::shared_ptr<CFileIndex> CreateIndex(const std::wstring& imagePath)
{
    auto index = std::make_shared<CFileIndex>();
    const boost::filesystem::path file = CFileIndex::GenIndexFilePath(DiskFilePath(imagePath));
    if (!index->Create(file, true))
    {
        // A full disk fails the index after its file is made: nothing
        // would ever remove that empty file beside the image.
        RemoveFile(file);
        return nullptr;
    }
    return index;
}

// The index of an image that could not be made goes with it: left behind,
// each failed create would cost a full-size index file.
void DropIndex(const std::shared_ptr<CFileIndex>& index)
{
    if (index)
        index->Close(true, true);
}
}  // namespace

void CVirDiskManager::SweepUploadLeftovers()
{
    const boost::filesystem::path folder = m_Server.m_Option.GetUploadFolder();
    if (folder.empty())
        return;
    const boost::filesystem::path partial = folder / kPartialFolder;
    boost::system::error_code ec;
    if (boost::filesystem::symlink_status(partial, ec).type() != boost::filesystem::directory_file)
        return;
    std::set<boost::filesystem::path> named;
    for_each_all([&named](const Path&, const DiskPtr& disk) {
        if (disk)
            named.insert(DiskFilePath(disk->GetDiskPath()));
        return true;
    });
    std::vector<boost::filesystem::path> left;
    for (boost::filesystem::directory_iterator it(partial, ec), end; !ec && it != end; it.increment(ec))
        left.push_back(it->path());
    for (const boost::filesystem::path& entry : left)
    {
        boost::system::error_code e;
        // A numbered subfolder holds the partial under the claimed name.
        std::vector<boost::filesystem::path> names;
        if (boost::filesystem::symlink_status(entry, e).type() != boost::filesystem::directory_file)
            names.push_back(entry.filename());
        else
            for (boost::filesystem::directory_iterator it(entry, e), end; !e && it != end; it.increment(e))
                names.push_back(it->path().filename());
        for (const boost::filesystem::path& leaf : names)
        {
            const boost::filesystem::path claim = folder / leaf;
            // Only an empty plain file: a link or a disk's image is never a claim.
            if (boost::filesystem::symlink_status(claim, e).type() == boost::filesystem::regular_file &&
                boost::filesystem::file_size(claim, e) == 0 && !e && !named.count(claim))
                RemoveFile(claim);
        }
        boost::filesystem::remove_all(entry, e);
        ORVANE_LOG(L"Upload left unfinished, removed: " << entry.wstring());
    }
}

bool CVirtualDisk::CreateDisk_(const std::wstring& path, int format, uint64_t capacity, uint64_t reserve,
                               CFileIndex* index, std::shared_ptr<CDiskBase>& out)
{
    // Host devices, RAM disks and ISO images are not made here.
    std::shared_ptr<CDiskBase> disk = IsCreatable(format) ? MakeImage_(format, DISK_OPEN_BASE) : nullptr;
    if (!disk || !disk->Create(path, capacity, reserve, index))
        return false;
    out = std::move(disk);
    return true;
}

bool CVirtualDisk::Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index)
{
    // A bare file name: nothing given can reach outside the image folder.
    boost::filesystem::path name = DiskFilePath(path);
    FormatFilename(name);
    int format = 0;
    // Checked before any file is made: an ISO cannot be created, and its
    // index would be left behind alone.
    if (name.empty() || !Get_DiskFile_Type(name, &format) || !IsCreatable(format))
        return false;
    const boost::filesystem::path folder = m_Server.m_Option.GetUploadFolder();
    if (folder.empty())
        return false;
    const boost::filesystem::path partial = folder / kPartialFolder;
    // A real folder: a link there would put the image anywhere.
    boost::system::error_code ec;
    if (!MakeDirectory(partial) ||
        boost::filesystem::symlink_status(partial, ec).type() != boost::filesystem::directory_file)
        return false;
    // The name is taken with O_EXCL: two uploads of one name never share a
    // file, and a link at a name is never written through.
    // Its index name is claimed too: a name whose index file is someone
    // else's is passed over, never written over at the end.
    boost::filesystem::path claimed;
    std::vector<boost::filesystem::path> passed;
    for (int tries = 0; tries < 16 && claimed.empty(); ++tries)
    {
        const boost::filesystem::path next = DiskFilePath(DiskPathRules::ClaimNewPath(
            folder, utf82ws(name.stem().string()), utf82ws(name.extension().string()).c_str(), kFreeNames));
        if (next.empty())
            break;
        if (DiskPathRules::ClaimFile(CFileIndex::GenIndexFilePath(next)))
            claimed = next;
        else
            passed.push_back(next);
    }
    for (const boost::filesystem::path& p : passed)
        RemoveFile(p);
    if (claimed.empty())
        return false;
    const boost::filesystem::path claimedIndex = CFileIndex::GenIndexFilePath(claimed);
    // The image grows under the same file name in the partial folder (a
    // VMDK names its own file inside) and takes the claimed name only when
    // complete: a kill mid-upload leaves no half image under that name.
    // Whatever sits there already is left alone: the name is claimed with
    // O_EXCL, in a numbered subfolder when the folder has it.
    boost::filesystem::path temp;
    for (int k = 0; k < kCacheNames && temp.empty(); ++k)
    {
        const boost::filesystem::path place = k == 0 ? partial : partial / std::to_string(k);
        boost::system::error_code made;
        if (k != 0 && !boost::filesystem::create_directory(place, made))
            continue;  // someone else's, or none could be made
        const boost::filesystem::path candidate = place / claimed.filename();
        boost::system::error_code seen;
        const bool indexTaken =
            boost::filesystem::symlink_status(CFileIndex::GenIndexFilePath(candidate), seen).type() !=
            boost::filesystem::file_not_found;
        if (!indexTaken && DiskPathRules::ClaimFile(candidate))
            temp = candidate;
        else if (k != 0)
            boost::filesystem::remove(place, made);
    }
    if (temp.empty())
    {
        RemoveFile(claimedIndex);
        RemoveFile(claimed);
        return false;
    }
    const std::wstring target = utf82ws(temp.string());
    std::shared_ptr<CFileIndex> made = index ? CreateIndex(target) : nullptr;
    std::shared_ptr<CDiskBase> layer;
    if (!CreateDisk_(target, format, size, reserve, made.get(), layer))
    {
        DropIndex(made);
        RemoveFile(temp);
        RemoveFile(claimedIndex);
        RemoveFile(claimed);
        return false;
    }
    SetUpMade_(DISK_OPEN_BASE, format, utf82ws(claimed.stem().string()), target, 1, 0, 0, std::move(made),
               std::move(layer), nullptr);
    m_sClaimedPath = utf82ws(claimed.string());
    return true;
}

bool CVirtualDisk::PublishCreated()
{
    if (m_sClaimedPath.empty())
        return IsOpen();
    const boost::filesystem::path temp = DiskFilePath(m_sDiskPath);
    const boost::filesystem::path claimed = DiskFilePath(m_sClaimedPath);
    // Flushed and closed first: the image is reopened under its name.
    Close(false, false, nullptr);
    // The index first: the image arriving under its name is the last step,
    // so a crash in between leaves the empty claim, never a half image.
    const boost::filesystem::path tempIndex = CFileIndex::GenIndexFilePath(temp);
    const boost::filesystem::path claimedIndex = CFileIndex::GenIndexFilePath(claimed);
    const bool hasIndex = IsFile(tempIndex);
    // Both names are this upload's own empty claims: rename() replaces them.
    bool moved = !hasIndex || RenameFile(tempIndex, claimedIndex, false);
    moved = moved && RenameFile(temp, claimed, false);
    m_sClaimedPath.clear();
    if (!moved)
    {
        // The complete image stays where it is; only the claims go.
        RemoveFile(claimedIndex);
        RemoveFile(claimed);
        ORVANE_LOG(L"Upload could not take its name " << claimed.wstring() << L", image kept at "
                                                      << temp.wstring());
        return false;
    }
    if (!hasIndex)
        RemoveFile(claimedIndex);
    if (temp.parent_path().filename() != kPartialFolder)
    {
        boost::system::error_code ec;
        boost::filesystem::remove(temp.parent_path(), ec);  // its numbered subfolder, empty now
    }
    m_sDiskPath = utf82ws(claimed.string());
    if (!OpenDisk())
    {
        ORVANE_LOG(L"Upload complete but its image does not open again: " << claimed.wstring());
        return false;
    }
    // The index this upload made goes on with it, as it did before the
    // move, though some formats mark it complete only at a later update.
    if (!m_pFileIndex && hasIndex && IsFile(claimedIndex))
    {
        auto made = std::make_shared<CFileIndex>();
        if (made->Open(claimedIndex, false, true))
            m_pFileIndex = std::move(made);
    }
    return true;
}

bool CVirtualDisk::CreateDisk(const std::wstring& path, CVirtualDisk* source, const std::wstring& name,
                              uint64_t reserve)
{
    if (!source || !source->IsOpen() || !source->m_bIsSystemDisk)
        return false;
    int format = 0;
    if (!Get_DiskFile_Type(DiskFilePath(path), &format) || !IsCreatable(format))
        return false;
    std::shared_ptr<CFileIndex> made = CreateIndex(path);
    std::shared_ptr<CDiskBase> layer;
    if (!CreateDisk_(path, format, source->GetCapacity(), reserve, made.get(), layer))
    {
        DropIndex(made);
        return false;
    }
    SetUpMade_(DISK_OPEN_BASE, format, name, path, 1, 0, 0, std::move(made), std::move(layer), nullptr);
    return true;
}

bool CVirtualDisk::CreateSubDisk(const std::wstring& path, CVirtualDisk* parent, const wchar_t* name,
                                 uint64_t reserve, uint8_t isPersonal, uint32_t personalID, bool withIndex)
{
    if (!parent || !parent->IsOpen() || !parent->m_bIsSystemDisk)
        return false;
    auto child = std::make_shared<CVHDFile>(m_Server, DISK_OPEN_RESTORE);
    std::shared_ptr<CFileIndex> made = parent->HasFileIndex() || withIndex ? CreateIndex(path) : nullptr;
    if (!child->CreateSubDisk(DiskFilePath(path), parent, reserve, made.get()))
    {
        DropIndex(made);
        return false;
    }
    SetUpMade_(DISK_OPEN_RESTORE, DISK_FORMAT_VHD,
               name && *name ? std::wstring(name) : utf82ws(DiskFilePath(path).stem().string()), path,
               parent->m_bIsSystemDisk, isPersonal, personalID, std::move(made), std::move(child), parent);
    return true;
}

bool CVirtualDisk::WriteCacheToDisk(_writebackcommand* command, CDiskBase* target,
                                    std::shared_ptr<CSector4K> transfer)
{
    CCacheFile* cache = GetCacheFile();
    if (!cache || !command)
        return false;
    return cache->WriteToDownDisk(command, target, std::move(transfer));
}

bool CVirtualDisk::WriteRestoreToDisk(_writebackcommand* command, std::shared_ptr<CSector4K> transfer)
{
    auto* child = m_nOpenKind == DISK_OPEN_RESTORE ? dynamic_cast<CVHDFile*>(m_pDisk.get()) : nullptr;
    if (!child || !command)
        return false;
    return child->WriteToDownDisk(command, transfer ? std::move(transfer) : std::make_shared<CSector4K>());
}

void CVirtualDisk::SetReplaceFault(ReplaceFault fault)
{
    g_ReplaceFault.store(fault);
}

bool CVirtualDisk::ReplaceDisk(CVirtualDisk* other)
{
    if (!other)
        return false;
    const std::wstring mine = GetDiskPath();
    const std::wstring theirs = other->GetDiskPath();
    if (mine.empty() || theirs.empty())
        return false;
    m_sDiskPath = mine;
    // This image is on its way out: nothing of it needs flushing. Closed,
    // not removed: until the other image has taken its place this disk's
    // files are all there is.
    Close(true, false, nullptr);
    other->Close(false, false, nullptr);
    auto stop = [](int step) {
        const ReplaceFault fault = g_ReplaceFault.load();
        return fault && fault(step);
    };
    const boost::filesystem::path myImage = DiskFilePath(mine), theirImage = DiskFilePath(theirs);
    const boost::filesystem::path myIndex = CFileIndex::GenIndexFilePath(myImage);
    const boost::filesystem::path theirIndex = CFileIndex::GenIndexFilePath(theirImage);
    boost::filesystem::path aside = myIndex;
    aside += ".replaced";
    // Their index comes along only when it describes their image as it is.
    const bool takeIndex = IndexFits(theirIndex, theirImage);

    // The order keeps an image and its own index (or none) at our path
    // whatever step a crash stops at. Our index first steps aside: left in
    // place, it would vouch for the new image's bytes once that is there.
    if (stop(1))
        return false;
    // One left by a replacement that stopped half-way vouches for nothing now.
    if (IsFile(aside))
        RemoveFile(aside);
    const bool hadIndex = IsFile(myIndex);
    if (hadIndex && !RenameFile(myIndex, aside, true))
        return false;
    // rename() replaces the target in one step: the old image stays until
    // the other one is there.
    if (stop(2))
        return false;
    if (!RenameFile(theirImage, myImage, false))
    {
        if (hadIndex)
            RenameFile(aside, myIndex, false);
        return false;
    }
    if (stop(3))
        return false;
    if (hadIndex)
        RemoveFile(aside);
    if (stop(4))
        return false;
    if (takeIndex)
        RenameFile(theirIndex, myIndex, false);
    else if (IsFile(theirIndex))
        RemoveFile(theirIndex);  // it describes an image that is no longer there
    return true;
}

bool CVirtualDisk::WriteImageSHA1(uint64_t fileOffset, uint32_t length, const uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    if (!m_pFileIndex || !HasImage_())
        return false;
    return m_pFileIndex->WriteImageSHA1(fileOffset, length, sha1, sha1Bytes);
}

bool CVirtualDisk::WriteDiskSHA1(uint64_t diskOffset, uint32_t length, const uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    if (!m_pFileIndex || !sha1 || !HasImage_())
        return false;
    uint32_t first = 0, inBlock = 0;
    const uint32_t count = CSector4K::NeedBlockNum(diskOffset, length, first, inBlock);
    if (sha1Bytes / 20 < count)
        return false;
    const uint64_t limit = (GetCapacity() + CSector4K::kBlockSize - 1) & ~uint64_t(CSector4K::kBlockSize - 1);
    uint32_t remaining = length;
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t b = first + i;
        const uint32_t start = i == 0 ? inBlock : 0;
        const uint32_t part = std::min(CSector4K::kBlockSize - start, remaining);
        remaining -= part;
        uint64_t fileOffset = 0;
        // Blocks past the disk, or that the image has not placed in its file, have nothing to vouch for.
        if ((uint64_t(b) + 1) * CSector4K::kBlockSize > limit || !m_pDisk->GetImageOffset(b, fileOffset))
            continue;
        ok = m_pFileIndex->WriteImageSHA1(fileOffset + start, part, sha1[i]) && ok;
    }
    return ok;
}
