// The one 16-byte GUID record. Disk images keep it as the bytes the file
// stores (m_Bytes, nothing byte-swapped); text formatting reads its fields in
// machine byte order (Data1..Data4). Both views cover the same 16 bytes.
#pragma once

#include <cstdint>
#include <cstring>

struct _GUID
{
    union
    {
        struct
        {
            uint32_t Data1;
            uint16_t Data2;
            uint16_t Data3;
            uint8_t Data4[8];
        };
        uint8_t m_Bytes[16];
    };

    bool operator==(const _GUID& other) const { return std::memcmp(m_Bytes, other.m_Bytes, 16) == 0; }
    bool IsZero() const
    {
        for (uint8_t b : m_Bytes)
            if (b)
                return false;
        return true;
    }
};
static_assert(sizeof(_GUID) == 16, "a GUID is 16 bytes");
