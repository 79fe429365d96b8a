// Feeds arbitrary bytes to the personal-user commands: the first byte picks
// the form (boost.json or rapidjson add or edit, the edit of many IDs, or a
// CHAP login whose name and response are the rest), the rest is the request.
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <string>

#include <boost/json.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/personal/PersonalManager.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "fuzz/FuzzFolder.h"

namespace
{
class CNoNotices final : public CChangeNoticeSink
{
public:
    void PostChangeNotice(const boost::json::value&, unsigned, const std::string&, const std::string&) override {}
};

struct Target
{
    Target() : m_Server(FuzzFolder("orvane-personal-")), m_Users(m_Server, m_Sink)
    {
        _personalinfo info;
        const wchar_t name[] = L"alice";
        std::copy(name, name + 6, info.m_szName);
        m_Users.AddUser(&info, nullptr);
    }
    CiSCSIServer m_Server;
    CNoNotices m_Sink;
    CPersonalManager m_Users;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target* target = new Target;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 6;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CPersonalManager& users = target->m_Users;
    // Disk paths would let the fuzzer make and copy images anywhere.
    std::string folded = text;
    for (char& c : folded)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (folded.find("persondisk") != std::string::npos)
        return 0;
    if (mode == 5)
    {
        const size_t cut = text.find('\n');
        PersonalCHAPLogin_ login{text.substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1), 1,
                                 std::string(16, 'c')};
        CiSCSISession session(target->m_Server);
        session.m_nID = 1;
        users.CheckConnectLogin(session, login);
        return 0;
    }
    if (mode >= 3)
    {
        rapidjson::Document document;
        if (document.Parse(text.data(), text.size()).HasParseError())
            return 0;
        if (mode == 3)
            users.AddEditPersonals(document, data[0] & 0x80);
        else
            users.EditPersonalsObject(document, document.GetAllocator());
    }
    else
    {
        boost::system::error_code ec;
        boost::json::value value = boost::json::parse(text, ec);
        if (ec)
            return 0;
        boost::json::object reply;
        if (mode == 2)
            users.EditPersonalsObject(value, reply);
        else
            users.AddEditPersonals(value, reply, mode == 0);
    }
    // Keep the registry small: a long run adds many users.
    if (users.size() > 32)
        for (uint32_t id = 2; id < 100000 && users.size() > 1; ++id)
            users.DelUser(id, nullptr);
    return 0;
}
