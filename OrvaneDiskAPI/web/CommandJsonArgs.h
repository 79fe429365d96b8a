// What the /command.json set reads from a request with rapidjson: the body
// itself (strict JSON, nesting bounded), the paging record and the record
// form of the ID-list commands.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "OrvaneDiskAPI/web/PageSetQuery.h"
#include "OrvaneDll/foundation/stringlist.h"

// Bodies nested deeper than this are refused before a document is built.
constexpr size_t kCommandJsonMaxDepth = 32;

// Strict JSON (no comments, no trailing commas, one value and white space
// after it), bytes taken as they stand, at most `maxDepth` arrays and
// objects deep. The scan runs without recursion, so a body of any depth
// costs no stack. False leaves `document` unspecified.
bool ParseCommandJson(std::string_view body, rapidjson::Document& document,
                      size_t maxDepth = kCommandJsonMaxDepth);

// The leading decimal number of a text (optional sign); 0 when none.
int64_t LeadingNumber(std::string_view text);

// Fills the record (which keeps its defaults for what `para` does not
// give): a record's members matched ignoring case (PageSize 2000 when
// absent), a non-empty text as the class number; anything else nothing.
void ProcessPageSetQueryPara(const rapidjson::Value& para, PAGE_SET_QUERY_* record);

// op(ids, parameter, text) once, when `request` is a record with an IDs
// member (a ";"-separated text or one number); else `defaultResult`.
// parameter: request's para1 as a number (integer part) or the leading
// number of its text, else 0; text: para2 when it is text.
template <class Op>
int IDsPara1JsonCommand(const rapidjson::Value& request, int defaultResult, Op op)
{
    if (!request.IsObject())
        return defaultResult;
    const auto idsMember = request.FindMember("IDs");
    if (idsMember == request.MemberEnd())
        return defaultResult;
    const rapidjson::Value& idsValue = idsMember->value;
    std::set<uint32_t> ids;
    if (idsValue.IsString())
        ids = SplitIDs(std::string(idsValue.GetString(), idsValue.GetStringLength()), std::string(";"));
    else if (idsValue.IsUint())
        ids.insert(idsValue.GetUint());
    else
        return defaultResult;
    uint64_t parameter = 0;
    if (const auto p = request.FindMember("para1"); p != request.MemberEnd())
    {
        if (p->value.IsUint64())
            parameter = p->value.GetUint64();
        else if (p->value.IsInt64())
            parameter = static_cast<uint64_t>(p->value.GetInt64());
        else if (p->value.IsNumber())
            parameter = static_cast<uint64_t>(static_cast<int64_t>(p->value.GetDouble()));
        else if (p->value.IsString())
            parameter = static_cast<uint64_t>(LeadingNumber({p->value.GetString(), p->value.GetStringLength()}));
    }
    std::string text;
    if (const auto t = request.FindMember("para2"); t != request.MemberEnd() && t->value.IsString())
        text.assign(t->value.GetString(), t->value.GetStringLength());
    return op(ids, parameter, text);
}
