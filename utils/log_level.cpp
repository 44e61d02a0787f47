// The diagnostic log's level (base/log.h). It lives in the lowest folder that is compiled, so
// that every unit that logs, the helpers here included, finds it wherever they are linked; the
// collector sets it when it is created, and the library exports it.
#include "base/log.h"

std::atomic<int32_t> vorkel_log_level{0};
