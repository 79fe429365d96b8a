// The desktop window in its own network namespace against the real client
// service on 127.0.0.1:3267 (in this process): orvaneclient runs as uid
// 65534 on an Xvfb display (-nolisten tcp); xdotool types and clicks, each
// screenshot (ImageMagick import) is read back by tesseract, its geometry
// by xwininfo, and the main window is compared with a reviewed reference
// picture (compare -metric AE -fuzz 10%: at most 2% of the pixels differ).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
// The toolkit's version as the desktop program is built with it.
constexpr int wxMAJOR = 3, wxMINOR = 2;
constexpr int kDisplay = 71;
const std::string kDisplayName = ":" + std::to_string(kDisplay);
const std::string kRef = ORVANE_TEST_SRC_DIR "/ref";

class CWindowService : public CAdminClient
{
public:
    void InitHardwareInfo() override
    {
        CAdminClient::InitHardwareInfo();
        boost::mutex::scoped_lock lock(m_ClientLock);
        ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
        parameter.m_bIbftGrub = 2;
        parameter.m_sComputerName = L"lab&pc7";
        parameter.m_dwIP = 0xC0A80A07;
        m_bInitDone = true;
    }
    int handle_message_local_client(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Codes.emplace_back(msg->GetCommand(), msg->GetParam1());
        }
        return CAdminClient::handle_message_local_client(msg, connection);
    }
    size_t Count(uint16_t code, uint64_t p1)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::count(m_Codes.begin(), m_Codes.end(), std::make_pair(code, p1));
    }
    size_t CountCode(uint16_t code)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::count_if(m_Codes.begin(), m_Codes.end(), [&](auto& c) { return c.first == code; });
    }
    // The switch of the boot set is the boot manager's (tested there); here it is recorded.
    bool ChangeSuperUserMode(uint64_t subCommand) override { return ++m_nModeChanges, true; }
    std::atomic<int> m_nModeChanges{0};
    bool DesktopConnected()
    {
        boost::mutex::scoped_lock lock(m_ClientLock);
        return FindRemoteConnect(local_client) != nullptr;
    }
    std::atomic<bool> m_bInitDone{false};

private:
    std::mutex m_Mutex;
    std::vector<std::pair<uint16_t, uint64_t>> m_Codes;
};

std::string X(const std::string& command)
{
    return Trim(Shell("DISPLAY=" + kDisplayName + " " + command + " 2>/dev/null"));
}

class WindowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Own namespace: 3267 and the display's abstract socket are this test's alone.
        if (geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0)
            // One adapter: without any the desktop tries for 435 s before it dials.
            s_bNetns = ::Run("ip link set lo up && ip link add v0 type veth peer name v1 && "
                             "ip addr add 192.168.10.7/24 dev v0 && ip link set v1 up && ip link set v0 up") == 0;
    }
    void SetUp() override
    {
        if (!s_bNetns)
            GTEST_SKIP() << "needs root for a network namespace";
        if (::Run("command -v Xvfb xdotool xwininfo import tesseract compare >/dev/null") != 0)
            GTEST_SKIP() << "needs xvfb, xdotool, x11-utils, imagemagick, tesseract-ocr";
        m_Saved = ClientSystem();
        ClientSystem().sProgramFolder = m_Dir.path().string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        ClientSystem().reboot = [this] { return ++m_nReboots, true; };
        ClientSystem().powerOff = [] { return true; };
        fs::create_directories(m_Dir / "host" / "Boot");
        fs::create_directories(m_Dir / "home");
        ::Run("chown 65534:65534 '" + (m_Dir / "home").string() + "'; chmod 755 '" + m_Dir.path().string() + "'");
        fs::remove("/tmp/.X11-unix/X" + std::to_string(kDisplay));
        m_nXvfb = Spawn("exec Xvfb " + kDisplayName + " -nolisten tcp -screen 0 800x600x24 >/dev/null 2>&1");
        ASSERT_TRUE(WaitUntil([&] { return X("xdpyinfo >/dev/null && echo up") == "up"; }, 20s));

        m_Service = std::make_shared<CWindowService>();
        ASSERT_TRUE(m_Service->Start(1));
        ASSERT_TRUE(WaitUntil([&] { return m_Service->m_bInitDone.load(); }, 20s));
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_Link = std::make_shared<CAdminConnection>(m_Service->io_context(), m_Service->m_pSectorPool, *m_Service,
                                                    connect_server);
        m_Link->socket().assign(tcp::v4(), fds[0]);
        m_ServerEnd.assign(tcp::v4(), fds[1]);
        ASSERT_TRUE(m_Link->Start());
        // The start-up work of a service run has opened the desktop listener.
        m_Service->SetServerLink(m_Link);
    }
    void TearDown() override
    {
        if (m_nClient > 0)
        {
            ::kill(m_nClient, SIGKILL);
            ::waitpid(m_nClient, nullptr, 0);
        }
        if (m_Service)
        {
            m_Link->Stop();
            m_Service->Stop();
            m_Link.reset();
            m_Service.reset();
        }
        if (m_nXvfb > 0)
        {
            ::kill(m_nXvfb, SIGTERM);
            ::waitpid(m_nXvfb, nullptr, 0);
        }
        if (s_bNetns)
            ClientSystem() = m_Saved;
    }
    static pid_t Spawn(const std::string& command)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    void ServerLoggedIn(bool on)
    {
        {
            boost::mutex::scoped_lock lock(m_Link->Mutex());
            m_Link->SetLoginState(on ? 1 : 0);
        }
        m_Service->SendUserStatusInfo_safe(local_client, on);
    }
    void StartWindow()
    {
        m_nClient = Spawn("exec setpriv --reuid 65534 --regid 65534 --clear-groups env HOME='" +
                          (m_Dir / "home").string() + "' DISPLAY=" + kDisplayName +
                          " NO_AT_BRIDGE=1 ../orvaneclient/orvaneclient >/dev/null 2>&1");
        ASSERT_TRUE(WaitUntil([&] { return !Windows().empty(); }, 30s));
        m_Main = Windows().front();
        ASSERT_TRUE(WaitUntil([&] { return m_Service->DesktopConnected(); }, 30s));
    }
    std::vector<std::string> Windows()
    {
        std::vector<std::string> ids;
        std::istringstream lines(X("xdotool search --onlyvisible --class orvaneclient"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                ids.push_back(line);
        return ids;
    }
    // The visible window that is neither the main one nor `except` (a dialog or message box).
    std::string WaitDialog(const std::string& except = "")
    {
        std::string found;
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const std::string& id : Windows())
                    if (id != m_Main && id != except)
                        return found = id, true;
                return false;
            },
            20s));
        return found;
    }
    bool WaitDialogGone()
    {
        return WaitUntil([&] { return Windows().size() == 1; }, 20s);
    }
    std::string Shot(const std::string& window, const std::string& name)
    {
        const std::string file = (m_Dir / (name + ".png")).string();
        X("import -window " + window + " '" + file + "'");
        return file;
    }
    std::string Ocr(const std::string& file) { return Shell("tesseract '" + file + "' - 2>/dev/null"); }
    // Waits until the window's text, read back, holds every word.
    bool WaitText(const std::string& window, const std::vector<std::string>& words, std::string* file = nullptr)
    {
        std::string text;
        const bool ok = WaitUntil(
            [&] {
                const std::string shot = Shot(window, "wait");
                text = Ocr(shot);
                for (const std::string& word : words)
                    if (text.find(word) == std::string::npos)
                        return false;
                if (file)
                    *file = Shot(window, "kept");
                return true;
            },
            30s);
        EXPECT_TRUE(ok) << "read back: " << text;
        return ok;
    }
    void Click(const std::string& window, int x, int y)
    {
        X("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    void Key(const std::string& window, const std::string& keys)
    {
        X("xdotool windowfocus " + window + " key --clearmodifiers " + keys);
    }
    void Type(const std::string& window, const std::string& text)
    {
        X("xdotool windowfocus " + window + " type --delay 50 '" + text + "'");
    }

    static inline bool s_bNetns = false;
    CTempDir m_Dir;
    ClientSystem_ m_Saved;
    std::atomic<int> m_nReboots{0};
    pid_t m_nXvfb = -1, m_nClient = -1;
    std::shared_ptr<CWindowService> m_Service;
    std::shared_ptr<CAdminConnection> m_Link;
    boost::asio::io_context m_Io;
    tcp::socket m_ServerEnd{m_Io};
    std::string m_Main;
};

// The Super and Upload buttons in the window (menu bar included).
constexpr int kButtonY = 165, kSuperX = 100, kUploadX = 299;
}  // namespace

TEST_F(WindowTest, OnlineWindowUploadAndAbout)
{
    ServerLoggedIn(true);
    StartWindow();
    std::string shot;
    ASSERT_TRUE(WaitText(m_Main, {"Name", "lab&pc7", "192.168.10.7", "Normal", "Online", "Super", "Upload"}, &shot));
    // The client area is 400 x 170 under the menu bar, above the status bar.
    const std::string geometry = X("xwininfo -id " + m_Main);
    EXPECT_NE(geometry.find("Width: 400"), std::string::npos) << geometry;
    std::smatch height;
    ASSERT_TRUE(std::regex_search(geometry, height, std::regex("Height: ([0-9]+)")));
    const int h = std::stoi(height[1]);
    EXPECT_GE(h, 170 + 30) << "menu and status bar";
    EXPECT_LE(h, 170 + 70);
    // Against the reviewed picture (ORVANE_UPDATE_REF=1 writes a new one to review).
    if (getenv("ORVANE_UPDATE_REF"))
        fs::copy_file(shot, kRef + "/main-online.png", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(fs::exists(kRef + "/main-online.png"));
    {
        const std::string differ = Trim(Shell("compare -metric AE -fuzz 10% '" + shot + "' '" + kRef +
                                              "/main-online.png' null: 2>&1"));
        EXPECT_LE(std::stol(differ.empty() ? "999999" : differ), 400 * h / 50) << differ;
    }

    // Upload: the dialog, a name, Yes.
    Click(m_Main, kUploadX, kButtonY);
    const std::string upload = WaitDialog();
    ASSERT_FALSE(upload.empty());
    EXPECT_TRUE(WaitText(upload, {"Allow upload system image?", "Name", "Yes", "No", "Cancel"}));
    Type(upload, "img7");
    Key(upload, "Tab space");
    ASSERT_TRUE(WaitDialogGone());
    EXPECT_TRUE(WaitUntil([&] { return m_Service->Count(75, 1) == 1; }, 20s));
    // Cancel sends nothing; No sends p1 = 0.
    Click(m_Main, kUploadX, kButtonY);
    Key(WaitDialog(), "Escape");
    ASSERT_TRUE(WaitDialogGone());
    Click(m_Main, kUploadX, kButtonY);
    Key(WaitDialog(), "Tab Tab space");
    ASSERT_TRUE(WaitDialogGone());
    EXPECT_TRUE(WaitUntil([&] { return m_Service->Count(75, 0) == 1; }, 20s));
    EXPECT_EQ(m_Service->CountCode(75), 2u);

    // About: the toolkit's own version text.
    Key(m_Main, "F1");
    const std::string about = WaitDialog();
    EXPECT_TRUE(WaitText(about, {std::string("wxWidgets ") + std::to_string(wxMAJOR) + "." + std::to_string(wxMINOR),
                                 "-Linux-Unicode build"}));
    // No window manager draws captions here: the caption is the window's name.
    EXPECT_EQ(X("xdotool getwindowname " + about), "Welcome to...");
    Key(about, "Return");
    ASSERT_TRUE(WaitDialogGone());

    // Quit: the link closes before the window goes, and the program ends.
    Key(m_Main, "alt+F4");
    EXPECT_TRUE(WaitUntil([&] { return !m_Service->DesktopConnected(); }, 20s));
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return ::waitpid(m_nClient, &status, WNOHANG) == m_nClient; }, 20s));
    m_nClient = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST_F(WindowTest, OfflineSuperUserPasswordAndRebootPrompt)
{
    StartWindow();
    ASSERT_TRUE(WaitText(m_Main, {"lab&pc7", "Offline"}));
    // Upload is silent while the server is offline.
    Click(m_Main, kUploadX, kButtonY);
    // Super on a machine booted from its boot script: the password, bullets only.
    Click(m_Main, kSuperX, kButtonY);
    const std::string password = WaitDialog();
    ASSERT_FALSE(password.empty());
    EXPECT_TRUE(WaitText(password, {"Enter super user?", "Password"}));
    Type(password, "secret7");
    std::string shot = Shot(password, "password");
    EXPECT_EQ(Ocr(shot).find("secret7"), std::string::npos);
    // GTK puts Cancel before OK, in the tab order too.
    Key(password, "Tab Tab space");
    ASSERT_TRUE(WaitDialogGone());
    // No set.ini and a wrong password: refused, no prompt.
    EXPECT_TRUE(WaitUntil([&] { return m_Service->Count(90, 1) == 1; }, 20s));
    EXPECT_EQ(m_Service->CountCode(75), 0u);
    // An empty password on a never-configured machine: 91 with 1, the reboot prompt.
    Click(m_Main, kSuperX, kButtonY);
    const std::string second = WaitDialog();
    // Into the field and out again: the same focus as after typing.
    Type(second, "x");
    Key(second, "BackSpace Tab Tab space");
    const std::string prompt = WaitDialog(second);
    EXPECT_TRUE(WaitText(prompt, {"Reboot computer?"}));
    Key(prompt, "Return");
    EXPECT_TRUE(WaitUntil([&] { return m_Service->Count(94, 1) == 1; }, 20s));
    EXPECT_TRUE(WaitUntil([&] { return m_nReboots.load() == 1; }, 20s));
    EXPECT_EQ(m_Service->m_nModeChanges.load(), 1);
}
