// CWebConnect::handle_request: the router of one complete request. The
// first step that makes a reply ends the request: event stream, JSON
// commands, CORS preflight, then static files with ranges and folder
// listings. Exactly one reply goes to the queue.
#include <boost/beast/version.hpp>

#include "OrvaneDiskAPI/web/UrlPath.h"
#include "OrvaneDiskAPI/web/WebConnect.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringlist.h"
#include <strings.h>
#include <algorithm>
#include "OrvaneDll/foundation/stringformat.h"

namespace beast = boost::beast;
namespace http = beast::http;

namespace
{
constexpr const char* kServerName = "Boost.Beast/330";
constexpr std::string_view kSsePrefix = "/basic-api/serversse/connect/";  // 29 characters
static_assert(kSsePrefix.size() == 29);

// Empty when the field is absent. The overload below serves fields without a beast enum, such as
// "token" and "Server-ID".
std::string Field(const CWebConnect::Request& req, http::field name)
{
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}
std::string Field(const CWebConnect::Request& req, const char* name)
{
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}

// "scheme://authority" -> authority; what a same-origin request's Host holds.
std::string OriginAuthority(const std::string& origin)
{
    const size_t at = origin.find("://");
    return at == std::string::npos ? origin : origin.substr(at + 3);
}
}  // namespace

void CWebConnect::handle_request(std::string_view docRoot, Request&& req, queue& send)
{
    CWebSocketServer& layer = *m_pServer.Layer();
    const std::string origin = Field(req, http::field::origin);
    const bool crossOrigin = !origin.empty() && OriginAuthority(origin) != Field(req, http::field::host);

    // Only allowed cross-origin requests get fields. The origin is echoed with credentials, and
    // the requested method and headers are echoed, or "*" when not asked. Vary: Origin is set
    // because the reply differs per origin. Max-age goes on OPTIONS replies only.
    auto add_cors_headers = [&](auto& res) {
        if (!crossOrigin || !IsAllowedOrigin(origin, layer.OriginRule()))
            return;
        res.set(http::field::access_control_allow_origin, origin);
        res.set(http::field::access_control_allow_credentials, "true");
        if (req.method() == http::verb::options)
            res.set(http::field::access_control_max_age, "168000");
        const std::string methods = Field(req, http::field::access_control_request_method);
        res.set(http::field::access_control_allow_methods, methods.empty() ? "*" : methods);
        const std::string headers = Field(req, http::field::access_control_request_headers);
        res.set(http::field::access_control_allow_headers, headers.empty() ? "*" : headers);
        res.set(http::field::vary, "Origin");
    };
    // Text replies carry no CORS fields, so a cross-origin page cannot read these errors.
    // Keep-alive follows the request.
    auto text_reply = [&](http::status status, std::string body) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, "text/html");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        send(std::move(res));
    };
    auto bad_request = [&](const char* why) { text_reply(http::status::bad_request, why); };
    auto not_found = [&](std::string_view target) {
        text_reply(http::status::not_found, "The resource '" + std::string(target) + "' was not found.");
    };
    // A pending Set-Cookie goes out once: std::exchange empties m_sSetCookie on this reply. JSON
    // replies always ask for keep-alive.
    auto json_reply = [&](std::string body) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, "application/json");
        add_cors_headers(res);
        if (!m_sSetCookie.empty())
            res.set(http::field::set_cookie, std::exchange(m_sSetCookie, std::string()));
        res.keep_alive(true);
        res.body() = std::move(body);
        res.prepare_payload();
        send(std::move(res));
    };
    auto range_not_satisfiable = [&](uint64_t size) {
        http::response<http::empty_body> res{http::status::range_not_satisfiable, req.version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_range, string_format("%s */%llu", "bytes", (unsigned long long)size));
        res.keep_alive(req.keep_alive());
        send(std::move(res));
    };

    // 1. Token.
    if (auto it = req.find("token"); it != req.end())
        m_sToken = std::string(it->value());

    // The raw target, with any query string still in it.
    const std::string target(req.target());
    const bool getOrPost = req.method() == http::verb::get || req.method() == http::verb::post;

    // 2. Event stream: only with a live token.
    if (req.method() == http::verb::get && Field(req, http::field::accept) == "text/event-stream" &&
        target.size() >= kSsePrefix.size() && target.compare(0, kSsePrefix.size(), kSsePrefix) == 0)
    {
        // Everything after the prefix, query included: "/basic-api/serversse/connect/abc" gives
        // "abc".
        const std::string token = target.substr(kSsePrefix.size());
        bool live;
        {
            // The token store belongs to the layer and is shared with its other work, so the check
            // runs under its mutex.
            std::lock_guard<std::mutex> lock(layer.m_WebMutex);
            live = layer.m_Tokens.Check(token);
        }
        // A dead token falls through. As a GET under "/basic-api/", step 3 then runs it as the
        // command "serversse_connect_abc".
        if (live)
        {
            m_sToken = token;
            const std::string serverId = Field(req, "Server-ID");
            // A missing Server-ID parses as 0, and the value is cut to 32 bits.
            m_nServerID = static_cast<uint32_t>(strtoull(serverId.c_str(), nullptr, 10));
            m_bSSE = true;
            http::response<http::empty_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/event-stream");
            res.set(http::field::cache_control, "no-cache");
            res.set("X-Accel-Buffering", "no");
            add_cors_headers(res);
            res.keep_alive(true);
            send(std::move(res));
            return;
        }
    }

    // 3. JSON commands.
    if (getOrPost && (target == "/basic-api" || target.rfind("/basic-api/", 0) == 0))
    {
        // 11 is the length of "/basic-api/". "/basic-api/user/list?x=1" becomes "user/list", then
        // "user_list"; "/basic-api" alone gives an empty name.
        std::string name = target.size() > 11 ? target.substr(11) : std::string();
        if (const size_t q = name.find('?'); q != std::string::npos)
            name.resize(q);
        std::replace(name.begin(), name.end(), '/', '_');
        json_reply(layer.ExeCommandJson(this, std::move(name), req.body()));
        return;
    }

    // 4. Older JSON commands: the name is what follows "/command.json/".
    if (getOrPost && (target == "/command.json" || target.rfind("/command.json/", 0) == 0))
    {
        // 14 is the length of "/command.json/". Slashes stay in the name here, unlike step 3.
        std::string name = target.size() > 14 ? target.substr(14) : std::string();
        if (const size_t q = name.find('?'); q != std::string::npos)
            name.resize(q);
        json_reply(layer.ExeCommand(this, std::move(name), req.body()));
        return;
    }

    // 5. Preflight.
    if (req.method() == http::verb::options && crossOrigin)
    {
        // The empty JSON reply gets CORS fields only when the origin is allowed. A same-origin
        // OPTIONS goes on to step 6 and gets 400.
        json_reply(std::string());
        return;
    }
    // 6. Methods.
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return bad_request("Unknown HTTP-method");
    // 7. Targets, as received.
    if (target.empty() || target[0] != '/' || target.find("..") != std::string::npos)
        return bad_request("Illegal request-target");

    // 8. The file.
    std::string path = path_cat(docRoot, target);
    // Step 7 rules out an empty target, so back() has a character to read.
    const bool folderTarget = target.back() == '/';
    // A decoded NUL would cut the path short at the open: never a file here.
    if (path.find('\0') != std::string::npos)
        return not_found(target);
    // A '/' target first tries the folder's index.html.
    if (folderTarget)
        path += "index.html";
    else if (IsDirectory(boost::filesystem::path(path)))
        return not_found(target);  // a folder is listed only under its '/' form

    beast::error_code ec;
    CWindowFile file;
    file.open(path.c_str(), beast::file_mode::scan, ec);
    // Without an index.html, an existing folder is listed as JSON; anything else missing is 404.
    if (ec == beast::errc::no_such_file_or_directory)
    {
        const std::string folder = path_cat(docRoot, target);
        if (folderTarget && IsDirectory(boost::filesystem::path(folder)))
            return json_reply(EnumDirJson(folder));
        return not_found(target);
    }
    if (ec)
        return text_reply(http::status::internal_server_error, "An error occurred: '" + ec.message() + "'");
    // The size of the whole file, used for the length, the range checks and Content-Range.
    const uint64_t size = file.beast::file::size(ec);
    if (ec)
        return text_reply(http::status::internal_server_error, "An error occurred: '" + ec.message() + "'");
    const std::string_view type = mime_type(path);

    // HEAD reports the length and Accept-Ranges of the whole file and ignores any Range.
    if (req.method() == http::verb::head)
    {
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, type);
        res.content_length(size);
        res.set(http::field::accept_ranges, "bytes");
        res.keep_alive(req.keep_alive());
        return send(std::move(res));
    }

    // Seeks to first and windows the file to last-first+1 bytes, so the body sends only the range:
    // first 100, last 199 sends 100 bytes. An empty file gets window 0 and length 0.
    auto file_reply = [&](http::status status, uint64_t first, uint64_t last) {
        file.seek(first, ec);
        if (ec)
            return text_reply(http::status::internal_server_error, "An error occurred: '" + ec.message() + "'");
        file.m_nWindow = size == 0 ? 0 : last - first + 1;
        window_file_body::value_type body;
        body.reset(std::move(file), ec);
        http::response<window_file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                             std::make_tuple(status, req.version())};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, type);
        res.content_length(size == 0 ? 0 : last - first + 1);
        if (status == http::status::partial_content)
            res.set(http::field::content_range,
                    string_format("%s %llu-%llu/%llu", "bytes", (unsigned long long)first, (unsigned long long)last,
                                  (unsigned long long)size));
        res.keep_alive(req.keep_alive());
        send(std::move(res));
    };

    const std::string range = Field(req, http::field::range);
    // No Range: the whole file as 200, last being size-1, or (0,0) for an empty file.
    if (range.empty())
        return file_reply(http::status::ok, 0, size == 0 ? 0 : size - 1);

    // 14. One byte range.
    if (range.find('=') == std::string::npos || range.find(',') != std::string::npos)
        return range_not_satisfiable(size);
    // Exactly two parts are needed, and the unit must be "bytes" in any case.
    const std::vector<std::string> parts = SplitStrings2Vector(range, "=", false, false);
    if (parts.size() != 2 || strcasecmp(parts[0].c_str(), "bytes") != 0)
        return range_not_satisfiable(size);
    const std::string& bounds = parts[1];
    const std::vector<uint64_t> numbers = string2DWORD64Array(bounds, "-");
    if (numbers.empty() || numbers.size() > 2)
        return range_not_satisfiable(size);
    uint64_t first, last;
    // Suffix form: with size 1000, "bytes=-300" gives 700-999, and "-5000" is clamped to 0-999.
    if (!bounds.empty() && bounds[0] == '-')
    {
        // "bytes=-N": the last N bytes.
        if (numbers.size() != 1 || numbers[0] == 0 || size == 0)
            return range_not_satisfiable(size);
        first = size - std::min<uint64_t>(numbers[0], size);
        last = size - 1;
    }
    else
    {
        first = numbers[0];
        // A single number is an open end: with size 1000, "bytes=500-" gives 500-999.
        last = numbers.size() == 2 ? numbers[1] : size - 1;
    }
    // Bounds are not clamped: with size 1000, "bytes=0-1000" is refused, as is "bytes=5-3".
    if (size == 0 || last >= size || last < first)
        return range_not_satisfiable(size);
    file_reply(http::status::partial_content, first, last);
}
