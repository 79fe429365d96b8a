/*
 * Provides stateless byte-string helpers: percent encoding and decoding, extension-to-content-type
 * lookup, and joining a request target to a document root. path_cat runs UrlDecode before it
 * strips parent steps, so encoded steps are removed along with literal ones.
 */
#include "OrvaneDiskAPI/web/UrlPath.h"

#include <strings.h>

#include <iterator>

// Expects a nibble from 0 to 15. For example, 11 gives 'B'.
unsigned char ToHex(unsigned char x)
{
    return x < 10 ? x + '0' : x - 10 + 'A';
}

// Any character that is neither a digit nor a letter yields 0.
unsigned char FromHex(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 0;
}

std::string UrlEncode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        // Letters, digits and '-', '.', '_', '~' pass through unchanged, and a space becomes '+'.
        // Every other byte becomes %XX with upper-case hex digits; for example, '/' (0x2F) gives
        // "%2F".
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (letter || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
        {
            out += '%';
            out += static_cast<char>(ToHex(c >> 4));
            out += static_cast<char>(ToHex(c & 15));
        }
    }
    return out;
}

std::string UrlDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const unsigned char c = text[i];
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < text.size())
        {
            // The first digit is the high nibble: "%41" gives 0x41. The loop's own ++i then steps
            // past the second digit after i += 2.
            out += static_cast<char>((16u * FromHex(text[i + 1]) + FromHex(text[i + 2])) & 0xFF);
            i += 2;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string_view mime_type(std::string_view path)
{
    struct Entry
    {
        const char* ext;
        const char* type;
    };
    static constexpr Entry kTypes[] = {
        {".htm", "text/html"},
        {".html", "text/html"},
        {".php", "text/html"},
        {".css", "text/css"},
        {".txt", "text/plain"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".swf", "application/x-shockwave-flash"},
        {".iso", "application/octet-stream"},
        {".flv", "video/x-flv"},
        {".png", "image/png"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".tiff", "image/tiff"},
        {".tif", "image/tiff"},
        {".svg", "image/svg+xml"},
        {".svgz", "image/svg+xml"},
    };
    // Only the text from the last '.' onward is compared, and the comparison ignores case, so
    // "A.HTML" gives text/html. A path with no dot or with an unlisted extension gets
    // application/text.
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
    for (const Entry& entry : kTypes)
        if (strcasecmp(ext.c_str(), entry.ext) == 0)
            return entry.type;
    return "application/text";
}

std::string path_cat(std::string_view base, std::string_view target)
{
    // The query is cut only after decoding, so an encoded '?' also ends the path.
    std::string text = UrlDecode(std::string(target));
    const size_t query = text.find('?');
    if (query != std::string::npos)
        text.resize(query);
    static const std::string kUp = "/../";
    // Each pass turns every "/../" into "/". Passes repeat because a replacement can create a new
    // step; for example, "/a/../../b" becomes "/a/../b" and then "/a/b".
    while (text.find(kUp) != std::string::npos)
    {
        std::string next;
        size_t from = 0;
        for (size_t at; (at = text.find(kUp, from)) != std::string::npos; from = at + kUp.size())
        {
            next.append(text, from, at - from);
            next += '/';
        }
        next.append(text, from, std::string::npos);
        text = std::move(next);
    }
    // A decoded parent step at the very end ("/%2e%2e") would climb out of
    // the base as well: it goes the same way.
    while (text.size() >= 3 && text.compare(text.size() - 3, 3, "/..") == 0)
        text.resize(text.size() - 2);
    // With no base, the cleaned target itself is the path.
    if (base.empty())
        return text;
    std::string out(base);
    // The base is non-empty here, so back() is valid. For example, "root/" with "/a" gives
    // "root/a".
    if (out.back() == '/')
        out.pop_back();
    return out + text;
}
