// Both threads of a core's pool B held while it lives: what is posted
// meanwhile waits.
#pragma once

#include <future>
#include <latch>
#include <memory>

#include "OrvaneDiskAPI/core/iSCSIServer.h"

class CHeldJobPool
{
public:
    explicit CHeldJobPool(CiSCSIServer& server)
    {
        constexpr int kThreads = 2;
        auto started = std::make_shared<std::latch>(kThreads);
        std::shared_future<void> go = m_Release.get_future().share();
        for (int i = 0; i < kThreads; ++i)
            server.PostJob([go, started] {
                started->count_down();
                go.wait();
            });
        started->wait();
    }
    ~CHeldJobPool() { m_Release.set_value(); }
    CHeldJobPool(const CHeldJobPool&) = delete;
    CHeldJobPool& operator=(const CHeldJobPool&) = delete;

private:
    std::promise<void> m_Release;
};
