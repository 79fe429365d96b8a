// Opens arbitrary VHDX files (identifier, both headers, both region tables,
// metadata, BAT) rebuilt from sparse records, then reads blocks spread over
// the disk and a byte range, as a client would after the open.
#include <cstddef>
#include <cstdint>

#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "fuzz/SparseImageInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzinput::OpenAndReadImage<CVHDXFile>(data, size, "vhdx");
}
