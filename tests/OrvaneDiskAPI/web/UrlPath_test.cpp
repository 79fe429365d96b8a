/*
 * Checks the URL helpers in turn: hex digit conversion, percent encoding and decoding, mime_type's
 * lookup by extension, and path_cat's joining of a document root with a request target. Each table
 * row gives an input and its exact expected output. The path rows also assert that no "/.."
 * survives, so a decoded target cannot climb above the root.
 */
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/web/UrlPath.h"

TEST(UrlPath, HexDigits)
{
    EXPECT_EQ(ToHex(0), '0');
    EXPECT_EQ(ToHex(9), '9');
    EXPECT_EQ(ToHex(10), 'A');
    EXPECT_EQ(ToHex(15), 'F');
    EXPECT_EQ(FromHex('7'), 7);
    EXPECT_EQ(FromHex('f'), 15);
    // FromHex does not reject letters past F: 'Z' maps to 35. A non-alphanumeric character such as
    // '%' maps to 0.
    EXPECT_EQ(FromHex('Z'), 35);
    EXPECT_EQ(FromHex('%'), 0);
}

TEST(UrlPath, PercentCodingBothWays)
{
    EXPECT_EQ(UrlEncode("a b/c~"), "a+b%2Fc~");
    EXPECT_EQ(UrlEncode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(UrlDecode("a+b%2fc%41"), "a b/cA");
    EXPECT_EQ(UrlDecode("plain-text"), "plain-text");
    // A '%' short of two characters stays as it is, never reads past the end.
    EXPECT_EQ(UrlDecode("x%4"), "x%4");
    EXPECT_EQ(UrlDecode("x%"), "x%");
    // Round trips cover the empty string, control and high bytes, reserved characters and UTF-8,
    // all of which must come back unchanged.
    for (const std::string text : {"", "a", "\x01\xff ~%+/?", "/srv/web/\xE4\xB8\xAD"})
        EXPECT_EQ(UrlDecode(UrlEncode(text)), text);
}

TEST(UrlPath, MimeTypes)
{
    const struct
    {
        const char* path;
        const char* type;
    } cases[] = {
        {"web/INDEX.HTML", "text/html"},       {"web/app.JS", "application/javascript"},
        {"web/app.jsx", "application/text"},   {"web/readme", "application/text"},
        {"web/release1.2/readme", "application/text"}, {"a.svgz", "image/svg+xml"},
        {"a.jpe", "image/jpeg"},               {"a.css", "text/css"},
    };
    // Extensions match without regard to case, as INDEX.HTML and app.JS show. An unknown or
    // missing extension gives application/text, and a dot in a folder name such as release1.2 is
    // not taken as an extension.
    for (const auto& c : cases)
        EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

TEST(UrlPath, TargetsStayInsideTheRoot)
{
    const struct
    {
        const char* base;
        const char* target;
        std::string path;
    } cases[] = {
        {"/srv/web/", "/a%20b/index.html?x=1", "/srv/web/a b/index.html"},
        {"/srv/web", "/x/%2e%2e/%2e%2e/y", "/srv/web/x/y"},
        {"", "/a%3fb", "/a"},
        {"/srv/web", "/%2e%2e", "/srv/web/"},
        {"/srv/web", "/%2e%2e/%2e%2e", "/srv/web/"},
        {"/srv/web", "/.%2e/etc/passwd", "/srv/web/etc/passwd"},
        {"/srv/web", "/%2E%2E%2Fetc", "/srv/web/etc"},
        {"/srv/web", "/a/.%2e", "/srv/web/a/"},
        {"/srv/web", "/x%00.png", std::string("/srv/web/x\0.png", 15)},
    };
    for (const auto& c : cases)
    {
        // path_cat decodes the target and cuts it at '?', a decoded %3f included, so "/a%3fb"
        // gives "/a". It drops ".." segments rather than resolving them, so x/../../y becomes x/y,
        // and it adds a '/' after a root that lacks one. %00 stays in the path as a NUL byte.
        const std::string path = path_cat(c.base, c.target);
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(path.find("/.."), std::string::npos) << c.target;
    }
}
