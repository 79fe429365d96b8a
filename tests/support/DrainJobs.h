// Waits until every job posted to a core's job pool so far (and the jobs
// those post) has run: both threads of each service meet at a latch, so
// neither is still inside an earlier job. A marker job alone is not enough:
// the other thread may still be running.
#pragma once

#include <future>
#include <latch>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"

inline void DrainJobPool(CiSCSIServer& server)
{
    constexpr int kPoolThreads = 2;  // what StartIOThread gives one service
    auto& pool = *server.GetJobPool();
    for (int round = 0; round < 4; ++round)
        for (size_t i = 0; i < pool.ServiceCount(); ++i)
        {
            auto meet = std::make_shared<std::latch>(kPoolThreads);
            std::vector<std::future<void>> done;
            for (int t = 0; t < kPoolThreads; ++t)
            {
                auto promise = std::make_shared<std::promise<void>>();
                done.push_back(promise->get_future());
                boost::asio::post(pool.GetIOService(i), [meet, promise] {
                    meet->arrive_and_wait();
                    promise->set_value();
                });
            }
            for (auto& d : done)
                d.wait();
        }
}
