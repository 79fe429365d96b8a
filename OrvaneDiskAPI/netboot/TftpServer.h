// The TFTP server of the network boot, UDP port 69 on each server address.
// It admits read requests for the built-in boot programs and scripts, the
// per-client "menu.ipxe" (generated once per client and cached until the
// registry drops it) and "newip.ipxe" (generated at every request), and
// write requests that upload a disk image. It knows nothing of computers:
// first-stage and upload requests are put to the registry's event callback,
// which may refuse them, and the end of every transfer is reported there.
//
// Every transfer runs in a remote_pack with a socket of its own; the server
// sockets only see requests. Requests that are malformed, ask for another
// name or mode, or upload without tsize get no answer at all.
//
// Lock order: m_SocketLock, m_MenuLock, m_TransferLock, a transfer's mutex.
// End events are posted, so the registry never runs under a TFTP lock for
// them; request events run synchronously under m_SocketLock (shared).
//
// Make it with std::make_shared: handlers hold the server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "OrvaneDiskAPI/netboot/BootFiles.h"
#include "OrvaneDiskAPI/netboot/BootInfo.h"
#include "OrvaneDiskAPI/netboot/TftpPacket.h"
#include "OrvaneDiskAPI/netboot/TftpTransfer.h"
#include "OrvaneDll/foundation/DeadlineTimer.h"

class CiSCSIServer;

// The event handed to the registry.
struct TFTPCALLBACK
{
    uint32_t m_nEvent = 0;     // 1: a first-stage program or an upload is asked for (the answer decides); 0: a transfer ended
    uint32_t m_nWrite = 0;     // 0 download, 1 upload
    uint32_t m_nComplete = 0;  // event 0: every block of the transfer went through
    uint32_t m_dwIP = 0;       // client IPv4, host order
    // Event 1: the requested name; event 0: the full image path of an
    // upload, the file name of a download, empty without a file.
    std::wstring m_sFileName;
};

class CTftpServer : public std::enable_shared_from_this<CTftpServer>
{
public:
    static constexpr uint16_t kPort = 69;
    static constexpr size_t kMaxAddresses = 32;
    static constexpr size_t kReceiveSlots = 20;
    static constexpr int kBindTries = 30;
    static constexpr uint32_t kTickMs = 500;
    static constexpr uint32_t kResendMs = 500;
    static constexpr uint32_t kMaxSends = 60;
    // Ticks a finished upload keeps its socket to answer the client's closing block.
    static constexpr uint32_t kLingerTicks = 2;
    static constexpr size_t kBootFileCount = bootfiles::kCount;
    // Transfers running at once: each holds a socket and buffers, and a
    // flood of requests from new ports must not use up the descriptors.
    static constexpr size_t kMaxTransfers = 256;

    // Result non-zero: go on; for an event 1, 0 refuses the request.
    using EventCallback = std::function<int(TFTPCALLBACK*)>;
    using UploadFolderCallback = std::function<boost::filesystem::path()>;
    // (server IPv4, client IPv4, personal-user flag, file name) -> the
    // script's UTF-8 bytes, or empty.
    using MenuCallback =
        std::function<std::shared_ptr<std::vector<uint8_t>>(uint32_t, uint32_t, int, const std::wstring&)>;
    // Whether the personal user of that name has a system disk.
    using UserCallback = std::function<bool(const std::wstring&)>;
    using SleepFunc = std::function<void(uint32_t milliseconds)>;

    // Upload images are made with `core` (they never call into it).
    CTftpServer(boost::asio::io_context& service, CiSCSIServer& core);
    ~CTftpServer();
    CTftpServer(const CTftpServer&) = delete;
    CTftpServer& operator=(const CTftpServer&) = delete;

    // Binds port 69 on the first `count` host-order addresses (at most 32)
    // and, when one is bound, stores the callbacks, loads the boot files,
    // starts receiving and the 500 ms tick. May run again: the old sockets
    // are dropped first. True when at least one address is bound.
    bool Init(const uint32_t* addresses, int count, EventCallback event, UploadFolderCallback uploadFolder,
              MenuCallback makeMenu, UserCallback userHaveSystem);
    // Closes the server sockets, clears the menu caches and ends every
    // transfer (each reports its end).
    void Stop();

    // Bytes of the fixed boot file of that name; 0 for any other name,
    // "menu.ipxe" and "newip.ipxe" included.
    int GetFilesize(const std::wstring& name);
    // True when "logo.png" comes from a host file or there is none.
    bool IsShowLogoAtBoot();
    // Drops the client's cached menus, so the next is made anew. 1.
    int OnDelBootMenu(uint32_t clientIP);
    // The first transfer of the client address: bytes of the last tick and
    // the total sent (download) or received (upload). Null pointers are
    // skipped; false when the address has no transfer.
    bool GetUserSendRecvSize(uint32_t clientIP, uint32_t* tickBytes, uint64_t* sent, uint64_t* received);

    // 0 without an event callback; with `sync` the callback's result, else
    // the call is posted and the result is 1.
    int FunCallBack(const std::shared_ptr<TFTPCALLBACK>& event, int sync);
    int RunFunCallback(const std::shared_ptr<TFTPCALLBACK>& event);

    // The name of a slot of the boot-file table, as the DHCP server lists it.
    static const char* BootFileName(size_t slot) { return bootfiles::TableName(slot); }

    // Where host files that replace built-in ones are looked for (the
    // program's folder unless set); read at Init.
    void SetProgramFolder(const boost::filesystem::path& folder);
    // Port 69 unless set before Init; 0 lets the system pick one.
    void SetListenPort(uint16_t port) { m_nListenPort = port; }
    // Local port of a bound server socket; 0 when there is none.
    uint16_t GetListenPort(size_t socketIndex);

    // One tick now, as the timer runs it.
    void Tick();
    // A datagram received on server socket `socketIndex` (the receive path
    // calls it with the socket lock held; tests and the fuzzer call it
    // directly).
    void HandleRequest(size_t socketIndex, const uint8_t* data, size_t length,
                       const boost::asio::ip::udp::endpoint& sender);

    // The transfer table.
    bool CheckPoint(const boost::asio::ip::udp::endpoint& client);
    std::shared_ptr<remote_pack> GetRemotepack(const boost::asio::ip::udp::endpoint& client);
    bool DeleteUdppoint(const boost::asio::ip::udp::endpoint& client);
    size_t TransferCount();
    // A datagram that arrived on a transfer's socket.
    int DecodeConnectDataClient(const std::shared_ptr<remote_pack>& transfer, const uint8_t* data, size_t length);

    // A request over kMaxTransfers is answered with this ERROR packet.
    static constexpr const char* kBusyMessage = "Server busy";

    // Waits between bind attempts; tests record instead of sleeping.
    SleepFunc m_Sleep;

private:
    struct receive_pack
    {
        std::array<uint8_t, tftp::kRequestBufferSize> m_Data{};
        boost::asio::ip::udp::endpoint m_Sender;
    };
    struct receive_info
    {
        std::vector<std::shared_ptr<receive_pack>> m_Slots;
        std::shared_ptr<boost::asio::ip::udp::socket> m_pSocket;
        uint32_t m_nAddress = 0;  // host order, as bound
        std::mutex m_ReceiveLock;  // receives are started from several threads
    };
    using TransferMap = std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<remote_pack>>;

    bool bindip(uint32_t address, uint16_t port);
    void start_receive();
    void start_receive(const std::shared_ptr<receive_info>& info, const std::shared_ptr<receive_pack>& slot);
    void handle_receive(const std::shared_ptr<receive_info>& info, const std::shared_ptr<receive_pack>& slot,
                        const boost::system::error_code& error, size_t bytes);
    void DecodeConnectData(const receive_info& info, const uint8_t* data, size_t length,
                           const boost::asio::ip::udp::endpoint& sender);
    // An ERROR packet from the server socket to a request's sender.
    void SendRequestError(const receive_info& info, const boost::asio::ip::udp::endpoint& sender, uint16_t code,
                          const char* message);
    void DecodeRequest(const receive_info& info, const uint8_t* data, size_t length,
                       const boost::asio::ip::udp::endpoint& sender);
    std::shared_ptr<boot_info> GetBootFile(const receive_info& info, const requesthead_& head, uint32_t client);
    std::shared_ptr<boot_info> FindBootFile(uint32_t client, bool personal, const std::string& name);
    std::shared_ptr<boot_info> LoadFile(size_t slot);
    void CopyCallbacks(EventCallback* event, UploadFolderCallback* folder, MenuCallback* menu, UserCallback* user);

    // Transfer side (TftpServerTransfer.cpp).
    std::shared_ptr<remote_pack> GetNewRemotePoint(const receive_info& info, const requesthead_& head,
                                                   const boost::asio::ip::udp::endpoint& client,
                                                   std::unique_lock<std::recursive_mutex>& locked);
    bool DeleteUdppoint(const std::shared_ptr<remote_pack>& transfer);
    void DeleteUdppoint_(TransferMap::iterator it);
    bool CheckTimeoutRemotePoint();
    void handle_send(const std::shared_ptr<remote_pack>& transfer, const std::shared_ptr<_blockbuffer>& block,
                     size_t bytes, remote_pack::SentPacket_ packet);
    void DecodeAcknow(const std::shared_ptr<remote_pack>& transfer, const uint8_t* data, size_t length);
    void DecodeData(const std::shared_ptr<remote_pack>& transfer, const uint8_t* data, size_t length);
    // Replaces whatever the transfer holds by an ERROR packet; the transfer
    // ends once it has gone out. The transfer's mutex is held.
    void FailTransfer(remote_pack& transfer, uint16_t code, const char* message);
    // The last ACK of an upload went out: close and keep the image and
    // report the end; the socket lingers. The transfer's mutex is held.
    void FinishUpload(remote_pack& transfer);
    void PostEndEvent(uint32_t write, uint32_t complete, uint32_t ip, std::wstring path);

    boost::asio::io_context& m_Service;
    CiSCSIServer& m_Core;
    std::vector<std::shared_ptr<receive_info>> m_Sockets;
    boost::shared_mutex m_SocketLock;
    TransferMap m_Transfers;
    boost::shared_mutex m_TransferLock;
    std::map<uint32_t, std::shared_ptr<boot_info>> m_MenuCache;
    std::map<uint32_t, std::shared_ptr<boot_info>> m_UserMenuCache;
    boost::shared_mutex m_MenuLock;
    // The callbacks are copied out under this lock and called without it:
    // a request event runs while m_SocketLock is held shared already.
    std::mutex m_CallbackLock;
    EventCallback m_fnEvent;
    UploadFolderCallback m_fnUploadFolder;
    MenuCallback m_fnMakeMenu;
    UserCallback m_fnUserHaveSystem;
    std::array<std::shared_ptr<boot_info>, bootfiles::kCount> m_BootFiles;  // under m_SocketLock
    std::shared_ptr<CDeadlineTimerSafe<CTftpServer, boost::shared_mutex>> m_pTimer;
    boost::filesystem::path m_ProgramFolder;
    uint16_t m_nListenPort = kPort;
};
