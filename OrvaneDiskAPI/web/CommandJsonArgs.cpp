/*
 * Reads /command.json request values with rapidjson. A body is first scanned by a handler that
 * only counts nesting, and only then parsed into a document. Text is read as its leading decimal
 * number, and the paging record is filled from either a text or an object. Both parse passes use
 * the iterative parser.
 */
#include "OrvaneDiskAPI/web/CommandJsonArgs.h"

#include <cmath>
#include <limits>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "OrvaneDll/foundation/JsonSystem.h"

namespace
{
// Counts the open arrays and objects and stops the scan past the bound.
struct CDepthLimit : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CDepthLimit>
{
    explicit CDepthLimit(size_t max) : m_Max(max) {}
    // Scalars and keys are accepted unread.
    bool Default() { return true; }
    // Returning false on the 33rd nested open (with the default bound of 32) makes the reader stop
    // with an error, so the second pass never starts.
    bool StartObject() { return ++m_Depth <= m_Max; }
    bool EndObject(rapidjson::SizeType) { return --m_Depth, true; }
    bool StartArray() { return ++m_Depth <= m_Max; }
    bool EndArray(rapidjson::SizeType) { return --m_Depth, true; }
    size_t m_Depth = 0;
    size_t m_Max;
};
constexpr unsigned kStrict = rapidjson::kParseIterativeFlag;
}  // namespace

bool ParseCommandJson(std::string_view body, rapidjson::Document& document, size_t maxDepth)
{
    // The bound first: the document's own teardown recurses once per level.
    {
        rapidjson::MemoryStream stream(body.data(), body.size());
        rapidjson::Reader reader;
        CDepthLimit limit(maxDepth);
        if (reader.Parse<kStrict>(stream, limit).IsError())
            return false;
    }
    // A fresh stream over the same bytes, because the scan consumed the first one.
    rapidjson::MemoryStream stream(body.data(), body.size());
    document.ParseStream<kStrict>(stream);
    return !document.HasParseError();
}

int64_t LeadingNumber(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        // Saturates instead of overflowing on a long run of digits.
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10)
            return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        value = value * 10 + (text[i] - '0');
    }
    // A sign with no digits, as in "-x", gives 0; "-12ab" gives -12.
    return negative ? -value : value;
}

void ProcessPageSetQueryPara(const rapidjson::Value& para, PAGE_SET_QUERY_* record)
{
    if (!record)
        return;
    if (para.IsString())
    {
        // An empty text leaves ClassID as it was.
        if (para.GetStringLength() > 0)
            record->ClassID = LeadingNumber({para.GetString(), para.GetStringLength()});
        return;
    }
    if (!para.IsObject())
        return;
    // In the object form every field is written, with the given default where a member is absent,
    // so ClassID becomes -1 when there is none.
    record->IDs = GetJsonMember(para, "IDs", std::wstring());
    record->ClassID = GetJsonMember(para, "ClassID", int64_t(-1));
    record->OrderBy = GetJsonMember(para, "OrderBy", std::wstring());
    // Desc, PageSize and PageNum are narrowed to 32 bits.
    record->Desc = static_cast<int32_t>(GetJsonMember(para, "Desc", int64_t(0)));
    record->SearchKey = GetJsonMember(para, "SearchKey", std::wstring());
    record->PageSize = static_cast<int32_t>(GetJsonMember(para, "PageSize", int64_t(2000)));
    record->PageNum = static_cast<int32_t>(GetJsonMember(para, "PageNum", int64_t(1)));
}
