// The service's worker pool ended from one of its own workers, as when the
// last owner lets go in a handler.
#include "OrvaneInstall/service/IoServiceWrap.h"

#include <unistd.h>

#include <chrono>
#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace
{
TEST(IoServiceWrap, PoolDestroyedInItsOwnWorkerLeavesNoJoinableEntry)
{
    auto* pool = new ioservice_wrap();
    ASSERT_TRUE(pool->Start(3));
    std::promise<void> destroyed;
    boost::asio::post(pool->context(), [pool, &destroyed] {
        delete pool;  // a joinable entry of this thread would call std::terminate here
        destroyed.set_value();
        // Never back into the freed context; the process ends with this thread.
        for (;;)
            ::pause();
    });
    EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}
}  // namespace
