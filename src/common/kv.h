// The shared layer every module includes.
#pragma once

#include "args.h"
#include "classdef.h"
#include "ops.h"
#include "coro.h"
#include "log.h"
#include "pyutil.h"

// Defines the module's init like NB_MODULE, except that an error raised while
// the module loads (for instance the ImportError of a missing collaborator)
// reaches the importer unchanged instead of being wrapped.
#define KV_MODULE(name, variable)                                              \
    static void kv_##name##_exec_impl(nanobind::module_);                      \
    static int kv_##name##_exec(PyObject *m) {                                 \
        nanobind::detail::internals =                                          \
            NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                         \
        if (!nanobind::detail::internals)                                      \
            return -1;                                                         \
        try {                                                                  \
            kv_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));     \
            return 0;                                                          \
        } catch (...) {                                                        \
            ::kv::set_error_from_current();                                    \
        }                                                                      \
        return -1;                                                             \
    }                                                                          \
    static PyObject *kv_##name##_def = nullptr;                                \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        nanobind::detail::init_singletons();                                   \
        if (!nanobind::detail::nb_backend_init(#name))                         \
            return nullptr;                                                    \
        if (!kv_##name##_def)                                                  \
            kv_##name##_def = NB_CALL(module_new)(                             \
                #name, nullptr, (void *) kv_##name##_exec, NB_ABI_MINOR_TAG);  \
        return kv_##name##_def;                                                \
    }                                                                          \
    void kv_##name##_exec_impl(nanobind::module_ variable)
