// CWebTokens: the login tokens of the web administration. A login gets 128
// random bits as 32 lower-case hexadecimal digits followed by the time in
// seconds; a later request logs in with a token whose first 32 characters
// are live here. Tokens expire after a day without use; the table keeps at
// most 1,024, dropping the least recently used. Logout drops one token, a
// password change all of them; a core restart keeps them (the table lives
// with the web server, not with the core).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class CWebTokens
{
public:
    static constexpr size_t kKeyChars = 32;
    static constexpr size_t kMaxTokens = 1024;
    static constexpr int64_t kIdleSeconds = 24 * 3600;
    using Clock = std::function<int64_t()>;  // seconds

    CWebTokens();
    explicit CWebTokens(Clock clock) : m_Clock(std::move(clock)) {}

    // A new live token; empty when the random source failed.
    std::string Issue();
    // True when the token's first 32 characters are live; refreshes them.
    bool Check(const std::string& token);
    void Drop(const std::string& token);
    void Clear();
    size_t Size();

private:
    struct Entry
    {
        std::string key;
        int64_t lastUse;
    };
    void Expire_(int64_t now);

    Clock m_Clock;
    std::mutex m_Mutex;
    std::list<Entry> m_Lru;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_Index;
};
