// The text of a settings document written straight from the records, for
// saves: the same text the XML layer gives for the tree's export, made
// without building a document and converting it twice on the way.
#pragma once

#include <string>

class COptionTree;

// Appends the settings document of the tree to `out`. False (out then
// undefined) for trees this writer does not cover: tables or records of
// other classes, names outside plain ASCII XML names, or attribute names
// used twice in a column table; the caller then takes the XML layer.
// The caller holds the tree lock.
bool WriteSettingsText(COptionTree& tree, bool skipDefault, std::wstring& out);
