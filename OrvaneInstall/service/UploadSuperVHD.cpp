// The start of the super-user image's upload: once the user allowed it, the
// changes kept in SUPER.VHD go to the server as a new image under the name
// the user typed (or a time-stamp name), through the server link's transfer.
#include <time.h>

#include <boost/asio/post.hpp>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "OrvaneInstall/transfer/ImageName.h"

namespace
{
constexpr uint16_t kUploadStartedNotice = 2;
constexpr uint16_t kCloseImage = 36;
constexpr uint16_t kUploadRequest = 74;
constexpr uint16_t kUploadFinished = 76;
}  // namespace

std::wstring CAdminClient::UploadImageName(const std::wstring& typed)
{
    // The name ends up as a file of the boot folder and on the server: only
    // a name that passes the image-name test with its extension is taken.
    if (!typed.empty() && !CVHDBootMng::IsDefaultName(typed) && IsSafeImageName(typed + L".vhd"))
        return typed;
    const time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    wchar_t stamp[32];
    wcsftime(stamp, sizeof(stamp) / sizeof(stamp[0]), L"%Y%m%dT%H%M%S", &local);
    return stamp;
}

bool CAdminClient::UploadSuperVHD(std::shared_ptr<CAdminMsg> answer)
{
    boost::asio::post(m_IoService.context(), [this, answer] {
        std::shared_ptr<CAdminConnection> link = ServerLink();
        if (!link)
            return;
        CListDataCommon item;
        std::shared_ptr<CMarkup> xml = answer->GetXml();
        if (!xml || !item.SetData(*xml))
            return;
        boost::filesystem::path path;
        uint32_t disk;
        {
            boost::mutex::scoped_lock lock(m_ClientLock);
            path = m_VHDBootMng.GetBootVHDFile(L"SUPER.VHD");
            disk = m_dwFirstSystemDisk;
        }
        // Read-only: a service killed mid-upload leaves SUPER.VHD as it was.
        auto image = std::make_shared<CDiskImage>(path);
        if (!image->Open(true, false))
            return;
        CFileIndex index;
        if (index.Create(CFileIndex::GenIndexFilePath(path), true))
            index.UpdateImageInfo(static_cast<uint64_t>(LastWriteTime(path)), image->m_nSize, nullptr, nullptr);
        const std::wstring name = UploadImageName(item.GetItemData(CListDataCommon::kString1));
        image->m_sImageName = name + L".vhd";
        item.SetItemData(CListDataCommon::kString1, name);
        CMarkup document;
        if (!item.Export(document, TREELIST_XML_ATTRIBUTES, -1))
            return;
        ORVANE_LOG(L"handle_message_local_client,request upload image : " << name);
        boost::mutex::scoped_lock linkLock(link->Mutex());
        if (link->LoginState() == 0)
            return;
        link->AttachImage(image);
        link->SendCommand_(kUploadRequest, document, disk, 1, 0, image->m_nSize);
    });
    return true;
}

bool CAdminClient::NeedUploadSuperImage()
{
    const ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
    return parameter.m_bIbftGrub == 2 && parameter.m_bSuperUser == 0 && m_VHDBootMng.IsNeedUploadSuperImage(false);
}

bool CAdminClient::OnUploadImageAnswer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    if (m_ServiceStatus.m_IscsiParameter.m_bSuperUser == 0 && connection->OnUploadImageResponse(msg))
    {
        FindConnectSendCommand_safe(local_client, true, kUploadStartedNotice, kUploadRequest, 0);
        return true;
    }
    ORVANE_LOG(L"CAdminClient::handle_message_connect_server iCOMMAND_UPLOADIMAGE_RESPONSE error, send "
               L"iCOMMAND_CLOSEIMAGE,  disk id: 0");
    return connection->SendCommand_(kCloseImage, 0, 0, 0, 0, nullptr, 0, false);
}

bool CAdminClient::OnUploadImageEndAnswer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    boost::filesystem::path image;
    if (m_ServiceStatus.m_IscsiParameter.m_bSuperUser == 0 && connection->OnUploadImageEndResponse(msg, image))
    {
        // The boot set is the client lock's: rebuilt in a task, then the desktop offers a reboot.
        boost::asio::post(m_IoService.context(), [this, image] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            bool done = true;
            if (!image.empty())
            {
                uint8_t keep = m_ServiceStatus.m_IscsiParameter.m_byLocalKeepMode;
                done = m_VHDBootMng.SetVHDBootAfterUpload(image, true, keep);
                m_ServiceStatus.m_IscsiParameter.m_byLocalKeepMode = keep;
            }
            if (done)
                FindConnectSendCommand(FindRemoteConnect(local_client), true, kUploadFinished, 1, 0);
        });
        return true;
    }
    ORVANE_LOG(L"CAdminClient::handle_message_connect_server iCOMMAND_UPLOADIMAGE_END_RESPONSE error, send "
               L"iCOMMAND_CLOSEIMAGE,  disk id: 0");
    return connection->SendCommand_(kCloseImage, 0, 0, 0, 0, nullptr, 0, false);
}

bool CAdminClient::OnAllDiskResponse(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    if (msg->GetParam1() == 0)
        return false;
    std::shared_ptr<CMarkup> xml = msg->GetXml();
    // The list is the client lock's (the loop and the desktop's copy read it).
    boost::asio::post(m_IoService.context(), [this, xml] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (xml)
            ImportDiskList(*xml);
        std::shared_ptr<CAdminConnection> desktop = FindRemoteConnect(local_client);
        if (desktop)
            SendUserDiskList(desktop.get(), true);
        if (!(m_dwStepFlags & kStepUploadStarted) && NeedUploadSuperImage())
        {
            ORVANE_LOG(L"iCOMMAND_ALLDISK_RESPONSE, show upload image messagebox");
            FindConnectSendCommand(desktop, true, kUploadRequest, 0, 0);
        }
    });
    return SendVHDStatus(connection, false);
}
