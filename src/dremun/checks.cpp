// What a step of kavio_inference.dremun checks about the vector it decodes
// (see checks.h): that its length is the layout's, and, for a model whose
// metadata does not say, that its box means are not in the action's own
// units. Neither check changes a step's result; each speaks once per model.
#include "checks.h"
#include "decode.h"
#include "models.h"

#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dremun {

namespace {

// ------------------------------------------------------ output length check
//
// A model whose output holds more or fewer values than the action space's
// layout still decodes (the extra values are never read; a block cut short is
// read as far as it goes) into actions that are silently wrong. Said once per
// model; the step's result is not touched.

PyObject *warned_length = nullptr;  // engines already warned about

void warn_length(nb::handle engine, nb::handle skill, nb::handle space, Py_ssize_t given,
                 Py_ssize_t needed) {
    try {
        if (!kv::first_time(warned_length, engine))
            return;
        nb::object name = kv::call_method(skill, KV_ID(get_name));
        if (given > needed)
            kv::logf(module, kv::Level::warning,
                     "ONNX model for skill %S gives %zd action-distribution values, but its "
                     "action space %S takes %zd: the last %zd are ignored (see %s)",
                     name.ptr(), given, space.ptr(), needed, given - needed, kv::model_guide);
        else
            kv::logf(module, kv::Level::warning,
                     "ONNX model for skill %S gives %zd action-distribution values, but its "
                     "action space %S takes %zd: the action is decoded from too few values "
                     "(see %s)",
                     name.ptr(), given, space.ptr(), needed, kv::model_guide);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// The length of the vector handed to the decoding, or -1 when it is not a
// plain vector (the decoding then says what is wrong).
Py_ssize_t vector_length(nb::handle vector) {
    if (!PyArray_Check(vector.ptr()) || PyArray_NDIM(kv::as_array(vector)) != 1)
        return -1;
    return PyArray_DIM(kv::as_array(vector), 0);
}

// ---------------------------------------------- box means in the action's units
//
// A box policy trained to give its means in the action's own units instead
// of [-1, 1] still decodes, into actions clipped to the edges of the bounds:
// wrong, with no error anywhere. Unless its model records which units its
// means are in, the first steps of each such model are watched for means far
// outside [-1, 1], and a model where they are common is named once. The
// step's result is not touched.

constexpr int watched_steps = 100;
constexpr int outside_limit = watched_steps / 4;  // more than a quarter of the steps
constexpr double mean_limit = 1.1;                 // some room for a policy's overshoot

struct WatchedBox {
    nb::object space;
    Py_ssize_t offset;  // of its means in the flat vector
    Py_ssize_t size;
};

struct Watch {
    nb::object engine;  // a weak reference: once dead, the entry is stale
    std::vector<WatchedBox> boxes;
    std::vector<int> outside;  // per mean, the boxes' means one after the other
    int steps = 0;
};

using Watches = std::unordered_map<PyObject *, Watch>;

// Never destroyed: its references must not be released after the host has
// shut down.
Watches &watch_table() {
    static Watches &table = *std::make_unique<Watches>().release();
    return table;
}

bool refers_to(nb::handle weakref, PyObject *object) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(weakref.ptr(), &target) < 0)
        kv::throw_error();
    Py_XDECREF(target);
    return target == object;
#else
    return PyWeakref_GetObject(weakref.ptr()) == object;  // a dead reference gives None
#endif
}

// Takes the entry out of the table before it is dropped: releasing its
// references may run host code, which must find the table consistent.
Watch take_watch(Watches::iterator it) {
    Watch taken = std::move(it->second);
    watch_table().erase(it);
    return taken;
}

// True when the model's metadata records the units of its box means.
bool records_box_means(nb::handle engine) {
    try {
        nb::object meta = kv::call_method(kv::getattr(engine, KV_ID(session)), KV_ID(get_modelmeta));
        nb::object value = kv::call_method(kv::getattr(meta, KV_ID(custom_metadata_map)), KV_ID(get),
                                           KV_STR("kavio_inference.box_means"));
        std::string_view choice = kind_text(value);
        return choice == "env" || choice == "normalised";
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
    return false;
}

// `format(float(bounds.flat[i]), "g")`; a single value stands for every entry.
nb::object bound_text(nb::handle bounds, Py_ssize_t i) {
    nb::object values = kv::check(PyArray_FromAny(
        bounds.ptr(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    Py_ssize_t n = PyArray_SIZE(kv::as_array(values));
    if (n != 1 && i >= n)
        kv::raise(PyExc_IndexError, "box bounds shorter than the box");
    nb::object value = kv::check(PyFloat_FromDouble(data_of<double>(values)[n == 1 ? 0 : i]));
    nb::object spec = nb::str("g");
    return kv::check(PyObject_Format(value.ptr(), spec.ptr()));
}

void warn_box_means(const Watch &watch, nb::handle skill) {
    nb::object parts = kv::check(PyList_New(0));
    size_t d = 0;
    for (const WatchedBox &box : watch.boxes)
        for (Py_ssize_t i = 0; i < box.size; ++i, ++d) {
            if (watch.outside[d] <= outside_limit)
                continue;
            nb::object low = bound_text(kv::getattr(box.space, KV_ID(low)), i);
            nb::object high = bound_text(kv::getattr(box.space, KV_ID(high)), i);
            nb::object part = kv::check(PyUnicode_FromFormat(
                "dimension %zd of %R (bounds [%U, %U])", i, box.space.ptr(), low.ptr(), high.ptr()));
            if (PyList_Append(parts.ptr(), part.ptr()))
                kv::throw_error();
        }
    nb::object dims = kv::check(PyUnicode_Join(nb::str("; ").ptr(), parts.ptr()));
    nb::object name = kv::call_method(skill, KV_ID(get_name));
    kv::logf(module, kv::Level::warning,
             "ONNX model for skill %S gives box means that look like the action's own units: in "
             "its first %d steps, more than a quarter of the means lie outside [-1.1, 1.1] in %U. "
             "The engine reads box means in [-1, 1] (clipped, then mapped onto the bounds), so "
             "these actions are wrong. Prepare the export with: kavio-prepare AGENT.json %S "
             "--from EXPORT --box-means env (see %s)",
             name.ptr(), watch.steps, dims.ptr(), name.ptr(), kv::model_guide);
}

} // namespace

bool WatchedEngines::empty() const { return watch_table().empty(); }
bool WatchedEngines::contains(PyObject *engine) const { return watch_table().contains(engine); }
WatchedEngines watches() { return {}; }

// On every step, cheaply: the decoding returns the offset just past what it
// consumed, which is the layout's length.
void check_consumed(nb::handle engine, nb::handle skill, nb::handle space, nb::handle vector,
                    nb::handle consumed) {
    Py_ssize_t given = vector_length(vector);
    if (given < 0 || !PyLong_CheckExact(consumed.ptr()))
        return;
    Py_ssize_t used = PyLong_AsSsize_t(consumed.ptr());
    if (used == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    if (used != given)
        warn_length(engine, skill, space, given, used);
}

// Only when the decoding failed: a vector too short for its layout is the
// likely cause, and worth naming before the decoding's own error goes on.
void check_failed_decode(nb::handle engine, nb::handle skill, nb::handle space,
                         nb::handle vector) {
    try {
        Py_ssize_t given = vector_length(vector);
        Py_ssize_t needed = given < 0 ? -1 : layout_of(space).length;
        if (needed >= 0 && needed != given)
            warn_length(engine, skill, space, given, needed);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// At model load: starts watching `engine` when its action space holds a box.
void watch_box_means(nb::handle engine, nb::handle self) {
    try {
        Watch watch;
        Layout layout = layout_of(kv::getattr(self, KV_ID(action_space)));
        size_t means = 0;
        for (Block &b : layout.blocks)
            if (kind_text(b.kind) == "Box") {
                watch.boxes.push_back({std::move(b.space), b.offset, b.length / 2});
                means += static_cast<size_t>(b.length / 2);
            }
        if (means == 0 || records_box_means(engine))
            return;
        watch.outside.assign(means, 0);
        watch.engine = kv::check(PyWeakref_NewRef(engine.ptr(), nullptr));

        std::vector<Watch> stale;
        Watches &table = watch_table();
        for (auto it = table.begin(); it != table.end();) {
            if (refers_to(it->second.engine, it->first)) {
                ++it;
            } else {
                stale.push_back(std::move(it->second));
                it = table.erase(it);
            }
        }
        table.insert_or_assign(engine.ptr(), std::move(watch));
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
    }
}

// One step of a watched model: counts the means the decoding read from
// `vector` that lie outside the limit.
void watch_step(nb::handle engine, nb::handle skill, nb::handle vector) {
    try {
        nb::object values = as_vector(vector);  // the array itself for a float vector
        // Looked up again: the conversion may have run host code.
        auto it = watch_table().find(engine.ptr());
        if (it == watch_table().end())
            return;
        if (!refers_to(it->second.engine, engine.ptr())) {
            take_watch(it);
            return;
        }
        Watch &watch = it->second;
        ++watch.steps;
        bool over = false;
        Span s = span_of(values);
        visit(s, [&](auto v) {
            using T = std::remove_cvref_t<decltype(v[0])>;
            size_t d = 0;
            for (const WatchedBox &box : watch.boxes)
                for (Py_ssize_t i = 0; i < box.size; ++i, ++d) {
                    Py_ssize_t at = box.offset + i;
                    if (at >= s.length)
                        continue;  // a short output: the length warning speaks for it
                    T mean = v[at];
                    if (!(mean >= T(-mean_limit) && mean <= T(mean_limit)) &&  // NaN too
                        ++watch.outside[d] > outside_limit)
                        over = true;
                }
        });
        if (over)
            warn_box_means(take_watch(it), skill);
        else if (watch.steps >= watched_steps)
            take_watch(it);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        // A model the watch cannot read is left alone from now on.
        if (auto it = watch_table().find(engine.ptr()); it != watch_table().end())
            take_watch(it);
    }
}

} // namespace dremun
