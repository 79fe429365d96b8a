// Feeds arbitrary bytes to the zip unpacker as an archive: written to a
// file in memory-backed /dev/shm, unpacked into a fresh folder there without
// and with a password, and the folder removed again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

#include "OrvaneDll/foundation/ZipSystem.h"

namespace fs = boost::filesystem;

namespace
{
const fs::path& WorkFolder()
{
    static const fs::path folder = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path path = base / ("zip_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(path);
        std::atexit([] {
            boost::system::error_code ec;
            fs::remove_all(WorkFolder(), ec);
        });
        return path;
    }();
    return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path archive = WorkFolder() / "in.zip";
    const fs::path out = WorkFolder() / "out";
    if (FILE* file = std::fopen(archive.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    else
    {
        return 0;
    }
    boost::system::error_code ec;
    for (const char* password : {static_cast<const char*>(nullptr), "s3cret"})
    {
        (void)UnzipFolder(archive, out, password);
        // Nothing may land outside the target folder.
        for (fs::directory_iterator it(WorkFolder(), ec), end; !ec && it != end; it.increment(ec))
        {
            const std::string name = it->path().filename().string();
            if (name != "in.zip" && name != "out")
                __builtin_trap();
        }
        fs::remove_all(out, ec);
    }
    return 0;
}
