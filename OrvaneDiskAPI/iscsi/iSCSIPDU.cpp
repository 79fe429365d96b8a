/*
 * Maps one PDU onto buffer lists: the header array first, then the padded data segment in the
 * sector blocks that cover its disk position. Each list can start at any byte, so a partial send
 * or read can resume where it stopped.
 */
#include "OrvaneDiskAPI/iscsi/iSCSIPDU.h"

#include <algorithm>

#include "OrvaneDll/foundation/Sector4KPool.h"

CiSCSIPDU::CiSCSIPDU() : m_BHSBuffer(m_BHS.data(), m_BHS.size()) {}

bool CiSCSIPDU::CreateDataBuffer(uint32_t length, const std::shared_ptr<CSectorConnectPool>& pool,
                                 uint64_t diskOffset)
{
    // Written first, because CreateSectorList sizes the block list from this header field.
    SetBHS3Byte(m_BHS.data(), PDU_DATA_SEGMENT_LENGTH, length);
    m_nDiskOffset = diskOffset;
    return CreateSectorList(pool);
}

bool CiSCSIPDU::CreateSectorList(const std::shared_ptr<CSectorConnectPool>& pool)
{
    return CreateSectorList_(pool, GetAlignDatalen(), m_nDiskOffset, m_listSector, nullptr);
}

void CiSCSIPDU::GetBHSBuffer(uint32_t start, SectorBufferList& out)
{
    if (start < kBHSSize)
        out.emplace_back(m_BHS.data() + start, kBHSSize - start);
}

bool CiSCSIPDU::GetDataBuffers(uint32_t start, bool readOnly, SectorBufferList& out)
{
    uint32_t remaining = GetAlignDatalen();
    // Where the data starts inside the first block.
    uint32_t offset = static_cast<uint32_t>(m_nDiskOffset % CSector4K::kBlockSize);
    uint32_t skip = start;
    for (auto& block : m_listSector)
    {
        if (remaining == 0)
            break;
        if (!block->CreateBuffer(readOnly, skip, offset, remaining, out))
            return false;
    }
    // True only when remaining ends at 0; a padded length of 0 gives true with nothing added.
    return remaining == 0;
}

std::pair<uint8_t*, uint32_t> CiSCSIPDU::GetDataBuffer(bool readOnly)
{
    if (m_listSector.empty() || GetAlignDatalen() == 0)
        return {nullptr, 0};
    // The first block's share, as CreateBuffer would give it, without a list.
    const uint32_t offset = static_cast<uint32_t>(m_nDiskOffset % CSector4K::kBlockSize);
    // Clipped at the block edge, so data that crosses into a second block comes back only up to
    // that edge.
    const uint32_t length = std::min(GetAlignDatalen(), CSector4K::kBlockSize - offset);
    CSector4K& block = *m_listSector.front();
    uint8_t* data = readOnly ? const_cast<uint8_t*>(block.GetDataPtrForRead()) : block.GetDataPtrForWrite();
    if (!data)
        return {nullptr, 0};
    return {data + offset, length};
}

bool CiSCSIPDU::GetSendBuffers(uint32_t start, bool readOnly, SectorBufferList& out)
{
    // A start of 50, for instance, becomes data offset 2; a start inside the header gives the
    // header's tail and then all the data.
    if (start < kBHSSize)
    {
        GetBHSBuffer(start, out);
        return GetDataBuffers(0, readOnly, out);
    }
    return GetDataBuffers(start - kBHSSize, readOnly, out);
}
