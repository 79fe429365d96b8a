// The dashboard counts of the server settings store: computers by update
// state, class, system disk and hardware texts, each as an array of
// {"ID", "Total"} ordered by count.
#include "OrvaneDiskAPI/records/OptioniSCSI.h"

#include "OrvaneDll/foundation/stringsystem.h"

#include <boost/algorithm/string/trim.hpp>

#include <functional>
#include <set>
#include <tuple>

namespace
{
// Computer columns the dashboard reads.
constexpr uint32_t kComputerSystemDisk = 8;
constexpr uint32_t kComputerTypeID = 16;
constexpr uint32_t kComputerCPU = 27;
constexpr uint32_t kComputerMemory = 28;
constexpr uint32_t kComputerNIC = 29;
constexpr uint32_t kComputerVGA = 30;
constexpr uint32_t kComputerMotherBoard = 31;
constexpr uint32_t kComputerUpdateStatus = 55;
// Name column of the class and disk records.
constexpr uint32_t kClassName = 3;
constexpr uint32_t kDiskName = 3;

// Label for empty names and for IDs that resolve to no name.
const char kNone[] = "none";

// Adds to an existing key or inserts a new one. In a CountsByName_, keys differing only in ASCII
// case share one entry under the first spelling, e.g. "Intel" then "INTEL" give Intel: 2.
template <class Map>
void InsertToMap_(Map& counts, const typename Map::key_type& key, int64_t count)
{
    auto found = counts.find(key);
    if (found == counts.end())
        counts.emplace(key, count);
    else
        found->second += count;
}

boost::json::value KeyValue(uint32_t key)
{
    // IDs are written as JSON numbers and names as strings, so one template serves both kinds of
    // map.
    return boost::json::value(static_cast<uint64_t>(key));
}

boost::json::value KeyValue(const std::string& key)
{
    return boost::json::value(key);
}

// Larger counts first; ties by key (numbers numerically, names by bytes).
template <class Map>
void JsonMapToIDTotal_(const Map& counts, boost::json::object& out, const char* name)
{
    using Key = typename Map::key_type;
    // Map keys are unique, so no (count, key) pair collides and nothing is dropped. For example,
    // {A: 2, B: 5, C: 2} comes out as B 5, A 2, C 2.
    std::set<std::pair<int64_t, Key>, std::function<bool(const std::pair<int64_t, Key>&, const std::pair<int64_t, Key>&)>>
        ordered([](const std::pair<int64_t, Key>& a, const std::pair<int64_t, Key>& b) {
            if (a.first != b.first)
                return a.first > b.first;
            return a.second < b.second;
        });
    for (const auto& entry : counts)
        ordered.emplace(entry.second, entry.first);
    boost::json::array rows;
    for (const auto& entry : ordered)
    {
        boost::json::object row;
        row["ID"] = KeyValue(entry.second);
        row["Total"] = entry.first;
        rows.push_back(std::move(row));
    }
    // Assignment replaces any earlier array under the same name.
    out[name] = std::move(rows);
}

std::string Trimmed(const TreeListItemPtr& record, uint32_t column)
{
    std::string text = record->GetItemDataUtf8(column);
    // Trimming lets " X" and "X" count as one hardware text.
    boost::algorithm::trim(text);
    return text;
}

std::string NameOrNone(const std::string& name)
{
    return name.empty() ? std::string(kNone) : name;
}
}  // namespace

bool less_string_no_case::operator()(const std::string& a, const std::string& b) const
{
    // Uses the ASCII case folding of stringicmp. This is the order of CountsByName_, which is why
    // case variants merge.
    return stringicmp(a, b.c_str()) < 0;
}

void InsertToMap(CountsByNumber_& counts, uint32_t key, int64_t count)
{
    InsertToMap_(counts, key, count);
}

void InsertToMap(CountsByName_& counts, const std::string& key, int64_t count)
{
    InsertToMap_(counts, key, count);
}

void JsonMapToIDTotal(const CountsByNumber_& counts, boost::json::object& out, const char* name)
{
    JsonMapToIDTotal_(counts, out, name);
}

void JsonMapToIDTotal(const CountsByName_& counts, boost::json::object& out, const char* name)
{
    JsonMapToIDTotal_(counts, out, name);
}

bool COptionISCSI::GetBigScreenAll(boost::json::object& out)
{
    CountsByNumber_ updateStates, classes, systemDisks;
    CountsByName_ classNames, diskNames, cpus, memories, nics, vgas, boards;
    // The lock is held for the computer walk and for the class and disk name lookups alike.
    boost::mutex::scoped_lock lock(m_Mutex);

    auto users = GetOptionSub(OPTSUB_Users);
    if (users.first)
        users.second->for_each([&](const TreeListItemPtr& computer) {
            InsertToMap(updateStates, computer->GetItemDataValDWORD(kComputerUpdateStatus), 1);
            InsertToMap(classes, static_cast<uint32_t>(computer->GetItemDataVal(kComputerTypeID)), 1);
            // A computer listing several system disks counts once per disk, so these totals can
            // exceed the number of computers.
            for (uint32_t disk : SplitIDs(computer->GetItemData(kComputerSystemDisk), L";"))
                InsertToMap(systemDisks, disk, 1);
            const std::string cpu = Trimmed(computer, kComputerCPU);
            if (!cpu.empty())
                InsertToMap(cpus, cpu, 1);
            const std::string memory = Trimmed(computer, kComputerMemory);
            // Empty texts, and the literal texts "0Byte" and "0Mbps", are left out of these
            // counts.
            if (!memory.empty() && memory != "0Byte")
                InsertToMap(memories, memory, 1);
            const std::string nic = Trimmed(computer, kComputerNIC);
            if (!nic.empty() && nic != "0Mbps")
                InsertToMap(nics, nic, 1);
            const std::string vga = Trimmed(computer, kComputerVGA);
            if (!vga.empty())
                InsertToMap(vgas, vga, 1);
            const std::string board = Trimmed(computer, kComputerMotherBoard);
            if (!board.empty())
                InsertToMap(boards, board, 1);
            return true;
        });

    // Counts by ID become counts by name; records nobody uses still appear
    // with 0, and unknown IDs (class 0 among them) add up under "none".
    auto byName = [](const CountsByNumber_& byId, CListDataBase* table, uint32_t nameColumn, CountsByName_& names) {
        for (const auto& entry : byId)
        {
            // Example: counts {0: 3, 7: 2}, with class 7 named Lab and an unused class 9 named
            // Office, give none 3, Lab 2 and Office 0.
            const std::string name =
                table != nullptr && entry.first != 0 ? ws2utf8(table->GetItemValue(entry.first, nameColumn)) : "";
            InsertToMap(names, NameOrNone(name), entry.second);
        }
        if (table != nullptr)
            table->for_each([&](const TreeListItemPtr& record) {
                // Column 1 is read as the record's ID and compared with the counted IDs. A record
                // whose name matches a used one adds 0 to that entry.
                const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
                if (byId.count(id) == 0)
                    InsertToMap(names, NameOrNone(record->GetItemDataUtf8(nameColumn)), 0);
                return true;
            });
    };
    auto classSection = GetOptionSub(OPTSUB_UserClass);
    // A missing section passes a null table, so every counted ID lands under none and no zero rows
    // are added.
    byName(classes, classSection.first ? classSection.second.get() : nullptr, kClassName, classNames);
    auto diskSection = GetOptionSub(OPTSUB_Luns);
    byName(systemDisks, diskSection.first ? diskSection.second.get() : nullptr, kDiskName, diskNames);

    // Update states keep their numeric IDs; every other array carries names.
    JsonMapToIDTotal(updateStates, out, "updatestatuscount");
    JsonMapToIDTotal(classNames, out, "computerclasscount");
    JsonMapToIDTotal(diskNames, out, "computersystemdiskcount");
    JsonMapToIDTotal(cpus, out, "computercpucount");
    JsonMapToIDTotal(memories, out, "computermemorycount");
    JsonMapToIDTotal(nics, out, "computerniccount");
    JsonMapToIDTotal(vgas, out, "computervgacount");
    JsonMapToIDTotal(boards, out, "computermotherboardcount");
    return true;
}
