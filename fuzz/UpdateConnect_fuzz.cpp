// Drives the image transfer connection with a sequence of answers and peer
// requests (66, 68, 69, 71, 72, 73, 75, 77, 93 and 67, 34) and multicast
// pieces (118, 122) written straight into the attached image, while an
// injected clock that the input steps runs the 30 s resend. The link has no
// socket: sends fail, every handler still runs its checks and writes.
//
// Record: code index (1 byte), p1, p2, p3 (1 byte each: 0..3 pick 0, the
// disk ID, 1 or 0xA0000; 255 takes 8 more bytes; others times 65,536),
// data offset (as a p), data length (2 bytes, little-endian), clock step
// (1 byte, seconds), then the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneInstall/transfer/UpdateConnect.h"
#include "fuzz/FuzzFolder.h"

namespace
{
constexpr uint32_t kDisk = 5;
constexpr uint16_t kCodes[] = {66, 68, 69, 71, 72, 73, 75, 77, 93, 67, 34, 118, 122, 133, 134};
uint32_t g_Now = 1000;
uint32_t Clock()
{
    return g_Now;
}

class CLink : public CUpdateConnect
{
public:
    using CUpdateConnect::CUpdateConnect;
    boost::mutex& Mutex() { return m_mutex; }
};

struct Reader
{
    const uint8_t* p;
    size_t left;
    bool Byte(uint8_t& v)
    {
        if (left == 0)
            return false;
        v = *p++;
        --left;
        return true;
    }
    bool Param(uint64_t& v)
    {
        uint8_t k;
        if (!Byte(k))
            return false;
        static const uint64_t small[] = {0, kDisk, 1, 0xA0000};
        if (k < 4)
            v = small[k];
        else if (k == 255)
        {
            if (left < 8)
                return false;
            v = LoadLE64(p);
            p += 8;
            left -= 8;
        }
        else
            v = uint64_t(k) * 65536;
        return true;
    }
};

struct World
{
    std::string folder = FuzzFolder("orvane-fuzz-upd-");
    boost::asio::io_context io;
    std::shared_ptr<CSector4KPool> sectors = std::make_shared<CSector4KPool>();
    World() { SetMonotonicSource(&Clock); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (world.folder.empty())
        return 0;
    const boost::filesystem::path dir = world.folder + "/run";
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
    boost::filesystem::create_directories(dir, ec);
    auto link = std::make_shared<CLink>(world.io, world.sectors);
    auto pool = std::make_shared<CSectorConnectPool>(world.sectors);
    auto image = std::make_shared<CDiskImage>(dir / "img_1.vhd.tmp");
    if (!image->Create())
        return 0;
    image->m_nDiskID = kDisk;
    image->m_nSize = 1 << 20;
    image->SetMissingPieces(16, 65440);
    image->Index().m_ReceiveMap.resize(51, true);
    boost::mutex::scoped_lock lock(link->Mutex());
    link->AttachImage(image);
    Reader in{data, size};
    uint64_t bound = image->m_nSize;
    for (int records = 0; records < 64; ++records)
    {
        uint8_t which, step, lo, hi;
        uint64_t p1, p2, p3, offset;
        if (!in.Byte(which) || !in.Param(p1) || !in.Param(p2) || !in.Param(p3) || !in.Param(offset) ||
            !in.Byte(lo) || !in.Byte(hi) || !in.Byte(step))
            break;
        const uint16_t code = kCodes[which % (sizeof kCodes / sizeof kCodes[0])];
        const uint32_t length = std::min<uint32_t>(uint32_t(lo | (hi << 8)), uint32_t(in.left));
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(code, p1, p2, p3, 0);
        if (code == 66 || code == 75)
            msg->SetData(pool, in.p, length, false);  // the XML record
        else if (length != 0 && offset < (1ull << 40) && msg->CreateDataBuffer(pool, length, 0, offset))
        {
            uint32_t at = uint32_t(offset % 65536), remaining = length;
            const uint8_t* src = in.p;
            for (auto& block : msg->m_listSector)
                block->CopyToSector(at, src, remaining);
        }
        in.p += length;
        in.left -= length;
        g_Now += uint32_t(step) * 1000;
        boost::filesystem::path renamed;
        switch (code)
        {
        case 66: link->OnDownloadImageResponse(msg, [](uint64_t, uint64_t, uint64_t) { return true; }); break;
        case 68: link->OnReadImageSha1Response(msg); break;
        case 69: link->OnReadImageSha1EndResponse(msg); break;
        case 71: link->OnReadImageResponse(msg); break;
        case 72: link->OnWriteImageResponse(msg); break;
        case 73: link->ResetDiskImage(true); link->AttachImage(image); break;
        case 75: link->OnUploadImageResponse(msg); break;
        case 77: link->OnUploadImageEndResponse(msg, renamed); break;
        case 93: link->OnWriteImageSha1Response(msg); break;
        case 67: link->OnReadImageSha1(msg); break;
        case 34: link->OnReadImage(msg); break;
        default: image->WriteMessage(msg); image->CheckMessageBitmap(*msg); break;
        }
        link->ResendMsgOnTimeout();
        // The file never grows past the largest size the image was given.
        bound = std::max(bound, image->m_nSize);
        const uint64_t fileLength = boost::filesystem::file_size(image->Path(), ec);
        if (!ec && fileLength > bound)
            __builtin_trap();
    }
    link->CloseDiskImage();
    return 0;
}
