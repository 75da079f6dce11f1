#include "log.h"

#include "coro.h"
#include "npy.h"

#include <cstdarg>

namespace kv {

namespace {
PyObject *level_name(Level level) {
    switch (level) {
        case Level::debug: return KV_ID(debug);
        case Level::info: return KV_ID(info);
        case Level::warning: return KV_ID(warning);
        case Level::error: return KV_ID(error);
    }
    return KV_ID(info);
}
} // namespace

void log(nb::handle module, Level level, nb::handle message) {
    nb::object logger = getattr(module, KV_ID(logger));
    call_method(logger, level_name(level), message);
}

void logf(nb::handle module, Level level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    log(module, level, check(msg));
}

void bind_logger(nb::handle module, const char *qualified_name) {
    nb::object get_logger = import_from("kavio_core.utils.logger", "get_logger");
    nb::object name = check(PyUnicode_FromString(qualified_name));
    bind(module, "logger", call(get_logger, name));
}

void init_module(nb::handle module, const char *qualified_name) {
    init_bridge(module);
    init_numpy();
    bind_logger(module, qualified_name);
}

} // namespace kv
