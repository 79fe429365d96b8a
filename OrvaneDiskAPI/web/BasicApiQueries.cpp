// /basic-api/ queries: read-only views of the core's settings and managers.
// The settings views strip every secret column themselves.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/CommandJsonArgs.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"

namespace basic_api
{
int ServerStatus(Call& call)
{
    call.reply["id"] = 0;
    // The id is set before GetStatus fills the rest of the reply.
    return call.core->GetStatus(call.reply);
}

int ComputerInfo(Call& call)
{
    // The temporary from Text() lives to the end of the full expression, so its c_str stays valid
    // during the call. Text that is absent or not a string passes "".
    return call.core->m_Option.GetComputerInfo(call.reply, call.Text().c_str(), -1, false);
}

int ComputerInfoAll(Call& call)
{
    return call.core->m_Option.GetComputerInfo(call.reply, nullptr, call.ClassArgument(), false);
}

int ComputerInfoBase(Call& call)
{
    // Same query as ComputerInfoAll; only the last flag differs.
    return call.core->m_Option.GetComputerInfo(call.reply, nullptr, call.ClassArgument(), true);
}

int ComputerStatus(Call& call)
{
    if (call.para1)
        return call.core->m_ConnectManager.GetComputerStatus(call.reply, *call.para1);
    // The typed null picks the overload taking a page query and asks for no paging.
    return call.core->m_ConnectManager.GetComputerStatus(call.reply, static_cast<PAGE_SET_QUERY_*>(nullptr));
}

int ComputerStatusLog(Call& call)
{
    // Unlike ComputerStatus, para1 is dereferenced without a check, so it must be present.
    return call.core->m_ConnectManager.GetComputerStatus(call.reply, *call.para1);
}

int DiskInfo(Call& call)
{
    return call.core->m_Option.GetDiskInfo(call.reply, call.Text().c_str(), -1, false);
}

int DiskInfoAll(Call& call)
{
    return call.core->m_Option.GetDiskInfo(call.reply, nullptr, call.ClassArgument(), false);
}

int DiskStatus(Call& call)
{
    // ClassArgument gives -1 unless para1 is non-empty text.
    return call.core->m_VirDiskManager.GetDiskStatus(call.reply, call.ClassArgument());
}

// This server keeps no disk caches of its own to report or switch.
int NoDiskCache(Call&)
{
    return 1;
}

int PersonalInfo(Call& call)
{
    return call.core->m_Option.GetPersonalInfo(call.reply, call.Text().c_str(), -1);
}

int PersonalInfoAll(Call& call)
{
    return call.core->m_Option.GetPersonalInfo(call.reply, nullptr, call.ClassArgument());
}

int PersonalStatus(Call& call)
{
    if (!call.para1)
        return call.core->m_PersonalManager.GetPersonalStatus(call.reply, nullptr);
    PAGE_SET_QUERY_ query;
    ProcessPageSetQueryPara(*call.para1, &query);
    // para1 is parsed into the page query before the manager reads it.
    return call.core->m_PersonalManager.GetPersonalStatus(call.reply, &query);
}

int DiskClass(Call& call)
{
    // The three class lists differ only in the OPTSUB selector.
    return call.core->m_Option.GetClasses(call.reply, OPTSUB_LunClass, nullptr);
}

int ComputerClass(Call& call)
{
    return call.core->m_Option.GetClasses(call.reply, OPTSUB_UserClass, nullptr);
}

int PersonalClass(Call& call)
{
    return call.core->m_Option.GetClasses(call.reply, OPTSUB_PersonalClass, nullptr);
}

int GetOption(Call& call)
{
    return call.core->m_Option.GetOptions(call.reply);
}

int GetOptions(Call& call)
{
    // The group is the leading number of non-empty text and 0 otherwise; GetOption calls the
    // overload with no group.
    const int group = call.IsNonEmptyText() ? static_cast<int>(LeadingNumber(call.Text())) : 0;
    return call.core->m_Option.GetOptions(call.reply, group);
}
}  // namespace basic_api
