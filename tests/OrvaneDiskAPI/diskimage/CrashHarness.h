// The kill-the-writer harness of the image crash tests: a forked child
// writes patterned blocks and reports each write before and after it; the
// parent kills it with SIGKILL after a counted number of returned writes
// plus a random moment, so that a slow, loaded machine gets as many writes
// done per run as a fast one, and afterwards knows which blocks it may
// rely on.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Sector4K.h"

namespace imagetest
{
constexpr uint32_t kBlock = 65536;

// 64 KiB of bytes that differ per block number and generation.
inline void Pattern(uint32_t block, uint32_t generation, uint8_t* out)
{
    uint64_t x = (uint64_t(block) << 32 | generation) * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 0; i < kBlock; i += 8)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, 8);
    }
}

// A block with its own buffer, filled with the pattern, all sectors valid
// unless a map is given.
inline std::shared_ptr<CSector4K> MakeBlock(uint32_t number, uint32_t generation, const uint8_t* map = nullptr)
{
    auto block = std::make_shared<CSector4K>();
    block->m_BlockNum = number;
    Pattern(number, generation, block->GetDataPtrForWrite());
    if (map)
        std::memcpy(block->m_SectorMap, map, 16);
    else
        std::memset(block->m_SectorMap, 0xFF, 16);
    return block;
}

// Record a child writer sends after each step: block number and generation,
// with the top bit of the generation set for "about to write".
struct crash_record_
{
    uint32_t m_nBlock;
    uint32_t m_nGeneration;
};
constexpr uint32_t kStarting = 0x80000000u;

// The child's write of block `b` at step `step` (counted from 0); false
// ends the child.
using CrashWriter = std::function<bool(uint32_t step, uint32_t b)>;

// One run: in a forked child `start` opens the image and gives the writer
// (empty when the open failed), which then writes random blocks of
// `blocks` with generation `generation` until the child is killed.
// `model` (block -> generation) is brought up to what the parent may rely
// on: writes that returned; a block whose write was cut short is dropped
// from it and, when `cutShort` is given, listed there until a later write
// of it returns.
inline void KillWriterRun(const std::function<CrashWriter()>& start, uint32_t blocks, uint32_t generation,
                          std::mt19937& random, std::map<uint32_t, uint32_t>& model,
                          std::set<uint32_t>* cutShort = nullptr)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint32_t target = random() % 12;
    const int delayUs = int(random() % 2000);
    const uint32_t seed = random();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(fds[0]);
        CrashWriter write = start();
        if (!write)
            ::_exit(2);
        std::mt19937 pick(seed);
        for (uint32_t i = 0;; ++i)
        {
            const uint32_t b = pick() % blocks;
            crash_record_ r{b, generation | kStarting};
            if (::write(fds[1], &r, sizeof(r)) != sizeof(r))
                ::_exit(3);
            if (!write(i, b))
                ::_exit(4);
            r.m_nGeneration = generation;
            if (::write(fds[1], &r, sizeof(r)) != sizeof(r))
                ::_exit(3);
        }
    }
    ::close(fds[1]);
    crash_record_ r;
    auto take = [&model, cutShort](const crash_record_& record) {
        const bool done = (record.m_nGeneration & kStarting) == 0;
        if (done)
            model[record.m_nBlock] = record.m_nGeneration;
        else
            model.erase(record.m_nBlock);  // unknown until its write returns
        if (cutShort && done)
            cutShort->erase(record.m_nBlock);
        else if (cutShort)
            cutShort->insert(record.m_nBlock);
        return done;
    };
    for (uint32_t done = 0; done < target && ::read(fds[0], &r, sizeof(r)) == sizeof(r);)
        done += take(r);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
    while (::read(fds[0], &r, sizeof(r)) == sizeof(r))
        take(r);
    ::close(fds[0]);
}
}  // namespace imagetest
