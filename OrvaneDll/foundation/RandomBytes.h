// Bytes from the system random source, for identifiers that must not
// repeat (the unique ids of new images). Unlike a seeded generator this can
// fail, and says so.
#pragma once

#include <cstddef>

// Fills `count` bytes; retries while the call is interrupted. False (and
// errno set) when the source cannot deliver.
bool GetRandomBytes(void* buffer, size_t count);
