// Opens arbitrary VMDK files (sparse extent header, grain directory and
// grain tables) rebuilt from sparse records, then reads blocks spread over
// the disk and a byte range, as a client would after the open.
#include <cstddef>
#include <cstdint>

#include "OrvaneDiskAPI/diskimage/VMDKFile.h"
#include "fuzz/SparseImageInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzinput::OpenAndReadImage<CVMDKFile>(data, size, "vmdk");
}
