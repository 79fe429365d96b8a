// Personal users: CHAP checks against OpenSSL's MD5 of the same bytes, the
// name look-up of a login among 10,000 users at 1 and 16 threads against a
// plain std::map, the first sorted page of the status list against sorting
// the names alone, and loading 10,000 records against copying their names.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/personal/PersonalManager.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"

namespace
{

// Ids run from 1 to kUsers, and Name folds them back into 0..kUsers-1.
constexpr int kUsers = 10000;

// Drops every change notice, so the benchmarks time the manager's own work and not notice
// delivery.
class CNoNotices final : public CChangeNoticeSink
{
public:
    void PostChangeNotice(const boost::json::value&, unsigned, const std::string&, const std::string&) override {}
};

std::wstring Name(int i)
{
    // 7919 shares no factor with 10000, so ids 1..10000 each get a different name from User0 to
    // User9999. For example, 1 gives User7919, 2 gives 15838 % 10000 = User5838, and 10000 gives
    // User0.
    return L"User" + std::to_wstring((i * 7919) % kUsers);
}

// A server core whose settings hold 10,000 personal users, and a registry.
struct Registry
{
    // Each record keeps the id i as value 1, along with a name from Name(i) and the password
    // "password" followed by i.
    Registry()
    {
        boost::filesystem::create_directories(m_Folder);
        // The option tree's mutex is held for the whole fill, so the section is never seen half
        // built.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto section = m_Server.m_Option.GetOptionSub(OPTSUB_Personal).second;
        for (int i = 1; i <= kUsers; ++i)
        {
            TreeListItemPtr record = section->NewListDataItem();
            record->SetItemDataValU(1, static_cast<uint64_t>(i));
            record->SetItemData(CListDataPersonal::kName, Name(i));
            record->SetItemData(CListDataPersonal::kPassword, L"password" + std::to_wstring(i));
            section->AddListData(record);
        }
    }
    // Uses the error_code overload, so a failed removal during teardown does not throw.
    ~Registry()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_Folder, ec);
    }
    // Members start in declaration order: the folder path exists before m_Server is built on it,
    // and m_Server and m_Sink exist before m_Users takes references to them.
    boost::filesystem::path m_Folder = boost::filesystem::temp_directory_path() / "orvane-personal-bench";
    CiSCSIServer m_Server{m_Folder};
    CNoNotices m_Sink;
    CPersonalManager m_Users{m_Server, m_Sink};
};

Registry& Shared()
{
    // Built once by the lambda, with Load run inside it, and never deleted. Every benchmark,
    // including the 16-thread runs, therefore shares one loaded manager for the whole run.
    static Registry* registry = [] {
        auto* r = new Registry;
        r->m_Users.Load();
        return r;
    }();
    return *registry;
}

const std::string kChallenge(16, '\x5a');

void BM_CHAPCheck(benchmark::State& state)
{
    CiSCSIServer& server = Shared().m_Server;
    CPersonal user(server);
    user.m_sPassword = L"elevenbytes";
    // The response is made once, outside the loop, with identifier 7 and the fixed challenge, so
    // each iteration times only the check.
    const std::string response = CHAPResponse(user.m_sPassword, 7, kChallenge);
    for (auto _ : state)
        benchmark::DoNotOptimize(user.CheckPassword(response, true, 7, kChallenge));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CHAPCheck);

void BM_CHAPBaselineOpenSSLMD5(benchmark::State& state)
{
    std::string bytes = std::string(1, '\x07') + "elevenbytes " + kChallenge;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state)
    {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CHAPBaselineOpenSSLMD5);

void BM_CheckLoginByName(benchmark::State& state)
{
    CPersonalManager& users = Shared().m_Users;
    // Each thread starts 997 ids after the one before and wraps through i % kUsers. Thread 0
    // begins at id 1 and thread 1 at id 998.
    int i = state.thread_index() * 997;
    for (auto _ : state)
    {
        const int id = 1 + (i++ % kUsers);
        // The given password differs from the stored one only in letter case.
        benchmark::DoNotOptimize(users.CheckLogin(Name(id), "PASSWORD" + std::to_string(id), false, 0, ""));
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is used so that lock contention among the 16 threads shows in the result.
BENCHMARK(BM_CheckLoginByName)->Threads(1)->Threads(16)->UseRealTime();

// The same look-up and plain compare in a locked map, no user objects.
void BM_CheckLoginBaselineMap(benchmark::State& state)
{
    // The map is built once and shared by all threads, which is why every look-up takes the mutex
    // below.
    static std::map<std::wstring, std::string, CCaseInsensitive> names = [] {
        std::map<std::wstring, std::string, CCaseInsensitive> m;
        for (int i = 1; i <= kUsers; ++i)
            m.emplace(Name(i), "password" + std::to_string(i));
        return m;
    }();
    static std::mutex mutex;
    int i = state.thread_index() * 997;
    for (auto _ : state)
    {
        const int id = 1 + (i++ % kUsers);
        const std::wstring name = Name(id);
        const std::string given = "PASSWORD" + std::to_string(id);
        // The strings are built before the lock is taken, so only the find and the
        // case-insensitive compare are serialized.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = names.find(name);
        benchmark::DoNotOptimize(it != names.end() && stringicmp(it->second, given.c_str()) == 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckLoginBaselineMap)->Threads(1)->Threads(16)->UseRealTime();

void BM_StatusListSortedFirstPage(benchmark::State& state)
{
    CPersonalManager& users = Shared().m_Users;
    for (auto _ : state)
    {
        // A new query each iteration asks for the first page of 50, ordered by Name.
        PAGE_SET_QUERY_ query;
        query.OrderBy = L"Name";
        query.PageSize = 50;
        boost::json::object reply;
        users.GetPersonalStatus(reply, &query);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_StatusListSortedFirstPage)->Unit(benchmark::kMillisecond);

void BM_StatusListBaselineSortNames(benchmark::State& state)
{
    // The names are built outside the timed loop. Each iteration sorts a fresh copy, so every sort
    // starts from the same unsorted order.
    std::vector<std::wstring> names;
    for (int i = 1; i <= kUsers; ++i)
        names.push_back(Name(i));
    for (auto _ : state)
    {
        std::vector<std::wstring> copy = names;
        std::stable_sort(copy.begin(), copy.end(), CCaseInsensitive());
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_StatusListBaselineSortNames)->Unit(benchmark::kMillisecond);

void BM_Load10000(benchmark::State& state)
{
    Registry& registry = Shared();
    for (auto _ : state)
    {
        // A new manager each iteration loads all 10,000 records from the shared server's settings.
        CPersonalManager users(registry.m_Server, registry.m_Sink);
        users.Load();
        benchmark::DoNotOptimize(users.size());
    }
}
BENCHMARK(BM_Load10000)->Unit(benchmark::kMillisecond);

// Walking the same records and copying each name into a map.
void BM_LoadBaselineCopyNames(benchmark::State& state)
{
    Registry& registry = Shared();
    for (auto _ : state)
    {
        std::map<std::wstring, uint32_t, CCaseInsensitive> names;
        // The tree lock is held for the whole walk, as in the Registry constructor.
        boost::mutex::scoped_lock tree(registry.m_Server.m_Option.m_Mutex);
        registry.m_Server.m_Option.GetOptionSub(OPTSUB_Personal).second->for_each([&](const TreeListItemPtr& r) {
            // Copies the name and the id kept in value 1, narrowed to uint32_t.
            names.emplace(r->GetItemData(CListDataPersonal::kName), static_cast<uint32_t>(r->GetItemDataVal(1)));
            return true;
        });
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_LoadBaselineCopyNames)->Unit(benchmark::kMillisecond);

}  // namespace
