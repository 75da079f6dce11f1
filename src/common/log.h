// Logging through the module's `logger` attribute, looked up at each message
// so that a replaced logger takes effect. Messages are fixed texts with values
// inserted by PyUnicode_FromFormat (%S for str(), %R for repr(), %U for str).
#pragma once

#include "pyutil.h"

namespace kv {

enum class Level { debug, info, warning, error };

void log(nb::handle module, Level level, nb::handle message);
void logf(nb::handle module, Level level, const char *fmt, ...);

// Obtains the module's logger from the core library under `qualified_name`
// and binds it as the module attribute `logger`.
void bind_logger(nb::handle module, const char *qualified_name);

// Common module set-up: the coroutine bridge, NumPy and the logger.
void init_module(nb::handle module, const char *qualified_name);

} // namespace kv
