// Feeds arbitrary bytes to the SHA-1 block index as an index file: the
// input becomes the file's head and bitmap (and, past 4 KiB, the start of
// its table) inside a file of the index's fixed length; the file is then
// opened, looked up, compared with itself, checked against data, and
// received again in pieces.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "fuzz/FuzzFolder.h"

namespace
{
constexpr size_t kHeadPart = 4096;

std::string Folder()
{
    static const std::string folder = FuzzFolder("orvane-fuzz-index-");
    return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (Folder().empty())
        return 0;
    const boost::filesystem::path path = Folder() + "/input.sha1";
    int fd = CreateBinaryFile_handle(path);
    if (fd < 0)
        return 0;
    const size_t head = std::min(size, kHeadPart);
    // An odd-sized input also gets a file one sector short of the index length.
    const int64_t length = int64_t(CFileIndex::kFileSize) - int64_t(size % 2) * 512;
    bool ok = SetFileSize(fd, length) && WriteBinaryFile(fd, data, int(head), 0);
    if (size > head)
        ok = ok && WriteBinaryFile(fd, data + head, int(std::min<size_t>(size - head, 65536)), CFileIndex::kTableOffset);
    CloseBinaryFile(fd);
    if (!ok)
        return 0;

    CFileIndex index;
    if (index.Open(path, true, false))
    {
        const uint64_t imageSize = index.GetImageSize();
        uint32_t sha1[5];
        index.ReadImageSHA1(0, 65536, sha1);
        index.ReadKnownSHA1(0, 65536, sha1);
        index.TestBit(imageSize / 65536);
        uint64_t next = 0;
        int same = 0;
        if (imageSize)
            index.FindNextDataOffset(index, imageSize, imageSize - 1, &next, &same);
        CSectorList blocks{std::make_shared<CSector4K>()};
        index.Check(blocks, 0, uint32_t(std::min<uint64_t>(imageSize, 65536)));
        CSectorList lent{std::make_shared<CSector4K>()};
        index.ReadImageList(CFileIndex::kFileSize - 100, 100, lent);
        index.Close(true, false);
    }
    // The same bytes received as a sequence of pieces, then validated.
    CFileIndex received;
    const boost::filesystem::path to = Folder() + "/received.sha1";
    if (received.Create(to, false))
    {
        CSectorList piece{std::make_shared<CSector4K>()};
        std::memcpy(piece[0]->GetDataPtrForWrite(), data, head);
        piece[0]->m_BlockNum = 0;
        received.WriteImageList(piece, 0, uint32_t(head), 0xFFFFFFFF);
        received.WriteEnd();
        received.Close(true, true);
    }
    return 0;
}
