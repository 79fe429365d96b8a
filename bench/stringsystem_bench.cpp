// Throughput of the UTF-8 <-> wide conversions (bytes of UTF-8 per second)
// and the cost of one formatting call.
#include "OrvaneDll/foundation/stringsystem.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// Mixed text: mostly ASCII (names, paths) with some two-, three- and
// four-byte characters, as settings and messages carry.
std::wstring MixedText(size_t characters)
{
    // Fixed seed 7, so each run and both conversion directions use the same text.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 99);
    std::wstring text;
    text.reserve(characters);
    for (size_t i = 0; i < characters; ++i) {
        // p is 0..99: below 80 a letter 'a' + p % 26; 80..89 gives 0xE0..0xE9 (two UTF-8 bytes);
        // 90..96 gives 0x4E5A..0x4E60 (three bytes); 97..99 gives 0x1F601..0x1F603 (four bytes).
        const int p = pick(rng);
        if (p < 80)
            text.push_back(static_cast<wchar_t>('a' + p % 26));
        else if (p < 90)
            text.push_back(static_cast<wchar_t>(0xE0 + p % 16));
        else if (p < 97)
            text.push_back(static_cast<wchar_t>(0x4E00 + p));
        else
            text.push_back(static_cast<wchar_t>(0x1F600 + p % 16));
    }
    return text;
}

std::wstring AsciiText(size_t characters)
{
    std::wstring text(characters, L'x');
    // Every seventh character from 0 becomes '/', e.g. 64 characters get 10 slashes, at 0, 7, ...,
    // 63.
    for (size_t i = 0; i < characters; i += 7)
        text[i] = L'/';
    return text;
}

void BM_WideToUtf8_Mixed(benchmark::State& state)
{
    const std::wstring text = MixedText(static_cast<size_t>(state.range(0)));
    // Measured once outside the loop as the UTF-8 output size, so both directions report
    // throughput in UTF-8 bytes.
    const size_t bytes = ws2utf8(text).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(ws2utf8(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Utf8ToWide_Mixed(benchmark::State& state)
{
    const std::string text = ws2utf8(MixedText(static_cast<size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(utf82ws(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WideToUtf8_Ascii(benchmark::State& state)
{
    const std::wstring text = AsciiText(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ws2utf8(text));
    // ASCII text converts one byte per character, so the wide length is the UTF-8 byte count.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8ToWide_Ascii(benchmark::State& state)
{
    const std::string text = ws2utf8(AsciiText(static_cast<size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(utf82ws(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_StringFormat_Endpoint(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(string_format("%s:%d", "192.168.10.2", 3260));
    state.SetItemsProcessed(state.iterations());
}

void BM_StringFormat_Long(benchmark::State& state)
{
    // Past the first 512-byte buffer: one more attempt.
    const std::string name(700, 'n');
    for (auto _ : state)
        benchmark::DoNotOptimize(string_format("name=%s id=%u", name.c_str(), 42u));
    state.SetItemsProcessed(state.iterations());
}

void BM_WstringFormat_Id(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(wstring_format(L"%u", 4294967295u));
    state.SetItemsProcessed(state.iterations());
}

void BM_WstringFormat_Names(benchmark::State& state)
{
    const std::wstring disk = L"Windows 11 base";
    for (auto _ : state)
        benchmark::DoNotOptimize(wstring_format(L"disk %S (%u) on %S", disk.c_str(), 17u, L"/data/disks"));
    state.SetItemsProcessed(state.iterations());
}

void BM_WstringFormatBytes(benchmark::State& state)
{
    uint64_t bytes = 100000000;
    // The value grows by one each iteration, starting at 100000000, so no two calls format the
    // same number.
    for (auto _ : state)
        benchmark::DoNotOptimize(wstring_formatbytes(bytes++));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// 64 characters shows per-call overhead; 64 << 10 = 65536 characters shows sustained throughput.
BENCHMARK(BM_WideToUtf8_Mixed)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Utf8ToWide_Mixed)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_WideToUtf8_Ascii)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Utf8ToWide_Ascii)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_StringFormat_Endpoint);
BENCHMARK(BM_StringFormat_Long);
BENCHMARK(BM_WstringFormat_Id);
BENCHMARK(BM_WstringFormat_Names);
BENCHMARK(BM_WstringFormatBytes);
