// Feeds arbitrary bytes to the ID-list routines of the web commands: the
// first byte picks the use, the rest is an ID text or a JSON request. The
// routines must visit each ID once in ascending order, skip what an
// earlier call removed, and never call an operation for an empty set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "OrvaneDiskAPI/web/JsonIDsCommand.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"

namespace
{
void Check(bool holds)
{
    if (!holds)
        std::abort();
}

void Ascending(const std::vector<uint32_t>& calls)
{
    for (size_t i = 1; i < calls.size(); ++i)
        Check(calls[i - 1] < calls[i]);
}

void IdText(const std::string& text, uint8_t salt)
{
    std::vector<uint32_t> calls;
    const int last = DeleteIDsJsonCommand(text, -1, [&](uint32_t id) {
        calls.push_back(id);
        return static_cast<int>(id & 1);
    });
    Ascending(calls);
    Check(calls.empty() ? last == -1 : last == static_cast<int>(calls.back() & 1));

    boost::json::object reply;
    DeleteIDsJsonCommandObject(text, reply, 0, [&](uint32_t id, boost::json::object* one) {
        (*one)["rows"] = boost::json::array{id};
        return static_cast<int>((id ^ salt) & 1);
    });
    Check(reply.at("total").as_uint64() == reply.at("rows").as_array().size());

    // A call for id also removes id + salt: that ID must not be called later.
    std::set<uint32_t> removed;
    DeleteIDsJsonCommandSubObject(text, &reply, 1, [&](uint32_t id, boost::json::object*, std::set<uint32_t>* more) {
        Check(removed.count(id) == 0);
        removed.insert(id);
        if (salt != 0)
        {
            more->insert(id + salt);
            removed.insert(id + salt);
        }
        return 1;
    });

    ProcessIDsJsonCommandSub(
        text, reply, 1, [](uint32_t, std::set<uint32_t>*) { return 1; },
        [](boost::json::object&, const std::wstring&) {});
}

void JsonRequest(const std::string& text)
{
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec);
    if (ec)
        return;
    PAGE_SET_QUERY_ query;
    ProcessPageSetQueryPara(value, &query);
    boost::json::object reply;
    bool called = false;
    IDsPara1JsonCommand(
        value, reply, 1,
        [&](const std::set<uint32_t>& ids, int64_t, const std::string&) {
            Check(!ids.empty());
            called = true;
            return 1;
        },
        [&](boost::json::object&, const std::wstring& ids) { Check(called && !ids.empty()); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 0x80)
        JsonRequest(rest);
    else
        IdText(rest, data[0] & 0x0F);
    return 0;
}
