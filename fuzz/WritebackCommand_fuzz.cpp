// Feeds arbitrary bytes to the building of a disk job from a JSON command:
// the first byte picks the JSON library and the kind, the rest is the
// command text. Both forms must agree on every field they read, cut the
// name to 259 characters and terminate it, and the boost.json form must
// point its listener token at the job's own text. A stopped core starts,
// queries and cancels nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "fuzz/FuzzFolder.h"

namespace
{
void Check(bool holds)
{
    if (!holds)
        std::abort();
}

CiSCSIServer& Core()
{
    static std::unique_ptr<CiSCSIServer> core =
        std::make_unique<CiSCSIServer>(boost::filesystem::path(FuzzFolder("orvane-fuzz-jobs-")));
    return *core;
}

void CheckJob(const _writebackcommand& job, int kind)
{
    Check(job.m_Para.m_nSize == write_back_para::kSizeTag);
    Check(job.m_Para.WriteType == static_cast<uint8_t>(kind));
    Check(job.m_Para.PersonalID == 0);
    Check(std::wcslen(job.m_Para.Name) < write_back_para::kNameChars);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int kind = (data[0] & 1) ? 4 : 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CiSCSIServer& core = Core();

    rapidjson::Document rapid;
    rapid.Parse(text.c_str(), text.size());
    std::shared_ptr<_writebackcommand> fromRapid;
    if (!rapid.HasParseError())
    {
        fromRapid = core.JsonCommandToWritebackCommand(rapid, kind);
        Check(bool(fromRapid) == rapid.IsObject());
        if (fromRapid)
        {
            CheckJob(*fromRapid, kind);
            Check(fromRapid->m_Para.Callback == nullptr && fromRapid->m_Para.ListenerToken == 0);
        }
        Check(core.SaveWriteBack(rapid, kind) == 0);
        Check(core.CancelWriteBack(rapid, kind) == 0);
    }

    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec);
    if (ec)
        return 0;
    const std::string token = text.substr(0, data[0] % 300);
    const auto fromBoost = core.JsonCommandToWritebackCommand(parsed, kind, token);
    Check(bool(fromBoost) == parsed.is_object());
    if (!fromBoost)
        return 0;
    CheckJob(*fromBoost, kind);
    Check(fromBoost->m_Para.ListenerToken == reinterpret_cast<uintptr_t>(fromBoost->m_Token));
    Check(std::string(fromBoost->m_Token) == token.substr(0, std::min(token.find('\0'), size_t(259))));
    boost::json::object reply;
    Check(core.SaveWriteBack(parsed, reply, token, kind) == 0);  // the core is not started
    Check(core.QueryWriteBack(parsed, reply, kind) == 1 && reply.at("total") == 100);
    return 0;
}
