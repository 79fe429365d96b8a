// A filled block for the disk-layer benchmarks: every byte `fill`, its map
// marking sectors [from, to).
#pragma once

#include <cstring>
#include <memory>

#include "OrvaneDll/foundation/Sector4K.h"

inline std::shared_ptr<CSector4K> BenchBlock(uint32_t b, uint8_t fill, uint32_t from = 0, uint32_t to = 128)
{
    auto block = std::make_shared<CSector4K>();
    block->ClearData(true);
    std::memset(block->GetDataPtrForWrite(), fill, CSector4K::kBlockSize);
    block->m_BlockNum = b;
    for (uint32_t s = from; s < to; ++s)
        block->m_SectorMap[s / 8] |= uint8_t(0x80u >> (s % 8));
    return block;
}
