#include <gtest/gtest.h>

#include <set>

#include "OrvaneDiskAPI/web/WebOrigins.h"
#include "OrvaneDiskAPI/web/WebTokens.h"

TEST(WebTokens, IssuedTokensAreRandomHexThenTime)
{
    int64_t now = 1700000000;
    CWebTokens tokens([&] { return now; });
    std::set<std::string> keys;
    for (int i = 0; i < 1000; ++i)
    {
        const std::string token = tokens.Issue();
        ASSERT_EQ(token.size(), 32u + 10u);
        ASSERT_EQ(token.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(token.substr(32), "1700000000");
        keys.insert(token.substr(0, 32));
    }
    EXPECT_EQ(keys.size(), 1000u);
}

TEST(WebTokens, LiveDroppedExpiredAndEvicted)
{
    int64_t now = 1000;
    CWebTokens tokens([&] { return now; });
    const std::string a = tokens.Issue(), b = tokens.Issue();
    EXPECT_TRUE(tokens.Check(a));
    EXPECT_TRUE(tokens.Check(a.substr(0, 32) + "whatever follows"));
    EXPECT_FALSE(tokens.Check(a.substr(0, 31)));
    EXPECT_FALSE(tokens.Check(std::string(32, '0')));
    // b was not used for a day less a second: still live; a day: gone.
    now += CWebTokens::kIdleSeconds - 1;
    EXPECT_TRUE(tokens.Check(b));
    now += 1;
    EXPECT_FALSE(tokens.Check(a));
    EXPECT_TRUE(tokens.Check(b));
    tokens.Drop(b);
    EXPECT_FALSE(tokens.Check(b));

    // The table is bounded: the least recently used goes first.
    const std::string keep = tokens.Issue(), lost = tokens.Issue();
    for (size_t i = 0; i < CWebTokens::kMaxTokens - 2; ++i)
        tokens.Issue();
    EXPECT_TRUE(tokens.Check(keep));  // now the most recent
    tokens.Issue();
    EXPECT_EQ(tokens.Size(), CWebTokens::kMaxTokens);
    EXPECT_FALSE(tokens.Check(lost));
    EXPECT_TRUE(tokens.Check(keep));
    tokens.Clear();
    EXPECT_FALSE(tokens.Check(keep));
}

TEST(WebOrigins, OnlyOwnLoopbackAndPeerPages)
{
    WebOriginRule rule;
    rule.hosts = {"10.1.2.3"};
    for (const std::string& peer : PeerHosts("10.9.9.9:9000;10.8.8.8, bad;host"))
        rule.hosts.insert(peer);
    const struct
    {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://10.1.2.3:9000", true},
        {"https://10.1.2.3:9443", true},
        {"http://127.0.0.1:9000", true},
        {"http://localhost:9000", true},
        {"https://10.9.9.9:9443", true},
        {"http://10.8.8.8:9000", true},
        {"http://10.1.2.3:9443", false},  // scheme and port must match
        {"https://10.1.2.3:9000", false},
        {"http://10.1.2.3", false},
        {"http://10.1.2.4:9000", false},
        {"http://evil.example:9000", false},
        {"http://10.1.2.3.evil.example:9000", false},
        {"null", false},
        {"", false},
        {"http://10.1.2.3:09000x", false},
        {"ftp://10.1.2.3:9000", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAllowedOrigin(c.origin, rule), c.allowed) << c.origin;
    EXPECT_EQ(PeerHosts("bad;host").size(), 0u);
}
