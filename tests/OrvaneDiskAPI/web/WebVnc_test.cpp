// The relay against a real VNC server: x11vnc on Xvfb in one network
// namespace of the test's own (a client computer at 10.77.0.2), the web
// server in the other, python3-websockets as the browser. The browser does
// the RFB handshake through the relay and checks a framebuffer update of the
// root window, painted red; and `x11vnc -connect` reaches the reverse
// listener and a relay adopts it in place of an outgoing connection.
#include <signal.h>

#include <thread>
#include <vector>

#include "tests/OrvaneDiskAPI/web/HeadlessChromium.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"
#include "tests/support/NetnsPair.h"

using namespace std::chrono_literals;

namespace
{
// The browser: an RFB client over the relay's WebSocket messages. It does
// the handshake (security None, shared), asks for raw pixels of the 16x16
// top-left corner and counts the pure red ones.
constexpr const char* kBrowser = R"PY(
import asyncio, struct, sys, websockets
url, token, origin, tag = sys.argv[1:5]
class Rx:
    def __init__(self, ws): self.ws, self.buf = ws, b''
    async def more(self): self.buf += await asyncio.wait_for(self.ws.recv(), 20)
    async def take(self, n):
        while len(self.buf) < n: await self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
async def update(rx, bpp, big, rmax, gmax, bmax, rs, gs, bs):
    while True:
        t = (await rx.take(1))[0]
        if t == 0: break
        if t == 2: continue
        if t == 3:
            await rx.take(3); await rx.take(struct.unpack('>I', await rx.take(4))[0]); continue
        raise SystemExit('message type %d' % t)
    _, rects = struct.unpack('>BH', await rx.take(3))
    red = total = 0
    for _ in range(rects):
        x, y, rw, rh, enc = struct.unpack('>HHHHi', await rx.take(12))
        if enc != 0: raise SystemExit('encoding %d' % enc)
        data = await rx.take(rw * rh * bpp // 8)
        # Only the asked-for corner: x11vnc adds rectangles around the cursor.
        for i in range(0, len(data), bpp // 8):
            px, py = x + (i // (bpp // 8)) % rw, y + (i // (bpp // 8)) // rw
            if px >= 16 or py >= 16: continue
            v = int.from_bytes(data[i:i + bpp // 8], 'big' if big else 'little')
            red += ((v >> rs) & rmax) == rmax and ((v >> gs) & gmax) == 0 and ((v >> bs) & bmax) == 0
            total += 1
    return red, total
async def session(ws, rx, tag):
    ver = await rx.take(12)
    await ws.send(b'RFB 003.008\n')
    types = list(await rx.take((await rx.take(1))[0]))
    await ws.send(b'\x01')
    result = struct.unpack('>I', await rx.take(4))[0]
    await ws.send(b'\x01')
    w, h = struct.unpack('>HH', await rx.take(4))
    pf = await rx.take(16)
    await rx.take(struct.unpack('>I', await rx.take(4))[0])
    bpp, _, big, _, rmax, gmax, bmax, rs, gs, bs = struct.unpack('>BBBBHHHBBB', pf[:13])
    await ws.send(struct.pack('>BBHi', 2, 0, 1, 0))
    # A server that has just started may not have read the whole screen
    # yet: ask again (bounded) until the corner is all red.
    for attempt in range(50):
        await ws.send(struct.pack('>BBHHHH', 3, 0, 0, 0, 16, 16))
        red, total = await update(rx, bpp, big, rmax, gmax, bmax, rs, gs, bs)
        if red == total == 256: break
        await asyncio.sleep(0.1)
    print(tag, ver.decode().strip(), types, result, '%dx%d' % (w, h), 'red %d/%d' % (red, total), flush=True)
async def main():
    async with websockets.connect(url, extra_headers={'Cookie': 'orvane_relay=' + token}, origin=origin,
                                  max_size=None) as ws:
        await session(ws, Rx(ws), tag)
asyncio.run(main())
)PY";

class WebVncTest : public WebServerTest
{
protected:
    void SetUp() override
    {
        WebServerTest::SetUp();
        for (const char* tool : {"Xvfb", "x11vnc", "xsetroot", "xdpyinfo"})
            if (::Run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (::Run("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-websockets is not installed";
        std::string why;
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_Ns.EnterA());
        WebServerSetup setup = WebSetup();
        setup.listenAddress = boost::asio::ip::address_v4::any();
        StartWeb(setup);
        m_Ns.Leave();
        const std::shared_ptr<CiSCSIServer> core = MakeCore(L"");
        ASSERT_EQ(core->m_ConnectManager.MountDisk(1, (10u << 24) | (77u << 16) | 2u), 1);
        Attach(core);
        ASSERT_TRUE(WaitUntil([&] { return m_pWeb->VncPort() != 0; }));
        // The login comes from side A's loopback, where an empty password counts.
        m_Token = Jq(Shell(m_Ns.InA("curl -s -m 10 -X POST -d '{\"para1\":{\"password\":\"\"}}' " +
                                    Url("/basic-api/login"))),
                     ".rows.token");
        ASSERT_EQ(m_Token.size(), 42u);
        // The display's lock file is shared with the host: pick a free one.
        for (int n = 300 + ::getpid() % 300; n < 900 && m_Display.empty(); ++n)
            if (!boost::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                m_Display = ":" + std::to_string(n);
        // No TCP or file socket: only the abstract one inside side B. No
        // reset when the last client leaves, or the red root goes black.
        Background(m_Ns.InB("timeout 120 Xvfb " + m_Display + " -screen 0 640x480x24 -nolisten tcp -nolisten unix -noreset"),
                   "xvfb");
        ASSERT_TRUE(WaitUntil([&] { return ::Run(InDisplay("timeout 5 xdpyinfo") + " >/dev/null 2>&1") == 0; }, 30s));
        ASSERT_EQ(::Run(InDisplay("timeout 10 xsetroot -solid '#ff0000'")), 0);
    }
    void TearDown() override
    {
        for (const pid_t pid : m_Pids)
            ::kill(pid, SIGTERM);
        // The background processes are not our children: wait for them to go.
        for (const pid_t pid : m_Pids)
            WaitUntil([&] { return ::kill(pid, 0) != 0; }, 10s);
        m_pWeb.reset();
    }

    std::string InDisplay(const std::string& command) const
    {
        return m_Ns.InB("env DISPLAY=" + m_Display + " " + command);
    }
    void Background(const std::string& command, const std::string& log)
    {
        const std::string pid =
            Shell(command + " >" + (m_Dir.path() / (log + ".log")).string() + " 2>&1 </dev/null & echo $!");
        m_Pids.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
    }
    // Runs the browser from side A; its printed lines.
    std::string Browse(const std::string& target, const std::string& tag)
    {
        const std::string script = (m_Dir.path() / "browser.py").string();
        WriteText(script, kBrowser);
        return Shell(m_Ns.InA("timeout 60 /usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(m_nHttp) +
                              target + " " + m_Token + " http://127.0.0.1:" + std::to_string(m_nHttp) + " " +
                              tag + " 2>&1"));
    }
    bool Listening(uint16_t port) const
    {
        return ::Run(m_Ns.InB("ss -Hltn 'sport = :" + std::to_string(port) + "'") + " | grep -q LISTEN") == 0;
    }

    CNetnsPair m_Ns;
    std::string m_Display;
    std::string m_Token;
    std::vector<pid_t> m_Pids;
};
}  // namespace

// The relay dials the computer's VNC port (the default 5900 when the target
// names none) and a real server's handshake and pixels come through.
TEST_F(WebVncTest, HandshakeAndFramebufferThroughTheRelay)
{
    Background(InDisplay("timeout 120 x11vnc -display " + m_Display +
                         " -rfbport 5900 -listen 10.77.0.2 -nopw -forever -shared -quiet -noipv6"),
               "x11vnc");
    ASSERT_TRUE(WaitUntil([&] { return Listening(5900); }, 30s)) << ReadText(m_Dir.path() / "x11vnc.log");
    const std::string out = Browse("/websockify/10.77.0.2", "dialled");
    EXPECT_EQ(Trim(out), "dialled RFB 003.008 [1] 0 640x480 red 256/256") << out;
}

// x11vnc -connect reaches the reverse listener before any browser: the
// listener keeps it, and the next relay to that computer adopts it instead
// of dialling (nothing listens on the port the target names).
TEST_F(WebVncTest, ConnectBackIsAdopted)
{
    const std::string port = std::to_string(m_pWeb->VncPort());
    Background(InDisplay("timeout 120 x11vnc -display " + m_Display + " -connect 10.77.0.1:" + port +
                         " -rfbport 0 -nopw -noipv6"),
               "reverse");
    ASSERT_TRUE(WaitUntil(
        [&] { return ::Run(m_Ns.InB("ss -Htn state established 'dport = :" + port + "'") + " | grep -q .") == 0; },
        30s))
        << ReadText(m_Dir.path() / "reverse.log");
    // Accepts are handed over one at a time: once a later peer that is no
    // computer of this server (side A itself) has been turned away, the
    // listener has dealt with x11vnc.
    EXPECT_EQ(Trim(Shell(m_Ns.InA("timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port +
                                  "; cat <&3; echo closed' 2>&1"))),
              "closed");
    const std::string out = Browse("/websockify/10.77.0.2:5999", "adopted");
    EXPECT_EQ(Trim(out), "adopted RFB 003.008 [1] 0 640x480 red 256/256") << out << ReadText(m_Dir.path() / "reverse.log");
}

// The admin screen page in chromium shows the computer's desktop (xlogo on
// the red root) as the root window image has it, dialled directly and
// through the connect-back path; an address that is no computer of this
// server gets no picture.
TEST_F(WebVncTest, ScreenPageShowsTheDesktopDirectlyAndThroughConnectBack)
{
    for (const char* tool : {"chromium", "xlogo", "xwd", "convert"})
        if (::Run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << tool << " is not installed";
    if (!boost::filesystem::exists("/usr/share/novnc/core/rfb.js"))
        GTEST_SKIP() << "novnc is not installed";
    const auto web = m_Dir.path() / "web";
    ASSERT_EQ(::Run("cp -r " + Quote(std::string(ORVANE_SOURCE_DIR) + "/web/.") + " " + Quote(web.string()) +
                    " && mkdir -p " + Quote((web / "novnc" / "vendor").string()) + " && cp -rL /usr/share/novnc/core " +
                    Quote((web / "novnc" / "core").string()) + " && cp -rL /usr/share/novnc/vendor/pako " +
                    Quote((web / "novnc" / "vendor" / "pako").string())),
              0);
    Background(InDisplay("timeout 120 xlogo -geometry 200x150+100+80"), "xlogo");
    ASSERT_TRUE(WaitUntil([&] { return ::Run(InDisplay("xwininfo -name xlogo") + " >/dev/null 2>&1") == 0; }, 30s));
    Background(InDisplay("timeout 120 x11vnc -display " + m_Display +
                         " -rfbport 5900 -listen 10.77.0.2 -nopw -forever -shared -quiet -noipv6"),
               "x11vnc");
    ASSERT_TRUE(WaitUntil([&] { return Listening(5900); }, 30s)) << ReadText(m_Dir.path() / "x11vnc.log");
    const std::string root = (m_Dir.path() / "root.ppm").string();
    ASSERT_EQ(::Run(InDisplay("sh -c 'xwd -root -silent | convert xwd:- ppm:" + root + "'")), 0);

    CHeadlessChromium browser;
    ASSERT_TRUE(browser.Start(m_Ns.InA(""), m_Dir.path(), false));
    auto page = [&](const std::string& targets) {
        return Shell("timeout 280 " + m_Ns.InA("/usr/bin/python3 " + std::string(ORVANE_TEST_SRC_DIR) +
                                               "/screen_page.py http://127.0.0.1:" + std::to_string(m_nHttp) + " " +
                                               std::to_string(CHeadlessChromium::kDevToolsPort) + " " + root + " " +
                                               targets) +
                     " 2>&1");
    };
    std::string out = page("10.77.0.2=picture 10.77.0.9=none");
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;

    // The computer connects back; the page's relay to it adopts that
    // connection (nothing listens on the port it names).
    const std::string port = std::to_string(m_pWeb->VncPort());
    Background(InDisplay("timeout 120 x11vnc -display " + m_Display + " -connect 10.77.0.1:" + port +
                         " -rfbport 0 -nopw -noipv6"),
               "reverse");
    ASSERT_TRUE(WaitUntil(
        [&] { return ::Run(m_Ns.InB("ss -Htn state established 'dport = :" + port + "'") + " | grep -q .") == 0; },
        30s));
    out = page("10.77.0.2:5999=picture");
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out << ReadText(m_Dir.path() / "reverse.log");
}
