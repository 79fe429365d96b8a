/*
 * Keeps login tokens in a list ordered by last use together with a hash index from the
 * 32-character key to its list node, both under one mutex. Issue and Check first expire idle
 * entries from the back of the list; Check moves a hit to the front, so both expiry and eviction
 * always take the least recently used. Only the key prefix is stored and looked up; the time
 * appended by Issue is never checked.
 */
#include "OrvaneDiskAPI/web/WebTokens.h"

#include <ctime>

#include "OrvaneDll/foundation/RandomBytes.h"

CWebTokens::CWebTokens() : m_Clock([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

std::string CWebTokens::Issue()
{
    // 16 random bytes become 32 hex digits, high nibble first.
    unsigned char bytes[kKeyChars / 2];
    if (!GetRandomBytes(bytes, sizeof(bytes)))
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes)
    {
        key += kDigits[b >> 4];
        key += kDigits[b & 15];
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    const int64_t now = m_Clock();
    Expire_(now);
    // Evicting before the insert keeps the table at no more than 1,024 entries.
    while (m_Lru.size() >= kMaxTokens)
    {
        m_Index.erase(m_Lru.back().key);
        m_Lru.pop_back();
    }
    m_Lru.push_front(Entry{key, now});
    m_Index[key] = m_Lru.begin();
    // Example: with the clock at 12345, the result is the 32 digits followed by "12345".
    return key + std::to_string(now);
}

bool CWebTokens::Check(const std::string& token)
{
    if (token.size() < kKeyChars)
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    const int64_t now = m_Clock();
    Expire_(now);
    auto it = m_Index.find(token.substr(0, kKeyChars));
    if (it == m_Index.end())
        return false;
    it->second->lastUse = now;
    // splice moves the node without invalidating the iterator stored in m_Index.
    m_Lru.splice(m_Lru.begin(), m_Lru, it->second);
    return true;
}

void CWebTokens::Drop(const std::string& token)
{
    if (token.size() < kKeyChars)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Index.find(token.substr(0, kKeyChars));
    if (it == m_Index.end())
        return;
    m_Lru.erase(it->second);
    m_Index.erase(it);
}

void CWebTokens::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lru.clear();
    m_Index.clear();
}

size_t CWebTokens::Size()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lru.size();
}

void CWebTokens::Expire_(int64_t now)
{
    // The list is in order of last use: the stale ones are at its end.
    while (!m_Lru.empty() && now - m_Lru.back().lastUse >= kIdleSeconds)
    {
        m_Index.erase(m_Lru.back().key);
        m_Lru.pop_back();
    }
}
