// The 16-byte unique id of a disk image, kept as the bytes the image file
// stores (no field is byte-swapped on the way in or out).
#pragma once

#include <cstdint>
#include <cstring>

struct _GUID
{
    uint8_t m_Bytes[16];

    bool operator==(const _GUID& other) const { return std::memcmp(m_Bytes, other.m_Bytes, 16) == 0; }
    bool IsZero() const
    {
        for (uint8_t b : m_Bytes)
            if (b)
                return false;
        return true;
    }
};
static_assert(sizeof(_GUID) == 16);
