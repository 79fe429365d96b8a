// The server side of CTftpServer: sockets, requests, boot files, menus and
// the registry callbacks. The transfers are in TftpServerTransfer.cpp.
#include "OrvaneDiskAPI/netboot/TftpServer.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/netboot/BootUpload.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

using boost::asio::ip::udp;

namespace
{
// Formats an error as its message followed by its numeric value in parentheses, as
// "message(value)", for the bind log lines.
std::wstring ErrorText(const boost::system::error_code& error)
{
    return utf82ws(error.message()) + L"(" + std::to_wstring(error.value()) + L")";
}

// Compares whole names with strcasecmp, so the case of ASCII letters is ignored and a prefix never
// matches.
bool SameName(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}
}  // namespace

// m_Sleep blocks the calling thread by default. The timer shares m_TransferLock. m_ProgramFolder
// starts as the module's folder, and LoadFile reads it only at Init.
CTftpServer::CTftpServer(boost::asio::io_context& service, CiSCSIServer& core)
    : m_Sleep([](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      m_Service(service),
      m_Core(core),
      m_pTimer(std::make_shared<CDeadlineTimerSafe<CTftpServer, boost::shared_mutex>>(service, m_TransferLock)),
      m_ProgramFolder(GetModuleFolder())
{
}

CTftpServer::~CTftpServer()
{
    // The callback is cleared before Cancel, so a tick that is still due finds nothing to call on
    // a server being destroyed.
    m_pTimer->m_Callback = nullptr;
    m_pTimer->Cancel();
    for (auto& info : m_Sockets)
    {
        boost::system::error_code ignored;
        if (info->m_pSocket->is_open())
            info->m_pSocket->close(ignored);
    }
}

void CTftpServer::SetProgramFolder(const boost::filesystem::path& folder)
{
    // Taken exclusively because Init reads the folder under the same lock while it loads the boot
    // files.
    boost::unique_lock<boost::shared_mutex> lock(m_SocketLock);
    m_ProgramFolder = folder;
}

uint16_t CTftpServer::GetListenPort(size_t socketIndex)
{
    boost::shared_lock<boost::shared_mutex> lock(m_SocketLock);
    // An index past the bound sockets gives 0, the same as a local_endpoint error. With a listen
    // port of 0 the result is the port the system picked.
    if (socketIndex >= m_Sockets.size())
        return 0;
    boost::system::error_code error;
    const udp::endpoint local = m_Sockets[socketIndex]->m_pSocket->local_endpoint(error);
    return error ? 0 : local.port();
}

// ---- Start and stop -----------------------------------------------------------

bool CTftpServer::Init(const uint32_t* addresses, int count, EventCallback event, UploadFolderCallback uploadFolder,
                       MenuCallback makeMenu, UserCallback userHaveSystem)
{
    // Kept outside the socket-lock block so the timer is started only after m_SocketLock is
    // released.
    bool started = false;
    {
        boost::unique_lock<boost::shared_mutex> lock(m_SocketLock);
        for (auto& info : m_Sockets)
        {
            // Each old socket is closed under its receive lock, so no start_receive can arm it at
            // the same moment. Its pending receives end with operation_aborted, which
            // handle_receive drops.
            std::lock_guard<std::mutex> guard(info->m_ReceiveLock);
            boost::system::error_code ignored;
            info->m_pSocket->close(ignored);
        }
        m_Sockets.clear();
        // count is clamped to 0..32, so -5 binds nothing and 40 binds the first 32. A null
        // `addresses` binds nothing and Init returns false.
        const int n = std::min<int>(std::max(count, 0), int(kMaxAddresses));
        for (int i = 0; addresses && i < n; ++i)
            bindip(addresses[i], m_nListenPort);
        started = !m_Sockets.empty();
        // When nothing is bound, the earlier callbacks and boot files stay as they were.
        if (started)
        {
            {
                std::lock_guard<std::mutex> guard(m_CallbackLock);
                m_fnEvent = std::move(event);
                m_fnUploadFolder = std::move(uploadFolder);
                m_fnMakeMenu = std::move(makeMenu);
                m_fnUserHaveSystem = std::move(userHaveSystem);
            }
            for (size_t slot = 0; slot < bootfiles::kCount; ++slot)
                m_BootFiles[slot] = slot == bootfiles::kNewIpSlot ? nullptr : LoadFile(slot);
            start_receive();
        }
    }
    if (started)
    {
        boost::unique_lock<boost::shared_mutex> lock(m_TransferLock);
        // CheckTimeoutRemotePoint runs every 500 ms under the timer. Stop clears the callback, and
        // this Start sets it again.
        m_pTimer->Start(boost::posix_time::milliseconds(kTickMs), [this] { return CheckTimeoutRemotePoint(); },
                        weak_from_this());
    }
    return started;
}

void CTftpServer::Stop()
{
    {
        // Closing the server sockets first means no new request can add a transfer while the table
        // is emptied below.
        boost::unique_lock<boost::shared_mutex> lock(m_SocketLock);
        for (auto& info : m_Sockets)
        {
            std::lock_guard<std::mutex> guard(info->m_ReceiveLock);
            boost::system::error_code ignored;
            info->m_pSocket->close(ignored);
        }
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(m_MenuLock);
        m_MenuCache.clear();
        m_UserMenuCache.clear();
    }
    boost::unique_lock<boost::shared_mutex> lock(m_TransferLock);
    m_pTimer->m_Callback = nullptr;
    m_pTimer->Cancel();
    // DeleteUdppoint_ removes the entry it is given, so the loop ends once every transfer has been
    // ended.
    while (!m_Transfers.empty())
        DeleteUdppoint_(m_Transfers.begin());
}

bool CTftpServer::bindip(uint32_t address, uint16_t port)
{
    const std::wstring addressText = ip2wstring(address);
    const udp::endpoint endpoint(boost::asio::ip::address_v4(address), port);
    // Up to 30 attempts. The waits after failures are 100, 200 … 3000 ms, and 30 failures wait
    // 46,500 ms in all.
    for (int attempt = 1; attempt <= kBindTries; ++attempt)
    {
        auto socket = std::make_shared<udp::socket>(m_Service);
        boost::system::error_code error;
        socket->open(udp::v4(), error);
        if (error)
            ORVANE_LOG(L"ERROR!!! Tftp open error, code:" << ErrorText(error));
        if (!error)
        {
            // Set between open and bind, and only when open succeeded. Each step runs only while
            // error is still clear.
            socket->set_option(udp::socket::reuse_address(true), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Tftp set_option reuse_address error, code:" << ErrorText(error));
        }
        if (!error)
        {
            socket->bind(endpoint, error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Tftp bind error, code:" << ErrorText(error) << L" ,bind address:" << addressText
                                                              << L" , port:" << port << L" , times:" << attempt);
        }
        if (!error)
        {
            // A socket is recorded only once bound. Its host-order address is later handed to the
            // menu callback as the server address.
            auto info = std::make_shared<receive_info>();
            info->m_pSocket = std::move(socket);
            info->m_nAddress = address;
            m_Sockets.push_back(std::move(info));
            ORVANE_LOG(L"TFTP bind success on address:" << addressText << L" , port:" << port);
            return true;
        }
        boost::system::error_code ignored;
        // The failed socket is closed before the wait, so each attempt starts with a fresh socket.
        socket->close(ignored);
        // With m_Sleep empty, the attempts follow each other without a pause.
        if (m_Sleep)
            m_Sleep(uint32_t(attempt) * 100);
    }
    ORVANE_LOG(L"TFTP bind fail on address:" << addressText << L" , port:" << port);
    return false;
}

// ---- Receiving ----------------------------------------------------------------

void CTftpServer::start_receive()
{
    for (auto& info : m_Sockets)
    {
        // Tops each socket up to 20 slots and keeps the existing ones. Each slot has its own
        // buffer and sender, so 20 receives can be outstanding per socket.
        while (info->m_Slots.size() < kReceiveSlots)
            info->m_Slots.push_back(std::make_shared<receive_pack>());
        for (auto& slot : info->m_Slots)
            start_receive(info, slot);
    }
}

void CTftpServer::start_receive(const std::shared_ptr<receive_info>& info, const std::shared_ptr<receive_pack>& slot)
{
    // Checking is_open and arming under the same lock that Init and Stop close under keeps a
    // closed socket from being armed. That ends the slot's chain.
    std::lock_guard<std::mutex> guard(info->m_ReceiveLock);
    if (!info->m_pSocket->is_open())
        return;
    // Zeroed so that no bytes of an earlier datagram remain past the new one's length.
    slot->m_Data.fill(0);
    info->m_pSocket->async_receive_from(
        boost::asio::buffer(slot->m_Data), slot->m_Sender,
        [self = shared_from_this(), info, slot](const boost::system::error_code& error, size_t bytes) {
            self->handle_receive(info, slot, error, bytes);
        });
}

void CTftpServer::handle_receive(const std::shared_ptr<receive_info>& info, const std::shared_ptr<receive_pack>& slot,
                                 const boost::system::error_code& error, size_t bytes)
{
    // Only an aborted receive stops the chain. Any other error still rearms the slot below.
    if (error == boost::asio::error::operation_aborted)
        return;  // the socket was closed
    {
        // Held shared during decoding, so Init and Stop cannot clear m_Sockets meanwhile. The
        // registry's request event runs under it.
        boost::shared_lock<boost::shared_mutex> lock(m_SocketLock);
        if (!error && bytes >= 1)
            DecodeConnectData(*info, slot->m_Data.data(), bytes, slot->m_Sender);
    }
    start_receive(info, slot);
}

void CTftpServer::HandleRequest(size_t socketIndex, const uint8_t* data, size_t length, const udp::endpoint& sender)
{
    boost::shared_lock<boost::shared_mutex> lock(m_SocketLock);
    if (socketIndex < m_Sockets.size())
        DecodeConnectData(*m_Sockets[socketIndex], data, std::min(length, tftp::kRequestBufferSize), sender);
}

void CTftpServer::DecodeConnectData(const receive_info& info, const uint8_t* data, size_t length,
                                    const udp::endpoint& sender)
{
    // The length check comes before data[1] is read. Only an RRQ or WRQ passes; ACK, DATA or
    // anything else sent to the server port is dropped without an answer.
    if (length <= 1 || data[0] != 0 || (data[1] != tftp::kOpRRQ && data[1] != tftp::kOpWRQ))
        return;
    // A client asking again from the same endpoint gave up its transfer.
    DeleteUdppoint(sender);
    // The receive cuts a longer datagram to its buffer: answered from what
    // is left, the client would get a file it did not ask for.
    if (length > tftp::kMaxRequestSize)
    {
        // A request of 513 to 516 bytes, or any longer datagram cut to 516, gets ERROR 4.
        SendRequestError(info, sender, tftp::kErrorIllegal, "Request too long");
        return;
    }
    DecodeRequest(info, data, length, sender);
}

void CTftpServer::SendRequestError(const receive_info& info, const udp::endpoint& sender, uint16_t code,
                                   const char* message)
{
    const std::string packet = MakeErrorPacket(code, message);
    boost::system::error_code error;
    // Sent synchronously from the server socket; a send error is ignored.
    info.m_pSocket->send_to(boost::asio::buffer(packet), sender, 0, error);
}

// ---- Requests -----------------------------------------------------------------

void CTftpServer::DecodeRequest(const receive_info& info, const uint8_t* data, size_t length,
                                const udp::endpoint& sender)
{
    requesthead_ head;
    if (!ParseRequestHead(data, length, head))
    {
        // Only a non-numeric value of a known option gets ERROR 8. Every other parse failure gets
        // no answer.
        if (head.m_bBadOption)
            SendRequestError(info, sender, tftp::kErrorOption, "Bad option value");
        return;
    }
    const bool write = head.m_nOpcode == tftp::kOpWRQ;
    // A WRQ needs an upload name and a tsize of 0 or more, so one without tsize (-1) is dropped
    // silently. An RRQ needs an admitted name.
    if (write ? (!IsUploadName(head.m_sFileName, nullptr) || head.m_nTSize < 0)
              : !IsAdmittedReadName(head.m_sFileName))
        return;
    // The client is kept as a 32-bit address, so an IPv6 sender is dropped.
    if (!sender.address().is_v4())
        return;
    const uint32_t client = sender.address().to_v4().to_uint();
    // Refused before the registry hears of it, so no upload is admitted.
    if (TransferCount() >= kMaxTransfers)
    {
        // The busy refusal uses error code 0.
        const std::string packet = MakeErrorPacket(0, kBusyMessage);
        boost::system::error_code ignored;
        if (info.m_pSocket)
            info.m_pSocket->send_to(boost::asio::buffer(packet), sender, 0, ignored);
        return;
    }

    // Only uploads and first-stage programs are put to the registry, and synchronously. A result
    // of 0 refuses the request: it is logged and the client gets no answer.
    if (write || IsFirstStageName(head.m_sFileName))
    {
        auto event = std::make_shared<TFTPCALLBACK>();
        event->m_nEvent = 1;
        event->m_nWrite = write ? 1 : 0;
        event->m_dwIP = client;
        event->m_sFileName = utf82ws(head.m_sFileName);
        if (FunCallBack(event, 1) == 0)
        {
            ORVANE_LOG(L"ERROR!!! Tftp Decode Request failure, opcode:" << head.m_nOpcode << L", Filename:"
                                                                        << event->m_sFileName << L", Remote IP:"
                                                                        << ip2wstring(client));
            return;
        }
    }

    // GetNewRemotePoint fills this lock, and it is held until DecodeRequest returns. The steps
    // below, like FailTransfer, expect the transfer's mutex held.
    std::unique_lock<std::recursive_mutex> locked;
    auto transfer = GetNewRemotePoint(info, head, sender, locked);
    if (!transfer)
    {
        // The registry marked the upload as running when it admitted it:
        // without a transfer to end it, the end is told here.
        if (write)
            PostEndEvent(1, 0, client, std::wstring());
        return;
    }
    if (!transfer->m_pBootInfo)
    {
        // There is no boot file for the name, and the ERROR goes out over the transfer's own
        // socket.
        FailTransfer(*transfer, tftp::kErrorNotFound, "File not found");
        return;
    }
    // Applied before the block-count check, because the count depends on the block size.
    if (head.m_nBlkSize != -1)
        transfer->SetBlockSize(uint32_t(head.m_nBlkSize));
    if (transfer->m_nBlockCount == UINT32_MAX)
    {
        // More blocks than the 32-bit counters hold at this block size.
        if (write)
            transfer->m_pBootInfo->Close(1);
        transfer->m_pBootInfo.reset();
        FailTransfer(*transfer, tftp::kErrorNotFound, "File not found");
        return;
    }
    if (!write && head.m_nTSize != -1)
        head.m_nTSize = transfer->m_pBootInfo->GetValidDataSize();
    if (head.m_nUdpPort != -1)
        head.m_nUdpPort = transfer->LocalPort();
    uint8_t oack[tftp::kRequestBufferSize];
    const size_t oackLength = CreateAckReplay(oack, sizeof(oack), head);
    // With no option set the length is 2 and no OACK is queued.
    if (oackLength > tftp::kOptionsOffset)
        transfer->QueuePacket(0, oack, oackLength);
    transfer->m_nNextBlock = 1;
    if (!write)
    {
        // The first data is read before anything is sent. A read failure ends the transfer with
        // ERROR 1.
        transfer->EnsureOneBuffer();
        if (!transfer->ReadFileData())
        {
            FailTransfer(*transfer, tftp::kErrorNotFound, "File not found");
            return;
        }
    }
    transfer->SendNextBuffer();
}

std::shared_ptr<boot_info> CTftpServer::GetBootFile(const receive_info& info, const requesthead_& head,
                                                    uint32_t client)
{
    EventCallback event;
    UploadFolderCallback folder;
    MenuCallback makeMenu;
    UserCallback userHaveSystem;
    // The callbacks are copied once, so a concurrent Init replacing them does not change this
    // request halfway.
    CopyCallbacks(&event, &folder, &makeMenu, &userHaveSystem);

    std::string lookup = FormatBootFile(head.m_sFileName);
    // A name of only slashes, such as "///", formats to empty and is refused.
    if (lookup.empty())
        return nullptr;
    if (head.m_nOpcode == tftp::kOpWRQ)
        return folder ? MakeUploadImage(lookup, folder(), head.m_nTSize, m_Core) : nullptr;

    bool personal = false;
    if (EndsWithNoCase(lookup, ".user"))
    {
        // "abc.user" yields the user "abc". It is served as menu.ipxe, personal when that user has
        // a system disk. The 5 is the length of ".user".
        const std::string user = lookup.substr(0, lookup.size() - 5);
        personal = userHaveSystem ? userHaveSystem(utf82ws(user)) : false;
        lookup = "menu.ipxe";
    }
    auto file = FindBootFile(client, personal, lookup);
    // Without a menu callback, only the table and the cache can answer.
    if (file || !makeMenu)
        return file;
    const bool menu = SameName(lookup, "menu.ipxe");
    // Only the two script names are generated; any other unknown name is refused.
    if (!menu && !SameName(lookup, "newip.ipxe"))
        return nullptr;
    // info.m_nAddress is the server address the request arrived on.
    auto bytes = makeMenu(info.m_nAddress, client, personal ? 1 : 0, utf82ws(lookup));
    if (!bytes)
        return nullptr;
    file = std::make_shared<boot_info_buffer>(utf82ws(lookup), std::move(bytes));
    if (menu)
    {
        // A menu made meanwhile by another request of the client stays.
        boost::unique_lock<boost::shared_mutex> lock(m_MenuLock);
        // emplace keeps an existing entry, so the first menu made for a client wins and this one
        // is dropped. newip.ipxe is never cached.
        file = (personal ? m_UserMenuCache : m_MenuCache).emplace(client, file).first->second;
    }
    return file;
}

std::shared_ptr<boot_info> CTftpServer::FindBootFile(uint32_t client, bool personal, const std::string& name)
{
    // A table match returns its slot even when the slot is null, without looking at the menu
    // cache.
    for (size_t slot = 0; slot < bootfiles::kCount; ++slot)
        if (slot != bootfiles::kNewIpSlot && SameName(name, bootfiles::ServedName(slot)))
            return m_BootFiles[slot];
    if (SameName(name, "menu.ipxe"))
    {
        // Read under the shared menu lock. Personal and ordinary menus are cached apart, keyed by
        // client address.
        boost::shared_lock<boost::shared_mutex> lock(m_MenuLock);
        const auto& cache = personal ? m_UserMenuCache : m_MenuCache;
        auto it = cache.find(client);
        if (it != cache.end())
            return it->second;
    }
    return nullptr;
}

std::shared_ptr<boot_info> CTftpServer::LoadFile(size_t slot)
{
    const char* name = bootfiles::ServedName(slot);
    // A host file in the program folder takes precedence over the built-in data of the slot.
    auto host = std::make_shared<boot_info_file>(L"", m_ProgramFolder / name, 0, false);
    if (host->IsOpen())
        return host;
    const bootfiles::BuiltinData_ builtin = bootfiles::Builtin(slot);
    if (!builtin.m_pData)
        return nullptr;
    return std::make_shared<boot_info_mem>(utf82ws(name), builtin.m_pData, int64_t(builtin.m_nSize));
}

// ---- Queries of the core and the registry ---------------------------------------

int CTftpServer::GetFilesize(const std::wstring& name)
{
    const std::string narrow = ws2utf8(name);
    // The script names return 0 before any lookup, so the client-0 lookup below never reaches the
    // menu cache.
    if (SameName(narrow, "menu.ipxe") || SameName(narrow, "newip.ipxe"))
        return 0;
    boost::shared_lock<boost::shared_mutex> lock(m_SocketLock);
    auto file = FindBootFile(0, false, narrow);
    return file ? int(file->GetValidDataSize()) : 0;
}

bool CTftpServer::IsShowLogoAtBoot()
{
    boost::shared_lock<boost::shared_mutex> lock(m_SocketLock);
    const auto& logo = m_BootFiles[bootfiles::kMenuSlot];
    // True when the slot read here is empty or holds a boot_info_file rather than built-in bytes.
    return !logo || dynamic_cast<boot_info_file*>(logo.get()) != nullptr;
}

int CTftpServer::OnDelBootMenu(uint32_t clientIP)
{
    boost::unique_lock<boost::shared_mutex> lock(m_MenuLock);
    // Both of the client's menus are dropped. An address without entries is not an error, and the
    // result is 1 either way.
    m_MenuCache.erase(clientIP);
    m_UserMenuCache.erase(clientIP);
    return 1;
}

// ---- Registry callbacks -------------------------------------------------------

void CTftpServer::CopyCallbacks(EventCallback* event, UploadFolderCallback* folder, MenuCallback* menu,
                                UserCallback* user)
{
    std::lock_guard<std::mutex> guard(m_CallbackLock);
    // Each null pointer skips its callback.
    if (event)
        *event = m_fnEvent;
    if (folder)
        *folder = m_fnUploadFolder;
    if (menu)
        *menu = m_fnMakeMenu;
    if (user)
        *user = m_fnUserHaveSystem;
}

int CTftpServer::FunCallBack(const std::shared_ptr<TFTPCALLBACK>& event, int sync)
{
    EventCallback callback;
    CopyCallbacks(&callback, nullptr, nullptr, nullptr);
    // Checked first, so a posted call with no callback reports 0, not 1.
    if (!callback)
        return 0;
    if (sync)
        return RunFunCallback(event);
    // The posted run copies the callback again, so a callback replaced in the meantime is the one
    // that gets called.
    boost::asio::post(m_Service, [self = shared_from_this(), event] { self->RunFunCallback(event); });
    return 1;
}

int CTftpServer::RunFunCallback(const std::shared_ptr<TFTPCALLBACK>& event)
{
    EventCallback callback;
    CopyCallbacks(&callback, nullptr, nullptr, nullptr);
    // A null event, or no callback, gives 0.
    return callback && event ? callback(event.get()) : 0;
}
