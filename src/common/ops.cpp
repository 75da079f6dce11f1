#include "ops.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace kv {

namespace {

struct OperationTable {
    std::array<Operation *, 16> ops{};
    size_t count = 0;
};

inline constexpr const char *operations_capsule = "kavio_inference._operations";

Coro started(const Operation &op, nb::handle self, PyObject *const *argv, size_t nargs,
             PyObject *kwnames) {
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    Args parsed;
    parse(op.params, argv, static_cast<Py_ssize_t>(nargs - nkw), kwnames, parsed);
    void *frame = op.start(self.ptr(), parsed);
    if (!frame)
        throw_error();
    return Coro(Handle::from_address(frame));
}

} // namespace

Pending await_op_v(nb::handle self, PyObject *name, const Operation *const *ops, size_t nops,
                   PyObject **argv, size_t nargs, PyObject *kwnames) {
    for (size_t i = 0; i < nops; ++i)
        if (const Operation *op = ops[i]; op && op->original && resolves_to(self, name, op->original))
            return Pending(started(*op, self, argv + 1, nargs, kwnames));
    argv[0] = self.ptr();
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return Pending(check(vectorcall_method(name, argv, 1 + nargs - nkw, kwnames)));
}

Pending await_super_op_v(nb::handle cls, nb::handle self, PyObject *name, const Operation *op,
                         PyObject *const *argv, size_t nargs) {
    if (op && op->original && super_lookup(cls.ptr(), self.ptr(), name) == op->original)
        return Pending(started(*op, self, argv + 1, nargs - 1, nullptr));
    return Pending(check(vectorcall_super(cls.ptr(), name, argv, nargs)));
}

const Operation *const *step_operations() {
    // Each found once (a module stays loaded); looked for again, under the
    // interpreter lock, only while its module is not loaded yet.
    static const Operation *ops[2] = {};
    if (!ops[0])
        ops[0] = operation_of("dremun", KV_ID(_execute));
    if (!ops[1])
        ops[1] = operation_of("tilmar", KV_ID(_execute));
    return ops;
}

void publish_operations(nb::handle module, std::initializer_list<Operation *> ops) {
    static OperationTable table;  // one per module: each links its own copy of this layer
    if (ops.size() > table.ops.size())
        raise(PyExc_SystemError, "too many operations to publish");
    table.count = 0;
    for (Operation *op : ops)
        table.ops[table.count++] = op;
    bind(module, "_operations", check(PyCapsule_New(&table, operations_capsule, nullptr)));
}

namespace {

// The table `kavio_inference.<module>` publishes, or null while it has none;
// `absent` tells whether the module is not even in the registry yet.
const OperationTable *published_table(const char *module, bool &absent) {
    nb::object modname = check(PyUnicode_FromFormat("kavio_inference.%s", module));
    nb::object loaded = nb::steal(PyImport_GetModule(modname.ptr()));
    absent = !loaded.is_valid();
    if (absent) {
        PyErr_Clear();
        return nullptr;  // not loaded yet: nothing of it to run directly
    }
    nb::object capsule = nb::steal(PyObject_GetAttr(loaded.ptr(), KV_ID(_operations)));
    if (!capsule.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    auto *table = static_cast<const OperationTable *>(
        PyCapsule_GetPointer(capsule.ptr(), operations_capsule));
    if (!table)
        PyErr_Clear();
    return table;
}

// What the interpreter's module registry looked like when a module was last
// not found: the search is repeated only once the registry has changed, so a
// step whose tree never uses that module does not pay for looking.
struct Registry {
    PyObject *modules = nullptr;  // borrowed, compared by address only
    Py_ssize_t size = -1;
    static Registry now() {
        PyObject *modules = PyImport_GetModuleDict();
        return {modules, PyDict_Check(modules) ? PyDict_GET_SIZE(modules) : -1};
    }
    bool operator==(const Registry &) const = default;
};

} // namespace

const Operation *operation_of(const char *module, PyObject *name) {
    // Tables of loaded modules, found once (a module stays loaded). A miss
    // only costs the direct path, never correctness: the ordinary call runs.
    static std::vector<std::pair<const char *, const OperationTable *>> tables;
    static std::vector<std::pair<const char *, Registry>> misses;
    const OperationTable *table = nullptr;
    for (const auto &[mod, t] : tables)
        if (mod == module || std::strcmp(mod, module) == 0) {
            table = t;
            break;
        }
    if (!table) {
        Registry registry = Registry::now();
        auto miss = std::find_if(misses.begin(), misses.end(), [&](const auto &m) {
            return m.first == module || std::strcmp(m.first, module) == 0;
        });
        if (miss != misses.end() && miss->second == registry && registry.size >= 0)
            return nullptr;
        if (miss != misses.end())
            misses.erase(miss);
        bool absent = false;
        table = published_table(module, absent);
        if (!table) {
            // A module still being imported is in the registry already: the
            // registry will not change when it finishes, so it is not remembered.
            if (absent)
                misses.emplace_back(module, registry);
            return nullptr;
        }
        tables.emplace_back(module, table);
    }
    for (size_t i = 0; i < table->count; ++i)
        if (table->ops[i]->name == name)
            return table->ops[i];
    return nullptr;
}

} // namespace kv
