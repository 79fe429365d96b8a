// Polls a condition every 10 ms until it holds or the limit has passed;
// whether it came to hold. For state other threads reach in their own time.
#pragma once

#include <chrono>
#include <thread>

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
