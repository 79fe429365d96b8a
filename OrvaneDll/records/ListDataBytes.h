// Little-endian field access for the byte records of the tables (disk,
// personal-user, cache-disk and computer images). Every read is given the
// buffer's size and never looks past it; texts are UTF-32 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace listdata_bytes
{

inline void PutU8(uint8_t* p, size_t off, uint8_t v) { p[off] = v; }
inline void PutU16(uint8_t* p, size_t off, uint16_t v)
{
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint8_t GetU8(const uint8_t* p, size_t off) { return p[off]; }
inline uint16_t GetU16(const uint8_t* p, size_t off)
{
    return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}
inline uint32_t GetU32(const uint8_t* p, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[off + static_cast<size_t>(i)];
    return v;
}
inline uint64_t GetU64(const uint8_t* p, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[off + static_cast<size_t>(i)];
    return v;
}

// A fixed text field of `chars` UTF-32 characters: the text cut to chars-1
// and terminated, the rest of the field zero.
inline void PutText(uint8_t* p, size_t off, size_t chars, const wchar_t* text)
{
    size_t n = text ? wcsnlen(text, chars - 1) : 0;
    for (size_t i = 0; i < chars; ++i)
        PutU32(p, off + 4 * i, i < n ? static_cast<uint32_t>(text[i]) : 0u);
}

// Reads a fixed text field up to its terminator or the end of the field
// into `out` (chars wide characters); out is always terminated when the
// field is, and holds the whole field otherwise.
inline void GetText(const uint8_t* p, size_t off, size_t chars, wchar_t* out)
{
    for (size_t i = 0; i < chars; ++i)
        out[i] = static_cast<wchar_t>(GetU32(p, off + 4 * i));
}

// Length of a wide text held in a fixed array that may lack its terminator.
inline size_t FieldLength(const wchar_t* field, size_t chars)
{
    return wcsnlen(field, chars);
}

inline std::wstring FieldText(const wchar_t* field, size_t chars)
{
    return std::wstring(field, FieldLength(field, chars));
}

}  // namespace listdata_bytes
