// The windows of mapped file bytes through which the sparse and flat images
// reach their blocks. A window starts at a multiple of its size (so the
// same stretch of file is always one window) and the last few used stay
// mapped: random reads over a few windows' worth of file then map nothing
// and fault nothing in again. Sector blocks that view a window keep it
// alive after it leaves the set.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "OrvaneDll/foundation/FileMapping.h"

// Makes the pages of [p, p + length) writable in one call before a copy
// into a window: a fault per 4 KiB page costs far more. Failure (an older
// kernel) only means the copy takes the faults.
inline void PrepareWindowWrite(uint8_t* p, size_t length)
{
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = uintptr_t(p) & ~(page - 1);
    const uintptr_t to = (uintptr_t(p) + length + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)length;
#endif
}

class CWindowSet
{
public:
    static constexpr size_t kCount = 4;

    // A window holding [offset, offset + length) of a file of `fileSize`
    // bytes, mapped in the mapping's mode when none does. False (and the
    // mapping's error kept) when the range lies outside the file or cannot
    // be mapped. `region` and `start` receive the window and its file offset.
    bool Cover(CFileMapping& mapping, uint64_t fileSize, uint64_t offset, uint64_t length, uint64_t windowSize,
               MappedRegionPtr& region, uint64_t& start)
    {
        if (length == 0 || offset > fileSize || length > fileSize - offset)
            return false;
        ++m_nClock;
        for (window_& w : m_Windows)
            if (w.m_Region && w.m_nStart <= offset && offset + length <= w.m_nStart + w.m_Region->get_size())
            {
                w.m_nUsed = m_nClock;
                region = w.m_Region;
                start = w.m_nStart;
                return true;
            }
        window_* victim = &m_Windows[0];
        for (window_& w : m_Windows)
            if (!w.m_Region || w.m_nUsed < victim->m_nUsed)
                victim = &w;
        const uint64_t from = offset / windowSize * windowSize;
        const uint64_t to = std::min(std::max(from + windowSize, offset + length), fileSize);
        // Blocks that still view the old window keep it mapped until released.
        if (!mapping.Map(from, size_t(to - from), victim->m_Region))
        {
            victim->m_Region.reset();
            return false;
        }
        ++m_nMapped;
        victim->m_nStart = from;
        victim->m_nUsed = m_nClock;
        region = victim->m_Region;
        start = from;
        return true;
    }

    // Drops every window, flushing writable ones asynchronously unless told not to.
    void Close(bool noFlush)
    {
        for (window_& w : m_Windows)
        {
            if (w.m_Region && !noFlush && w.m_Region->get_mode() == boost::interprocess::read_write)
                CFileMapping::Flush(w.m_Region, 0, w.m_Region->get_size(), true);
            w.m_Region.reset();
        }
    }

    bool Empty() const
    {
        return std::none_of(m_Windows.begin(), m_Windows.end(), [](const window_& w) { return bool(w.m_Region); });
    }
    // Windows mapped since the set was made.
    uint64_t MapCount() const { return m_nMapped; }

private:
    struct window_
    {
        uint64_t m_nStart = 0;
        uint64_t m_nUsed = 0;
        MappedRegionPtr m_Region;
    };
    std::array<window_, kCount> m_Windows;
    uint64_t m_nClock = 0;
    uint64_t m_nMapped = 0;
};
