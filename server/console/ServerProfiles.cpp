// The console's settings-profile commands.
#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/Profiles.h"
#include "server/console/ArgumentRecord.h"
#include "server/console/Server.h"

namespace
{
// STRING1 and STRING2 of the argument record in the message's text; both
// empty when it holds none.
std::pair<std::wstring, std::wstring> ArgumentNames(CMessage& msg)
{
    const CListDataCommon item = ArgumentRecord(msg);
    return {item.GetItemData(CListDataCommon::kString1), item.GetItemData(CListDataCommon::kString1 + 1)};
}

uint64_t Param1(CMessage& msg)
{
    return LoadBE64(&msg.m_Head[msg_head::kParam1]);
}

bool Reply(CConnectionClient* client, uint16_t code, bool done)
{
    client->SendCommand(code, done ? 1 : 0, 0, 0, 0, nullptr, 0, false);
    // A failure is an answer too: the console stays connected.
    return true;
}
}  // namespace

boost::filesystem::path CServer::ProgramFolder()
{
    if (std::shared_ptr<COptionMain> option = g_OptionMain)
        return option->m_OptionFile.m_sFilePath.parent_path();
    return {};
}

namespace
{
// Without a settings file there is no program folder: a relative one would
// be wherever the process happens to run.
bool HaveFolder(const boost::filesystem::path& folder)
{
    return !folder.empty() && folder.is_absolute();
}
}  // namespace

std::list<boost::filesystem::path> CServer::GetSetFiles()
{
    return CProfileStore(ProgramFolder()).GetSetFiles();
}

bool CServer::OnProfileSave(CConnectionClient* client, CMessage& msg)
{
    const auto [newName, oldName] = ArgumentNames(msg);
    const bool saved = HaveFolder(ProgramFolder()) && CProfileStore(ProgramFolder()).Save(newName, oldName);
    return Reply(client, CONSOLE_PROFILE_SAVE_REPLY, saved && ORVANEDISK_UpdateOption() != 0);
}

bool CServer::OnProfileDelete(CConnectionClient* client, CMessage& msg)
{
    const std::wstring name = ArgumentNames(msg).first;
    const bool removed = HaveFolder(ProgramFolder()) && CProfileStore(ProgramFolder()).Delete(name);
    return Reply(client, CONSOLE_PROFILE_DELETE_REPLY, removed && ORVANEDISK_UpdateOption() != 0);
}

bool CServer::OnProfileLoad(CConnectionClient* client, CMessage& msg)
{
    if (!HaveFolder(ProgramFolder()))
        return Reply(client, CONSOLE_PROFILE_LOAD_REPLY, false);
    CProfileStore store(ProgramFolder());
    const bool reset = Param1(msg) != 0;
    std::wstring name;
    if (!reset)
    {
        name = ArgumentNames(msg).first;
        boost::system::error_code error;
        const boost::filesystem::path archive = store.ArchiveOf(name);
        if (archive.empty() || !boost::filesystem::is_regular_file(archive, error))
            return Reply(client, CONSOLE_PROFILE_LOAD_REPLY, false);
    }
    // Settings files are replaced only while no core reads or writes them.
    if (!OnStopIscsiCmd())
        return Reply(client, CONSOLE_PROFILE_LOAD_REPLY, false);
    const bool done = reset ? store.RemoveSetFiles() : store.Extract(name);
    OnStartIscsiCmd(client, 1);
    return Reply(client, CONSOLE_PROFILE_LOAD_REPLY, done);
}
