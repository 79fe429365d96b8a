#include "OrvaneDll/foundation/DeadlineTimer.h"

// The instances the programs use, compiled once here so that a change to
// the templates breaks this library's build rather than a distant caller's.
template class CDeadlineTimer<null_mutex>;
template class CDeadlineTimer<boost::mutex>;
