// The argument record a console sends as a message's text: one element
// whose attributes fill a common record; an empty record when it holds none.
#pragma once

#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"

inline CListDataCommon ArgumentRecord(CMessage& msg)
{
    CListDataCommon item;
    CMarkup xml;
    if (xml.SetDoc(msg.GetActualText()))
    {
        xml.ResetPos();
        if (xml.FindElem())
            item.Import(xml, TREELIST_XML_ATTRIBUTES);
    }
    return item;
}
