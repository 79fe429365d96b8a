// Periodic timers over an asynchronous deadline timer: each expiry calls a
// callback, and the timer re-arms for one more interval while the callback
// returns true. The next expiry is measured from the re-arming, so a slow
// callback delays the following ticks instead of making them catch up.
//
// CDeadlineTimer is for owners that outlive their timer. CDeadlineTimerSafe
// is for owners held by shared pointer that may go away while a wait is
// pending: it holds the owner by weak reference, runs the callback under the
// owner's mutex and only while the owner exists, and its pending wait keeps
// the timer object itself alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/null_mutex.hpp>
#include <boost/thread/mutex.hpp>

using null_mutex = boost::interprocess::null_mutex;

template <class Mutex = null_mutex, class Timer = boost::asio::deadline_timer,
          class Duration = boost::posix_time::time_duration>
class CDeadlineTimer
{
public:
    // Takes no lock around the callback (for a null mutex, or owners that
    // keep their state to one thread).
    explicit CDeadlineTimer(boost::asio::io_context& service)
        : m_Timer(service), m_pState(std::make_shared<State_>())
    {
    }
    // Locks the owner's mutex around each callback and its re-arming.
    CDeadlineTimer(boost::asio::io_context& service, Mutex& mutex)
        : m_Timer(service), m_pMutex(&mutex), m_pState(std::make_shared<State_>())
    {
    }
    ~CDeadlineTimer()
    {
        m_pState->m_bAlive.store(false);
        m_Callback = nullptr;
        m_Timer.cancel();
    }
    CDeadlineTimer(const CDeadlineTimer&) = delete;
    CDeadlineTimer& operator=(const CDeadlineTimer&) = delete;

    // Arms for now + interval; a pending wait is cancelled first, and a wait
    // that already completed but whose handler has not run yet is made stale.
    // Always true.
    bool Restart_timer()
    {
        const uint64_t generation = ++m_pState->m_nGeneration;
        m_bArmed.store(true);
        m_Timer.expires_from_now(m_Interval);  // cancels a pending wait
        // The handler does not own the timer; the shared state tells it
        // whether the timer still exists and whether this arming is current.
        m_Timer.async_wait([this, state = m_pState, mutex = m_pMutex,
                            generation](const boost::system::error_code& error) {
            // A destroyed timer may have taken its owner, and the owner's
            // mutex, with it: nothing of either is touched unless this arming
            // is still the current one.
            if (!IsCurrent(*state, generation))
                return;
            if (error)
            {
                m_bArmed.store(false);  // the owner cancelled m_Timer itself
                return;
            }
            if (mutex)
            {
                std::unique_lock<Mutex> lock(*mutex);
                // The owner may have destroyed, re-armed or cancelled the
                // timer while it held that lock.
                if (IsCurrent(*state, generation))
                    Tick();
            }
            else
            {
                Tick();
            }
        });
        return true;
    }

    // Stops the timer: the pending wait is cancelled and a completed one
    // that has not run yet calls nothing. Take the owner's lock around it
    // when the timer runs on other threads.
    void Cancel()
    {
        ++m_pState->m_nGeneration;
        m_bArmed.store(false);
        m_Timer.cancel();
    }

    // Expiry with the owner's lock held (if any); the lock-free handler
    // entry point of earlier versions.
    void handle_udp_timeout(const boost::system::error_code& error)
    {
        if (error)
            return;
        if (m_pMutex)
        {
            std::unique_lock<Mutex> lock(*m_pMutex);
            Tick();
        }
        else
        {
            Tick();
        }
    }

    std::function<bool()> m_Callback;  // empty: expiry does nothing and the timer stops
    Duration m_Interval;
    Timer m_Timer;  // owners may cancel its pending wait directly
    // Set by arming; cleared by Cancel, by an error of the current wait (an
    // owner cancelling m_Timer) and by a callback that is empty or returns false.
    std::atomic<bool> m_bArmed{false};

private:
    struct State_
    {
        std::atomic<bool> m_bAlive{true};
        std::atomic<uint64_t> m_nGeneration{0};
    };

    static bool IsCurrent(const State_& state, uint64_t generation)
    {
        return state.m_bAlive.load() && state.m_nGeneration.load() == generation;
    }

    void Tick()
    {
        if (m_Callback && m_Callback())
            Restart_timer();
        else
            m_bArmed.store(false);
    }

    Mutex* m_pMutex = nullptr;
    std::shared_ptr<State_> m_pState;
};

template <class Owner, class Mutex = boost::mutex, class Timer = boost::asio::deadline_timer,
          class Duration = boost::posix_time::time_duration>
class CDeadlineTimerSafe
    : public std::enable_shared_from_this<CDeadlineTimerSafe<Owner, Mutex, Timer, Duration>>
{
public:
    // Make it with std::make_shared: every wait holds a shared reference.
    CDeadlineTimerSafe(boost::asio::io_context& service, Mutex& mutex) : m_Timer(service), m_Mutex(mutex) {}
    ~CDeadlineTimerSafe()
    {
        m_Callback = nullptr;
        m_Timer.cancel();
    }
    CDeadlineTimerSafe(const CDeadlineTimerSafe&) = delete;
    CDeadlineTimerSafe& operator=(const CDeadlineTimerSafe&) = delete;

    // Replaces interval, callback and owner and arms anew. Call it with the
    // owner's mutex held when the timer may be running. Always true.
    template <class F>
    bool Start(Duration interval, F&& callback, std::weak_ptr<Owner> owner)
    {
        ++m_nGeneration;
        m_Timer.cancel();
        m_Interval = interval;
        m_Callback = std::forward<F>(callback);
        {
            std::lock_guard<std::mutex> lock(m_OwnerLock);
            m_pOwner = std::move(owner);
        }
        return Restart_timer();
    }

    // Arms for now + interval; a pending wait is cancelled first. Throws
    // std::bad_weak_ptr when the timer is not held by a shared pointer.
    bool Restart_timer()
    {
        auto self = this->shared_from_this();
        const uint64_t generation = ++m_nGeneration;
        m_Timer.expires_from_now(m_Interval);
        m_Timer.async_wait([self = std::move(self), generation](const boost::system::error_code& error) {
            self->Expired(generation, error);
        });
        return true;
    }

    // Stops the timer, also a wait that completed but has not run yet.
    // Call it with the owner's mutex held when the timer may be running.
    void Cancel()
    {
        ++m_nGeneration;
        m_Timer.cancel();
    }

    // Expiry of the current arming (the earlier entry point; it does not
    // know which arming it belongs to).
    void handle_udp_timeout(const boost::system::error_code& error) { Expired(m_nGeneration.load(), error); }

    std::function<bool()> m_Callback;
    Duration m_Interval;
    Timer m_Timer;  // owners may cancel its pending wait directly
    Mutex& m_Mutex;

private:
    void Expired(uint64_t generation, const boost::system::error_code& error)
    {
        if (error || m_nGeneration.load() != generation)
            return;
        std::shared_ptr<Owner> owner;
        {
            std::lock_guard<std::mutex> lock(m_OwnerLock);
            owner = m_pOwner.lock();
        }
        // The mutex belongs to the owner: without an owner it may be gone.
        if (!owner)
            return;
        std::unique_lock<Mutex> lock(m_Mutex);  // exclusive, also for a reader/writer mutex
        // Start, Restart_timer or Cancel under this lock since the wait
        // completed make this expiry stale.
        if (m_nGeneration.load() != generation)
            return;
        if (m_Callback && m_Callback())
            Restart_timer();
    }

    std::atomic<uint64_t> m_nGeneration{0};
    // Start may replace the owner while an expiry on another thread reads
    // it, before that expiry can take the owner's mutex.
    std::mutex m_OwnerLock;
    std::weak_ptr<Owner> m_pOwner;
};
