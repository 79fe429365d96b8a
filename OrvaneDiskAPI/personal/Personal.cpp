// One personal user: record in and out, password checks, personal disk,
// online state and status row.
#include "OrvaneDiskAPI/personal/Personal.h"

#include <ctime>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/personal/PersonalDisk.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/md5.h"
#include "OrvaneDll/foundation/stringsystem.h"

using Col = CListDataPersonal::Column;

namespace
{

// Tick counters count 512-byte sectors, so they are multiplied by this to give bytes: 8 sectors
// written report 4096 bytes.
constexpr uint64_t kSectorBytes = 512;

// What the JSON replies leave out of a personal record.
bool NotPassword(int column, const std::wstring&)
{
    // This is the filter given to Export in SaveToOption_. It returns false only for the password
    // column, so every other column reaches the JSON reply.
    return column != static_cast<int>(CListDataPersonal::kPassword);
}

std::wstring FieldText(const wchar_t* field)
{
    // The fixed wide buffers of _personalinfo may hold no terminator. wcsnlen stops at kTextChars,
    // so a full buffer yields exactly kTextChars characters and nothing past it is read.
    return std::wstring(field, wcsnlen(field, _personalinfo::kTextChars));
}

}  // namespace

std::string CHAPResponse(const std::wstring& password, uint8_t identifier, const std::string& challenge)
{
    std::string secret = ws2utf8(password);
    // A short secret is padded up to kCHAPSecretMinBytes: the 4-byte "abcd" becomes "abcd"
    // followed by 8 pad characters before hashing.
    if (secret.size() < kCHAPSecretMinBytes)
        secret.resize(kCHAPSecretMinBytes, kCHAPSecretPad);
    MD5 digest;
    // The digest takes the identifier byte, then the secret, then the raw challenge, in that
    // order. Any other order gives a different response and fails every hashed check.
    digest.update(&identifier, 1);
    digest.update(secret.data(), static_cast<uint32_t>(secret.size()));
    digest.update(challenge.data(), static_cast<uint32_t>(challenge.size()));
    digest.finalize();
    // The "0x" prefix is part of the compared text. CheckPassword compares ignoring case, so an
    // upper-case hex response still matches.
    return "0x" + digest.hex_digest();
}

CPersonal::CPersonal(CiSCSIServer& server) : m_Server(server)
{
}

CPersonal::~CPersonal()
{
    // Close only closes when the user is offline and no holder remains, so an online or held disk
    // is not closed by this call.
    Close();
}

// ---- record ----------------------------------------------------------------

void CPersonal::Load(const TreeListItemPtr& record)
{
    // A null record leaves every member unchanged.
    if (!record)
        return;
    m_nID = static_cast<uint32_t>(record->GetItemDataVal(1));
    m_sName = record->GetItemData(Col::kName);
    m_sPassword = record->GetItemData(Col::kPassword);
    m_nTypeID = static_cast<uint32_t>(record->GetItemDataVal(Col::kTypeID));
    m_bDisable = static_cast<uint8_t>(record->GetItemDataVal(Col::kDisable));
    m_nLoginTimes = static_cast<uint32_t>(record->GetItemDataVal(Col::kLoginTimes));
    m_nLastLoginIP = record->GetItemDataIP(Col::kLastLoginIP);
    m_nIsSystemDisk = static_cast<uint8_t>(record->GetItemDataVal(Col::kIsSystemDisk));
    m_nParentDiskID = static_cast<uint32_t>(record->GetItemDataVal(Col::kParentDiskID));
    m_tLastModify = record->GetItemDataVal(Col::kLastModify);
    CListDataPersonal::PersonalDiskGetFromListData(record, &m_DiskStatus);
}

void CPersonal::Save(const TreeListItemPtr& record)
{
    if (!record)
        return;
    record->SetItemDataValU(1, m_nID);
    record->SetItemData(Col::kName, m_sName);
    record->SetItemData(Col::kPassword, m_sPassword);
    record->SetItemDataValU(Col::kTypeID, m_nTypeID);
    record->SetItemDataValU(Col::kDisable, m_bDisable);
    record->SetItemDataValU(Col::kLoginTimes, m_nLoginTimes);
    // An address of 0 is stored as an empty column rather than as text.
    record->SetItemData(Col::kLastLoginIP, m_nLastLoginIP ? ip2wstring(m_nLastLoginIP) : std::wstring());
    record->SetItemDataValU(Col::kIsSystemDisk, m_nIsSystemDisk);
    record->SetItemDataValU(Col::kParentDiskID, m_nParentDiskID);
    CListDataPersonal::PersonalDiskToListData(&m_DiskStatus, record);
    // The stored LastModify always differs from the loaded m_tLastModify. A save in the same
    // second as the loaded value writes that value plus one, so readers comparing it see a change.
    // m_tLastModify itself is not updated here.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (now == m_tLastModify)
        ++now;
    record->SetItemDataVal(Col::kLastModify, now);
}

void CPersonal::SetUserInfo(_personalinfo* info)
{
    if (!info)
        return;
    // The hooks read a user that a posted online step may be saving.
    std::lock_guard<std::mutex> lock(m_mutex);
    *info = _personalinfo();
    info->m_dwID = m_nID;
    info->m_dwTypeID = m_nTypeID;
    info->m_dwParentDiskID = m_nParentDiskID;
    info->m_bIsSystemDisk = m_nIsSystemDisk;
    info->m_bDisable = m_bDisable;
    info->m_nPersonDiskLetter = m_DiskStatus.m_nPersonDiskLetter;
    info->m_dwLoginTimes = m_nLoginTimes;
    info->m_dwLastLoginIP = m_nLastLoginIP;
    info->m_nPersonDiskCapacity = m_DiskStatus.m_nPersonDiskCapacity;
    info->m_nPersonDiskFileSize = m_DiskStatus.m_nPersonDiskFileSize;
    info->m_tLastWriteTime = m_DiskStatus.m_tLastWriteTime;
    info->m_tLastLoginTime = m_DiskStatus.m_tLastLoginTime;
    // Each copy is bounded by kTextChars, the size of the fixed field.
    wstringcopy(info->m_szName, _personalinfo::kTextChars, m_sName);
    wstringcopy(info->m_szPassword, _personalinfo::kTextChars, m_sPassword);
    wstringcopy(info->m_szPersonDisk, _personalinfo::kTextChars, m_DiskStatus.m_sPersonDisk);
}

bool CPersonal::GetFromUserInfo(_personalinfo* info, const wchar_t* path)
{
    if (!info)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nID = info->m_dwID;
    m_nTypeID = info->m_dwTypeID;
    m_nParentDiskID = info->m_dwParentDiskID;
    m_nIsSystemDisk = info->m_bIsSystemDisk;
    m_bDisable = info->m_bDisable;
    m_nLoginTimes = info->m_dwLoginTimes;
    m_DiskStatus.m_tLastLoginTime = info->m_tLastLoginTime;
    m_nLastLoginIP = info->m_dwLastLoginIP;
    m_DiskStatus.m_nPersonDiskLetter = info->m_nPersonDiskLetter;
    m_DiskStatus.m_nPersonDiskCapacity = info->m_nPersonDiskCapacity;
    m_DiskStatus.m_nPersonDiskFileSize = info->m_nPersonDiskFileSize;
    m_sName = FieldText(info->m_szName);
    m_sPassword = FieldText(info->m_szPassword);
    // A non-null path overrides the request's m_szPersonDisk. m_bNewPersonDisk is passed as the
    // mode, so a non-zero value discards the old cache lists even when the path is unchanged.
    CPersonalDisk::UpdatePersonalDisk(&m_DiskStatus, path ? std::wstring(path) : FieldText(info->m_szPersonDisk),
                                      info->m_bNewPersonDisk);
    m_DiskStatus.m_tLastWriteTime = info->m_tLastWriteTime;
    return true;
}

// ---- passwords -------------------------------------------------------------

bool CPersonal::CheckPassword(const std::string& text, bool hashed, uint8_t identifier, const std::string& challenge)
{
    // The password is copied under the lock, so the MD5 work and the comparison run without
    // holding m_mutex.
    std::wstring password;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bDisable)
            return false;
        password = m_sPassword;
    }
    if (hashed)
        return stringicmp(CHAPResponse(password, identifier, challenge), text.c_str()) == 0;
    const std::string narrow = ws2s(password);
    // A password the locale cannot spell must not turn into the empty one.
    if (narrow.empty() && !password.empty())
        return false;
    return stringicmp(narrow, text.c_str()) == 0;
}

bool CPersonal::ChangePassword(const std::wstring& oldPassword, const std::wstring& newPassword)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old password must match exactly, case included, unlike CheckPassword's case-insensitive
    // comparison of the plain form.
    if (oldPassword != m_sPassword || newPassword == oldPassword)
        return false;
    m_sPassword = newPassword;
    // This saves as an update (add 0) and writes the settings file (saveFile 1). The new password
    // stays in memory even when the save fails.
    return SaveToOption_(0, 1, nullptr);
}

// ---- disk ------------------------------------------------------------------

bool CPersonal::OpenPersonalDisk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return OpenPersonalDisk_();
}

bool CPersonal::OpenPersonalDisk_()
{
    const std::wstring& path = m_DiskStatus.m_sPersonDisk;
    // This returns false both for a missing path and for a disk that is already open. HoldDisk
    // therefore ignores the result and checks IsOpen itself.
    if (path.empty() || (m_pDisk && m_pDisk->IsOpen()))
        return false;
    int format = 0;
    // format stays 0 when the image type cannot be determined.
    Get_DiskFile_Type(WidePath(path), &format);
    // An m_nIsSystemDisk of 2 makes a child disk. It opens only from a VHD image, and only over a
    // parent the server has open as a system disk.
    const bool child = m_nIsSystemDisk == 2;
    std::shared_ptr<CVirtualDisk> base;
    if (child)
    {
        if (m_nParentDiskID == 0 || format != DISK_FORMAT_VHD)
            return false;
        base = m_Server.GetDisk(m_nParentDiskID, 0);
        if (!base || !base->IsOpen() || !base->m_bIsSystemDisk)
            return false;
    }
    // The CVirtualDisk object is created once and reused across later open and close cycles.
    if (!m_pDisk)
        m_pDisk = std::make_shared<CVirtualDisk>(m_Server);
    _diskpara para;
    para.OpenKind = child ? DISK_OPEN_USER_CHILD : DISK_OPEN_USER_IMAGE;
    para.Type = static_cast<uint8_t>(format);
    para.IsSystemDisk = m_nIsSystemDisk;
    para.IsPersonal = child ? 1 : 0;
    para.ClientLetter = static_cast<uint32_t>(m_DiskStatus.m_nPersonDiskLetter);
    para.ID = m_nID;
    para.Class = m_nTypeID;
    para.PersonalID = m_nParentDiskID;
    // DownDisk gets a plain pointer, null for a non-child disk; m_pDownDisk is what keeps the base
    // alive.
    para.DownDisk = base.get();
    // The disk name is the image file name without folder or extension: "users/ann.vhd" gives
    // "ann".
    para.Name = WidePath(path).stem().wstring();
    para.DiskPath = path;
    if (!m_pDisk->Open(&para))
        return false;
    // The child reads through the base by plain pointer: keep the base alive.
    m_pDownDisk = std::move(base);
    return true;
}

void CPersonal::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_();
}

void CPersonal::Close_()
{
    // A disk stays open while the user is online or any HoldDisk caller has not released it.
    if (!m_pDisk || !m_pDisk->IsOpen() || m_bOnline || m_DiskStatus.m_nUseCount != 0)
        return;
    m_pDisk->Close(false, false, nullptr);
    // The base reference is dropped only after the child has closed, because the child reads
    // through it until then.
    m_pDownDisk.reset();
}

std::shared_ptr<CVirtualDisk> CPersonal::HoldDisk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The disk is opened on demand. The result is ignored because an already open disk also
    // returns false.
    OpenPersonalDisk_();
    // At 255 holders further holds are refused with an empty pointer.
    if (!m_pDisk || !m_pDisk->IsOpen() || m_DiskStatus.m_nUseCount >= 255)
        return nullptr;
    ++m_DiskStatus.m_nUseCount;
    return m_pDisk;
}

void CPersonal::ReleaseDisk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // This guards against underflow: an extra release at 0 leaves the count at 0.
    if (m_DiskStatus.m_nUseCount > 0)
        --m_DiskStatus.m_nUseCount;
    // The last release of an offline user's disk closes it.
    Close_();
}

// ---- state -----------------------------------------------------------------

bool CPersonal::SetOnline(uint8_t online, uint32_t ip, uint32_t computerID, boost::json::object* reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SetOnline_(online, ip, computerID, reply);
}

bool CPersonal::SetOnline_(uint8_t online, uint32_t ip, uint32_t computerID, boost::json::object* reply)
{
    // Repeating the current state returns false without saving, so a second login does not count
    // another login.
    if (online == m_bOnline)
        return false;
    if (online)
    {
        m_bOnline = 1;
        // Each login stamps the time and adds one to the login count. An ip of 0 keeps the
        // previous last-login address.
        m_DiskStatus.m_tLastLoginTime = static_cast<int64_t>(std::time(nullptr));
        ++m_nLoginTimes;
        if (ip)
            m_nLastLoginIP = ip;
        m_nOnlineComputerID = computerID;
        // A login always updates the record and writes the settings file, filling reply with the
        // saved record.
        return SaveToOption_(0, 1, reply);
    }
    m_bOnline = 0;
    m_nOnlineComputerID = 0;
    // The written bytes are read before Close_ may close the disk. m_bOnline is already 0, so
    // Close_ can close it now when no holder remains.
    const bool open = m_pDisk && m_pDisk->IsOpen();
    const uint64_t written = open ? static_cast<uint64_t>(m_pDisk->m_WriteTick.GetCount()) * kSectorBytes : 0;
    Close_();
    // A disk written within the second of its last recorded time still moves on.
    if (!m_DiskStatus.CheckLastWriteTimeOnClose(written != 0))
        return false;
    return SaveToOption_(0, 1, reply);
}

CPersonal::Transfer CPersonal::Transfer_()
{
    Transfer figures;
    // An offline user or a closed disk gives all-zero figures.
    if (!m_bOnline || !m_pDisk || !m_pDisk->IsOpen())
        return figures;
    figures.read = static_cast<uint64_t>(m_pDisk->m_ReadTick.GetCount()) * kSectorBytes;
    figures.written = static_cast<uint64_t>(m_pDisk->m_WriteTick.GetCount()) * kSectorBytes;
    // speed is the sum of the read and write speeds, cut to 32 bits.
    figures.speed = static_cast<uint32_t>(m_pDisk->m_ReadTick.GetSpeed() + m_pDisk->m_WriteTick.GetSpeed());
    return figures;
}

void CPersonal::SetUserStatus(_userstatus* status)
{
    if (!status)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    *status = _userstatus();
    status->m_dwID = m_nID;
    status->m_bOnline = m_bOnline;
    status->m_tOnlineTime = m_DiskStatus.m_tLastLoginTime;
    // Transfer_ runs under the m_mutex taken above, as its trailing "_" requires.
    const Transfer figures = Transfer_();
    status->m_nReadSize = figures.read;
    status->m_dwReadSpeed = figures.speed;
    status->m_nWriteSize = figures.written;
}

bool CPersonal::SaveToOption(int add, int saveFile, boost::json::object* reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SaveToOption_(add, saveFile, reply);
}

bool CPersonal::SaveToOption_(int add, int saveFile, boost::json::object* reply)
{
    // The caller holds m_mutex and the settings mutex is taken inside it, matching the lock order
    // of the header.
    COptionISCSI& option = m_Server.m_Option;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        auto section = option.GetOptionSub(OPTSUB_Personal);
        // A missing personal-user section fails without any change.
        if (!section.first || !section.second)
            return false;
        CListDataBase& table = *section.second;
        TreeListItemPtr record;
        if (add)
        {
            record = table.NewListDataItem();
            // Save fills every column first. When m_nID is 0 the ID column is then overwritten
            // with the table's next free ID.
            Save(record);
            if (m_nID == 0)
                record->SetItemDataValU(1, table.GetNewID());
            ListDataResult added = table.AddListData(record);
            if (!added.first)
                return false;
            // AddListData may return the item the table actually keeps. That item is used when
            // present, so m_nID and the reply reflect the stored record.
            record = added.second ? added.second : record;
            m_nID = static_cast<uint32_t>(record->GetItemDataVal(1));
        }
        else
        {
            ListDataResult found = table.GetListData(m_nID);
            if (!found.first || !found.second)
                return false;
            record = found.second;
            Save(record);
            table.UpdateListData(record);
        }
        if (reply)
        {
            // reply is cleared first so it holds only this record's columns.
            reply->clear();
            record->Export(*reply, -1, NotPassword);
        }
    }
    // The settings file is written after the section lock is released. With saveFile 0 only the
    // in-memory table changes.
    return saveFile ? option.Save() : true;
}

// ---- status row ------------------------------------------------------------

template <class Put>
void CPersonal::StatusRow_(Put put)
{
    // Both JSON forms share these keys and their order. The transfer keys appear only for an
    // online user.
    put("ID", static_cast<uint64_t>(m_nID));
    put("Online", static_cast<int64_t>(m_bOnline ? 1 : 0));
    put("LastLoginTime", static_cast<int64_t>(m_DiskStatus.m_tLastLoginTime));
    if (m_bOnline)
    {
        const Transfer figures = Transfer_();
        put("ReadSpeed", static_cast<uint64_t>(figures.speed));
        put("ReadSize", figures.read);
        put("WriteSize", figures.written);
    }
    put("TypeID", static_cast<uint64_t>(m_nTypeID));
    put("LastModify", static_cast<int64_t>(m_tLastModify));
}

bool CPersonal::GetPersonalStatus(boost::json::array& rows)
{
    boost::json::object row;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The generic lambda takes whatever type StatusRow_ casts each value to, so the JSON
        // number kind follows those casts.
        StatusRow_([&row](const char* key, auto value) { row[key] = value; });
    }
    // The row is appended after m_mutex is released.
    rows.push_back(std::move(row));
    return true;
}

bool CPersonal::GetPersonalStatus(rapidjson::Value& rows, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value row(rapidjson::kObjectType);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        StatusRow_([&](const char* key, auto value) {
            // StringRef does not copy the key, which holds here because every key is a string
            // literal.
            row.AddMember(rapidjson::StringRef(key), rapidjson::Value(value), allocator);
        });
    }
    // A rows value that is not an array is reset to an empty array, discarding its previous
    // content.
    if (!rows.IsArray())
        rows.SetArray();
    rows.PushBack(row, allocator);
    return true;
}
