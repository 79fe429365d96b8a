// The text helpers every file uses: conversions between wide, narrow, UTF-8
// and UTF-16 text; formatting, hex and number parsing, character tests and
// case-insensitive comparison (CCaseInsensitive); splitting and joining.
#pragma once

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/foundation/stringlist.h"
