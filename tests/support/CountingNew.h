// Replaces the program's global operator new and delete with malloc and
// free, counting per thread the allocations made, so a test or benchmark can
// show that a path allocates nothing. Include it from one source file of a
// program only: replacement operators exist once per program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// Allocations made so far on the calling thread.
inline thread_local uint64_t t_nHeapAllocations = 0;
// Largest single allocation made so far on the calling thread (tests reset it).
inline thread_local std::size_t t_nLargestAllocation = 0;

// g++ pairs the malloc/free inside these replacements with the new/delete
// they implement and calls it a mismatch; for replacement operators it is
// the point.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size)
{
    ++t_nHeapAllocations;
    if (size > t_nLargestAllocation)
        t_nLargestAllocation = size;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
