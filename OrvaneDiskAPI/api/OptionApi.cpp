/*
 * Moves the server settings between callers and the core. Each call takes its own reference to the
 * core and reads or changes the settings under their mutex. Accepted changes are announced through
 * OnOptionChanged only after that lock is released. SetOptionAsXml alone saves to disk, so it
 * alone puts the old password back when the save fails.
 */
#include "OrvaneDiskAPI/api/OptionApi.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/SettingsImport.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/OptionMain.h"

int ORVANEDISK_GetOptionAsXml(wchar_t* buffer, int size, int* length)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    std::wstring text;
    {
        CMarkup document;
        boost::mutex::scoped_lock lock(core->m_Option.m_Mutex);
        // A failed export leaves text empty: length becomes 0, and a buffer of size 1 or more
        // receives just the NUL and yields 1.
        if (core->m_Option.Export_(document, nullptr, 0, false))
            text = document.GetDoc();
    }
    if (buffer && size > 0)
    {
        // With a 10-character text, size 11 copies the text and its NUL and returns 1. Size 10
        // copies the 10 characters without a NUL, still reports length 10, and returns 0, so the
        // caller can retry with length + 1.
        const size_t copied = std::min(static_cast<size_t>(size), text.size() + 1);
        std::wmemcpy(buffer, text.c_str(), copied);
    }
    if (length)
        *length = static_cast<int>(text.size());
    return buffer && static_cast<size_t>(std::max(size, 0)) > text.size() ? 1 : 0;
}

int ORVANEDISK_SetOptionAsXml(const wchar_t* xml, int* restartNeeded)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core || !xml)
        return 0;
    COptionISCSI& option = core->m_Option;
    CMarkup document;
    document.SetDoc(xml);
    std::wstring oldPassword;
    bool passwordChanged = false;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        // The change sets are emptied first so that, after the import, they hold only what this
        // document changed; the password test below relies on that.
        option.m_setChangeOption.clear();
        option.m_setChangeSub.clear();
        oldPassword = option.m_pOption->GetItemData(OPT_Password);
        // The main settings only: the sections are the managers' records,
        // changed through their own families.
        if (!option.Import_(document, false))
            return 0;
        passwordChanged = option.m_setChangeOption.count(OPT_Password) != 0;
    }
    if (option.IsNeedRestartDHCP())
    {
        // Built again from the new settings by the start that follows.
        core->ResetDhcpInfo();
        core->RestartDHCP();
    }
    const bool needRestart = option.IsNeedRestart();
    if (restartNeeded)
        *restartNeeded = needRestart ? 1 : 0;
    // The restart flag reaches the caller before the save, so it is set even when 0 is returned.
    if (!option.Save())
    {
        // A password that never reached the file must not be the one in force.
        if (passwordChanged)
        {
            boost::mutex::scoped_lock lock(option.m_Mutex);
            option.m_pOption->SetItemData(OPT_Password, oldPassword);
        }
        return 0;
    }
    // The web side hears of a new password only once it is saved.
    if (passwordChanged)
        if (const std::shared_ptr<IWebServerLink> web = AcquireWebServerLink())
            web->OnOptionsPasswordChanged();
    core->OnOptionChanged(nullptr, needRestart ? 1 : 0);
    return 1;
}

// Profiles are refreshed and LastModify is stamped with the current time in seconds in one locked
// step. The announcement follows outside the lock with restart value 0.
int ORVANEDISK_UpdateOption()
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    {
        boost::mutex::scoped_lock lock(core->m_Option.m_Mutex);
        core->m_Option.UpdateProfiles_();
        core->m_Option.m_pOption->SetItemDataVal(OPT_LastModify, static_cast<int64_t>(std::time(nullptr)));
    }
    core->OnOptionChanged(nullptr, 0);
    return 1;
}

// A null core, text or parameter record gives 0; otherwise ImportDataAsXml's result is returned
// unchanged.
int ORVANEDISK_ImportDataAsXml(const wchar_t* xml, syn_server_para* para)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core || !xml || !para)
        return 0;
    return ImportDataAsXml(*core, xml, *para);
}

// A null listener clears the stored function. Otherwise the pair is wrapped so the core calls it
// with the document's text, whose pointer is valid only during that call.
int ORVANEDISK_SetOption_OnChange(ORVANEDISK_OptionChangeFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    if (listener)
        core->m_fnOptionChanged = [listener, context](const std::wstring& text) { listener(text.c_str(), context); };
    else
        core->m_fnOptionChanged = nullptr;
    return 1;
}
