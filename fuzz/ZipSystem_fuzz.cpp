// Feeds arbitrary bytes to the zip unpacker as an archive: written to a
// file in memory-backed /dev/shm, unpacked into a fresh folder there without
// and with a password, and the folder removed again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/filesystem.hpp>

#include "OrvaneDll/foundation/ZipSystem.h"

namespace fs = boost::filesystem;

namespace
{
// Made for each input and removed with everything in it afterwards, so
// that a run leaves nothing behind however it ends between inputs.
fs::path WorkFolder()
{
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("zip_fuzz_" + std::to_string(::getpid()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path work = WorkFolder();
    boost::system::error_code ec;
    fs::create_directories(work, ec);
    const fs::path archive = work / "in.zip";
    const fs::path out = work / "out";
    if (FILE* file = std::fopen(archive.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    else
    {
        fs::remove_all(work, ec);
        return 0;
    }
    for (const char* password : {static_cast<const char*>(nullptr), "s3cret"})
    {
        (void)UnzipFolder(archive, out, password);
        // Nothing may land outside the target folder.
        for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
        {
            const std::string name = it->path().filename().string();
            if (name != "in.zip" && name != "out")
                __builtin_trap();
        }
        fs::remove_all(out, ec);
    }
    fs::remove_all(work, ec);
    return 0;
}
