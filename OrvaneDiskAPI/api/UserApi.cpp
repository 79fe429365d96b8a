/*
 * Forwards the computer family's calls to the registry of the current core, holding a counted
 * reference for the span of each call. Add and edit hand the registry a byte copy of the caller's
 * image, sized by its length field and capped at kMaxSize. The bulk XML edit is posted to the
 * core's job pool and checks the core again when it runs. Listener setters wrap the C pointer and
 * context in hooks that turn a session into the caller's record.
 */
#include "OrvaneDiskAPI/api/UserApi.h"

#include <cstring>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"

namespace
{
// Null unless a core exists and its started flag is set; the reference keeps that core whole while
// the caller's call runs.
std::shared_ptr<CiSCSIServer> StartedCore()
{
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core && core->IsStarted() ? core : nullptr;
}

// The image as the registry takes it: its own length, or the fixed part
// alone when it claims less (which the registry then refuses).
std::vector<uint8_t> CopyImage(const _userinfo* image)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    // The first u32, little-endian, is the image's own length; an image claiming more than
    // kMaxSize is cut to its first kMaxSize bytes.
    uint32_t length = LoadLE32(bytes);
    if (length > _userinfo::kMaxSize)
        length = _userinfo::kMaxSize;
    return std::vector<uint8_t>(bytes, bytes + length);
}

using Registry = CiSCSIConnectManager;

// A session's current image and status for the listeners.
Registry::SessionHook ImageHook(ORVANEDISK_UserFn listener, void* context)
{
    if (!listener)
        return nullptr;
    // The hook copies the session's image out at the time of each event; an image shorter than the
    // fixed part is not passed on, so listeners never get a truncated record.
    return [listener, context](const SessionPtr& session) {
        if (!session)
            return;
        std::vector<uint8_t> image;
        session->SetUserInfo(image);
        if (image.size() >= _userinfo::kFixedSize)
            listener(reinterpret_cast<_userinfo*>(image.data()), context);
    };
}
}  // namespace

int ORVANEDISK_User_Add(_userinfo* image)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    if (!image)
        return ERRORSTATUS_PARAMETER;
    // The registry works on this copy; the caller's image is changed only by the ID write-back
    // below.
    std::vector<uint8_t> record = CopyImage(image);
    const int status = core->m_ConnectManager.AddUser(record, nullptr);
    // Only a successful add whose record still holds the four ID bytes writes the ID back; the
    // other fields stay as the caller sent them.
    if (status == 0 && record.size() >= _userinfo::kOffID + 4)
        std::memcpy(reinterpret_cast<uint8_t*>(image) + _userinfo::kOffID, record.data() + _userinfo::kOffID, 4);
    return status;
}

int ORVANEDISK_User_Edit(_userinfo* image)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    if (!image)
        return ERRORSTATUS_PARAMETER;
    std::vector<uint8_t> record = CopyImage(image);
    return core->m_ConnectManager.EditUser(record, 1, nullptr);
}

int ORVANEDISK_User_Delete(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    return core->m_ConnectManager.DelUser(id, nullptr);
}

int ORVANEDISK_AllUser_Edit(uint32_t attribute, uint64_t value, uint32_t classId)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    // The bulk edit reports nothing, so every call on a started core answers 0.
    core->m_ConnectManager.EditAllUser(attribute, value, classId);
    return 0;
}

int ORVANEDISK_User_Edit_IDs(const wchar_t* xml)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    // Only the address is captured, and only for comparison when the job runs; a null xml posts an
    // empty text.
    CiSCSIServer* const posted = core.get();
    // As the posted client commands: no reference held while queued, and
    // the edit runs only on the core that took it, while it still runs.
    core->PostJob([posted, text = std::wstring(xml ? xml : L"")] {
        const std::shared_ptr<CiSCSIServer> current = AcquireIscsiServer();
        // A core closed, replaced or stopped in the meantime makes the job do nothing.
        if (current.get() == posted && current->IsStarted())
            current->m_ConnectManager.EditUsers(text);
    });
    return 0;
}

int ORVANEDISK_User_EnableUpload(uint32_t id, int enable)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    return core && core->m_ConnectManager.EnableUploadUser(id, enable) ? 1 : 0;
}

int ORVANEDISK_User_Reset(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    return core ? core->m_ConnectManager.ResetUser(id) : 0;
}

int ORVANEDISK_User_RebootSave(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    return core && core->RebootSaveUser(id) ? 1 : 0;
}

namespace
{
// Adapts the C status callback to the registry's function-pointer walk, carrying the callback and
// its context through the void pointer.
struct CStatusRelay
{
    ORVANEDISK_UserStatusFn callback;
    void* context;
    static void Call(const _userstatus* status, void* self)
    {
        auto* relay = static_cast<CStatusRelay*>(self);
        // The listener gets a copy it may write to, so the registry's record stays as it was.
        _userstatus copy = *status;
        relay->callback(&copy, relay->context);
    }
};
}  // namespace

int ORVANEDISK_User_StatusGetAll(ORVANEDISK_UserStatusFn callback, void* context, int filter)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core || !callback)
        return 0;
    // The relay lives in this frame: it serves only calls made before StatusGetUserAll returns.
    CStatusRelay relay{callback, context};
    core->m_ConnectManager.StatusGetUserAll(&CStatusRelay::Call, &relay, filter);
    return 1;
}

int ORVANEDISK_User_OnAdd(ORVANEDISK_UserFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    // Set on a stopped core too; a null listener stores an empty hook, which removes the one set
    // before.
    core->m_ConnectManager.m_fnAddUser = ImageHook(listener, context);
    return 1;
}

int ORVANEDISK_User_OnEdit(ORVANEDISK_UserFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->m_ConnectManager.m_fnEditUser = ImageHook(listener, context);
    return 1;
}

int ORVANEDISK_User_OnDelete(ORVANEDISK_DeleteFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->m_ConnectManager.m_fnDelUser =
        listener ? Registry::SessionHook([listener, context](const SessionPtr& session) {
            // Null sessions are skipped; the listener gets the session's ID and the computer kind.
            if (session)
                listener(session->m_nID, OBJECT_COMPUTER, context);
        })
                 : Registry::SessionHook();
    return 1;
}

int ORVANEDISK_User_Online(ORVANEDISK_UserStatusFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->m_ConnectManager.m_fnOnlineUser =
        listener ? Registry::SessionHook([listener, context](const SessionPtr& session) {
            if (!session)
                return;
            _userstatus status;
            session->SetUserStatus(&status);
            listener(&status, context);
        })
                 : Registry::SessionHook();
    return 1;
}
