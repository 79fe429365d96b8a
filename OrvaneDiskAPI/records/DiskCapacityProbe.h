// How the settings store learns the capacity of an image file without
// knowing the image formats: the server core installs a probe that opens the
// file with the reader of its format (see COptionISCSI::SetCapacityProbe).
#pragma once

#include <functional>
#include <string>

// (wide image path, out capacity in bytes, out format code or null) -> non-zero
// when the file is an existing image of a known format whose capacity could be
// read; 0 otherwise. Must not throw.
using DiskCapacityProbe = std::function<int(const std::wstring& path, unsigned long long& capacity, int* code)>;
