// CAdminMsg: one message of the client-program, local, peer and multicast
// links. The header is kept exactly as on the wire; the data lies in 64 KiB
// sector blocks numbered and aligned by the header's data offset, so disk
// and image data move between socket and disk layers without a copy. On the
// wire the data is padded with zero bytes to a multiple of 4.
//
// No lock of its own: one connection's handlers use a message at a time,
// under that connection's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>

#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/message/MessageHead.h"

class CMarkup;
class CSectorConnectPool;

// Most messages carry no data or one block: those keep their list inline.
using CMsgSectorList = boost::container::small_vector<std::shared_ptr<CSector4K>, 2>;

class CAdminMsg
{
public:
    CAdminMsg();
    CAdminMsg(const CAdminMsg&) = delete;
    CAdminMsg& operator=(const CAdminMsg&) = delete;

    // Always true.
    bool SetHead(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
    bool CheckHead() const;

    // Lengths, offset 0 and blocks from the caller's bytes, compressed when
    // asked and strictly shorter. False above kMaxSendLength or for null
    // data with a length.
    bool SetData(const std::shared_ptr<CSectorConnectPool>& pool, const void* data, uint32_t length,
                 bool compress);
    // Header fields 8, 12, 16, then CreateSectorList.
    bool CreateDataBuffer(const std::shared_ptr<CSectorConnectPool>& pool, uint32_t dataLength,
                          uint32_t uncompressedLength, uint64_t dataOffset);
    // Blocks for the padded data section at the header's data offset. False
    // only when no block could be had.
    bool CreateSectorList(const std::shared_ptr<CSectorConnectPool>& pool);

    // Header bytes n to 63.
    SectorBufferList GetHeadBuffer(uint32_t n);
    // Padded data section less its first n bytes. Read-only buffers are
    // views for writing to a socket; writable ones are the blocks' own
    // buffers for reading into. Appends to `out` in the second form.
    SectorBufferList GetDataBuffers(uint32_t n, bool readOnly);
    void GetDataBuffers(uint32_t n, bool readOnly, SectorBufferList& out);
    // The whole message from byte n.
    SectorBufferList GetSendBuffers(uint32_t n, bool readOnly);
    void GetSendBuffers(uint32_t n, bool readOnly, SectorBufferList& out);
    // First data buffer, or null and 0 without data.
    std::pair<uint8_t*, uint32_t> GetDataBuffer(bool readOnly);

    // The data, inflated when compressed; empty when inflating fails or does
    // not give exactly the uncompressed length.
    std::string GetActualText_Utf8() const;
    std::wstring GetActualText() const;
    // Never null; an empty document when the text does not parse.
    std::shared_ptr<CMarkup> GetXml() const;

    uint16_t GetCommand() const { return LoadBE16(&m_Head[msg_head::kCommand]); }
    uint32_t GetDataLength() const { return LoadBE32(&m_Head[msg_head::kDataLength]); }
    uint32_t GetUncompressedLength() const { return LoadBE32(&m_Head[msg_head::kUncompressed]); }
    uint64_t GetDataOffset() const { return LoadBE64(&m_Head[msg_head::kDataOffset]); }
    uint64_t GetParam1() const { return LoadBE64(&m_Head[msg_head::kParam1]); }
    uint64_t GetParam2() const { return LoadBE64(&m_Head[msg_head::kParam2]); }
    uint64_t GetParam3() const { return LoadBE64(&m_Head[msg_head::kParam3]); }
    uint64_t GetParam4() const { return LoadBE64(&m_Head[msg_head::kParam4]); }
    uint32_t GetPaddedLength() const { return msg_head::PaddedLength(GetDataLength()); }

    bool m_bLocal = false;
    std::array<uint8_t, msg_head::kSize> m_Head{};
    boost::asio::mutable_buffer m_HeadBuffer;
    CMsgSectorList m_listSector;

private:
    // The data length's bytes from byte 0 of the first block.
    void CopyOut(std::string& out) const;
};
