// A console's argument record asks a compression for a new disk with any
// non-zero NUMBER1; a value the byte field cannot hold must not turn the
// request into the replacing compression, which drops the disk's image.
#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CompactionFixture.h"
#include "tests/server/console/ConsoleFixture.h"

namespace fs = boost::filesystem;

namespace
{
class ConsoleJobNumbersTest : public ConsoleServiceTest
{
};

TEST_F(ConsoleJobNumbersTest, ANewDiskRequestAbove255StaysANewDisk)
{
    ORVANE_REQUIRE_PEERS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "qemu-img");
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    ASSERT_TRUE(core);
    CTempImageDir images{"orvane-console-number"};
    CompactionDisk source;
    ASSERT_TRUE(MakeCompactionDisk(images, "source.img", 128ull << 20, source));
    const std::string vhd = (m_Dir.path() / "sys.vhd").string();
    ASSERT_TRUE(Tool("qemu-img convert -f raw -O vpc -o subformat=dynamic " + Quote(source.path) + " " + Quote(vhd)));
    _virdiskinfo info;
    info.m_dwID = 60;
    info.m_byType = 3;
    info.m_bIsSystemDisk = 1;
    VirDiskText::CopyFixed(info.m_szName, L"sys");
    VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(vhd));
    ASSERT_EQ(core->m_VirDiskManager.AddLun(info, nullptr), 0);
    const std::wstring before = core->m_VirDiskManager.GetLun(60)->GetDiskPath();

    EXPECT_EQ(Console("job 130 60 0 256 Packed"), "login 1\nreply 130 1\nprogress\nfinal 130 1\nopen\n");
    ASSERT_TRUE(WaitUntil([&] { return core->WriteBackCount() == 0; }, std::chrono::seconds(30)));
    // A new disk beside the old one, which keeps its own image file.
    const auto made = core->m_VirDiskManager.GetLun(1);
    EXPECT_TRUE(made) << "no new disk: the request replaced disk 60";
    if (made)
        EXPECT_EQ(fs::path(ws2utf8(made->GetDiskPath())).filename().string(), "Packed.vhd");
    ASSERT_TRUE(core->m_VirDiskManager.GetLun(60));
    EXPECT_EQ(core->m_VirDiskManager.GetLun(60)->GetDiskPath(), before);
}
}  // namespace
