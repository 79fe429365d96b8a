// Manual AddressSanitizer poisoning for memory the program carves up itself.
// Pools hand out pieces of large mappings that sit back to back, so an
// overrun from one piece into the next is invisible to the sanitizer unless
// the gaps between them are marked. Outside sanitizer builds these are no-ops
// and the gaps are zero bytes wide.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ASAN 1
#endif
#endif

#if defined(ORVANE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace asan
{
#if defined(ORVANE_ASAN)
inline constexpr bool kEnabled = true;
inline void Poison(const void* address, size_t size) { ASAN_POISON_MEMORY_REGION(address, size); }
inline void Unpoison(const void* address, size_t size) { ASAN_UNPOISON_MEMORY_REGION(address, size); }
inline bool IsPoisoned(const void* address) { return __asan_address_is_poisoned(address) != 0; }
#else
inline constexpr bool kEnabled = false;
inline void Poison(const void*, size_t) {}
inline void Unpoison(const void*, size_t) {}
inline bool IsPoisoned(const void*) { return false; }
#endif
}  // namespace asan
