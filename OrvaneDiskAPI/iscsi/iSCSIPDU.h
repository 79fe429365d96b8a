// CiSCSIPDU: one iSCSI PDU as a connection reads and writes it: the 48-byte
// basic header segment, kept as on the wire, and the data segment in 64 KiB
// sector blocks at its disk position. The data of a WRITE or Data-Out is the
// byte range [disk offset, disk offset + padded length) of the disk, so it
// starts at (disk offset mod 65536) inside the first block and is read from
// the socket straight into the blocks the disk layers take.
//
// PDUs are pooled per connection and used under that connection's mutex;
// no lock of their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>

#include "OrvaneDiskAPI/iscsi/iSCSIPDUDef.h"
#include "OrvaneDll/foundation/Sector4K.h"

class CSectorConnectPool;

// The largest data segment taken in (256 KiB at any offset) spans 5 blocks:
// those lists stay inline.
using CPDUSectorList = boost::container::small_vector<std::shared_ptr<CSector4K>, 5>;

class CiSCSIPDU
{
public:
    static constexpr uint32_t kBHSSize = iscsi_bhs::kSize;

    CiSCSIPDU();
    CiSCSIPDU(const CiSCSIPDU&) = delete;
    CiSCSIPDU& operator=(const CiSCSIPDU&) = delete;

    // DataSegmentLength := length, disk offset := offset, then CreateSectorList.
    bool CreateDataBuffer(uint32_t length, const std::shared_ptr<CSectorConnectPool>& pool, uint64_t diskOffset);
    // Exactly the blocks that cover (disk offset, padded length); none for a
    // length of 0. Always true.
    bool CreateSectorList(const std::shared_ptr<CSectorConnectPool>& pool);

    // Header bytes start..47; empty from 48 on.
    void GetBHSBuffer(uint32_t start, SectorBufferList& out);
    // The padded data segment from data offset `start`, adjacent ranges
    // merged. Read-only ranges are views for sending (a block without data
    // reads as zeros); writable ones are the blocks' own buffers. False when
    // a block could not get a buffer: the list then stops short.
    bool GetDataBuffers(uint32_t start, bool readOnly, SectorBufferList& out);
    // The first range from data offset 0, or (null, 0) without data.
    std::pair<uint8_t*, uint32_t> GetDataBuffer(bool readOnly);
    // Header and padded data from byte `start` of the whole PDU.
    bool GetSendBuffers(uint32_t start, bool readOnly, SectorBufferList& out);

    uint8_t* Header() { return m_BHS.data(); }
    const uint8_t* Header() const { return m_BHS.data(); }
    uint8_t GetOpcode() const { return m_BHS[0] & iscsi_bhs::kOpcodeMask; }
    bool IsImmediate() const { return (m_BHS[0] & iscsi_bhs::kImmediate) != 0; }
    uint32_t GetDataLength() const { return GetBHS3Byte(m_BHS.data(), PDU_DATA_SEGMENT_LENGTH); }
    uint32_t GetAlignDatalen() const { return iscsi_bhs::PaddedLength(GetDataLength()); }
    uint32_t GetTaskTag() const { return GetBHSDWord(m_BHS.data(), PDU_INITIATOR_TASK_TAG); }

    std::array<uint8_t, kBHSSize> m_BHS{};
    // The whole header, for the read of a fresh one.
    boost::asio::mutable_buffer m_BHSBuffer;
    uint64_t m_nDiskOffset = 0;
    CPDUSectorList m_listSector;
};
