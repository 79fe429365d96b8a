// The 16-byte unique id of a disk image, kept as the bytes the image file
// stores (no field is byte-swapped on the way in or out).
#pragma once

#include "OrvaneDll/foundation/Guid.h"
