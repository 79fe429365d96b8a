// Compressing and inflating XML text in a message (1 MiB and the largest
// message, 10 MiB less one byte) against plain zlib on the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include <zlib.h>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminMsg.h"

namespace
{
// Builds text of exactly `size` bytes, which must be more than 16: items are added until they come
// within 16 bytes of size, the text is cut or space-padded to size - 8 (which may cut into the
// last item), and then the 8-byte closing tag is appended; for size 1048576 that is 1048568 + 8.
std::string Xml(size_t size)
{
    std::string xml = "<Items>";
    for (int i = 0; xml.size() < size - 16; ++i)
        xml += "<Item ID=\"" + std::to_string(i) + "\" Name=\"PC-" + std::to_string(i * 7 % 1000) + "\"/>";
    xml.resize(size - 8, ' ');
    return xml + "</Items>";
}

// Both statics are built on the first call: one 64 MiB sector pool and a single connect pool over
// it, which every benchmark shares.
std::shared_ptr<CSectorConnectPool> Pool()
{
    static auto shared = [] {
        auto p = std::make_shared<CSector4KPool>();
        p->Load(64ull << 20);
        return p;
    }();
    static auto pool = std::make_shared<CSectorConnectPool>(shared);
    return pool;
}

void BM_MessageCompress(benchmark::State& state)
{
    const std::string xml = Xml(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        CAdminMsg msg;
        // A fresh message is built each iteration, so the timed work is setting its data from the
        // whole text; reading the length afterwards keeps the work from being discarded.
        msg.SetData(Pool(), xml.data(), static_cast<uint32_t>(xml.size()), true);
        benchmark::DoNotOptimize(msg.GetDataLength());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_ZlibCompress(benchmark::State& state)
{
    const std::string xml = Xml(static_cast<size_t>(state.range(0)));
    // Sized to compressBound so compress always has room; size is reset each pass because compress
    // overwrites it with the packed length.
    std::string out(compressBound(xml.size()), '\0');
    for (auto _ : state)
    {
        uLongf size = out.size();
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(xml.data()), xml.size());
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_MessageInflate(benchmark::State& state)
{
    const std::string xml = Xml(static_cast<size_t>(state.range(0)));
    CAdminMsg msg;
    // The message is filled once outside the loop, so each iteration times only the inflate behind
    // GetActualText_Utf8.
    msg.SetData(Pool(), xml.data(), static_cast<uint32_t>(xml.size()), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(msg.GetActualText_Utf8());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_ZlibInflate(benchmark::State& state)
{
    const std::string xml = Xml(static_cast<size_t>(state.range(0)));
    // Packed once before timing; uncompress is given the exact packed length that compress wrote
    // back.
    std::string packed(compressBound(xml.size()), '\0');
    uLongf packedSize = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(xml.data()),
             xml.size());
    for (auto _ : state)
    {
        // The output buffer is allocated inside the loop, so each iteration also pays for one
        // allocation the size of the text.
        std::string out(xml.size(), '\0');
        uLongf size = out.size();
        uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                   packedSize);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
}  // namespace

// Sizes are reported in milliseconds; state.range(0) carries each Arg into Xml.
BENCHMARK(BM_MessageCompress)->Arg(1 << 20)->Arg(0x9FFFFF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress)->Arg(1 << 20)->Arg(0x9FFFFF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageInflate)->Arg(1 << 20)->Arg(0x9FFFFF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Arg(1 << 20)->Arg(0x9FFFFF)->Unit(benchmark::kMillisecond);
