// kavio_inference.pavline: gives an ONNX model file an `action_mask` input
// when it has none, so that every model the processors open accepts a mask.
#include "kv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kv::Args;
using kv::Level;

PyObject *module = nullptr;  // this module; lives for the whole process

// `onnx` is looked up on the module at each use so that patches take effect.
nb::object onnx_attr(PyObject *name) { return kv::getattr(kv::module_attr(module, KV_ID(onnx)), name); }

// hasattr() and getattr() in one look-up: an empty object when the attribute
// is missing; any error other than AttributeError propagates, as with hasattr.
nb::object lookup_attr(nb::handle o, PyObject *name) {
    PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttr(o.ptr(), name, &result);
#else
    int r = kv::get_optional_attr(o.ptr(), name, &result);
#endif
    if (r < 0)
        kv::throw_error();
    return nb::steal(result);
}

nb::object one_tuple(nb::handle item) { return kv::check(PyTuple_Pack(1, item.ptr())); }

bool name_contains(nb::handle value_info, PyObject *needle) {
    nb::object lowered = kv::call_method(kv::getattr(value_info, KV_ID(name)), KV_ID(lower));
    int r = PySequence_Contains(lowered.ptr(), needle);
    if (r < 0)
        kv::throw_error();
    return r != 0;
}

// The first element of `items` for which `pred` holds, or an empty object.
template <typename Pred>
nb::object find_first(nb::handle items, Pred pred) {
    nb::object iter = kv::check(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        if (pred(item))
            return item;
    }
    if (PyErr_Occurred())
        kv::throw_error();
    return {};
}

void warn(const char *fmt, const nb::python_error &e) {
    kv::logf(module, Level::warning, fmt, e.value().ptr());
}

// The shape the mask space offers, else (n,) of the action space; an empty
// object when neither is there (a shape of None counts as no shape).
//
// A composite mask space (a Tuple or Dict of masks) has no shape of its own,
// and the model's output length would then be taken for the mask: for a
// composite holding a Box (two outputs per dimension, one mask entry) that is
// not the length of the masks the processors feed, and every step would fail.
// Such a mask space is measured by its flattened form, which is what is fed.
nb::object shape_of_spaces(nb::handle mask_space, nb::handle action_space, bool own_shape) {
    nb::object shape;
    if (nb::object s = lookup_attr(mask_space, KV_ID(shape)); s.is_valid())
        shape = std::move(s);
    else if (nb::object n = lookup_attr(action_space, KV_ID(n)); n.is_valid())
        shape = one_tuple(n);
    else if (own_shape)
        shape = lookup_attr(action_space, KV_ID(shape));
    if (shape.is_valid() && kv::is_none(shape))
        shape.reset();
    if (!shape.is_valid() && lookup_attr(mask_space, KV_ID(spaces)).is_valid() &&
        lookup_attr(mask_space, KV_ID(flatten)).is_valid()) {
        nb::object flat = kv::call_method(mask_space, KV_ID(flatten));
        if (nb::object s = lookup_attr(flat, KV_ID(shape)); s.is_valid() && !kv::is_none(s))
            shape = std::move(s);
    }
    return shape;
}

nb::object shape_from_action_space(nb::handle action_space) {
    try {
        nb::object mask_space = kv::call_method(action_space, KV_ID(get_action_mask_space));
        return shape_of_spaces(mask_space, action_space, true);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        warn("Could not get action_mask shape from action_space: %S", e);
    }
    return {};
}

nb::object shape_from_skill(nb::handle skill) {
    try {
        nb::object action_space = kv::call_method(skill, KV_ID(get_action_space));
        if (kv::is_none(action_space))
            return {};
        nb::object mask_space = kv::call_method(action_space, KV_ID(get_action_mask_space));
        return shape_of_spaces(mask_space, action_space, false);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        warn("Could not get action_mask shape from skill: %S", e);
    }
    return {};
}

// (last size,) of the first "action_dist_inputs" output, where symbolic and
// unset sizes count as 1.
nb::object shape_from_outputs(nb::handle graph) {
    try {
        nb::object output = find_first(kv::getattr(graph, KV_ID(output)), [](nb::handle o) {
            return kv::truthy(kv::check(PyObject_RichCompare(
                kv::getattr(o, KV_ID(name)).ptr(), KV_ID(action_dist_inputs), Py_EQ)));
        });
        if (!output.is_valid())
            return {};
        nb::object dims = kv::getattr(
            kv::getattr(kv::getattr(kv::getattr(output, KV_ID(type)), KV_ID(tensor_type)), KV_ID(shape)),
            KV_ID(dim));
        nb::object last;
        nb::object iter = kv::check(PyObject_GetIter(dims.ptr()));
        while (PyObject *raw = PyIter_Next(iter.ptr())) {
            nb::object dim = nb::steal(raw);
            nb::object value = kv::getattr(dim, KV_ID(dim_value));
            long long v = PyLong_AsLongLong(value.ptr());
            if (v == -1 && PyErr_Occurred())
                kv::throw_error();
            last = v > 0 ? std::move(value) : kv::check(PyLong_FromLong(1));
        }
        if (PyErr_Occurred())
            kv::throw_error();
        if (last.is_valid())
            return one_tuple(last);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        warn("Could not infer action_mask shape from model outputs: %S", e);
    }
    return {};
}

// The shape as a tuple of ints; sizes that are not integers are refused.
nb::object int_tuple(nb::handle shape) {
    nb::object items = kv::check(PySequence_Tuple(shape.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    nb::object out = kv::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i, kv::check(PyNumber_Index(PyTuple_GET_ITEM(items.ptr(), i))).release().ptr());
    return out;
}

// A copy of the observation input's first dimension (fixed or symbolic), or a
// fixed 1 when there is none to read.
nb::object batch_dimension(nb::handle inputs) {
    nb::object dimension_cls = kv::getattr(onnx_attr(KV_ID(TensorShapeProto)), KV_ID(Dimension));
    try {
        nb::object obs = find_first(inputs, [](nb::handle i) { return name_contains(i, KV_ID(observation)); });
        if (!obs.is_valid() && PySequence_Size(inputs.ptr()) > 0)
            obs = kv::check(PySequence_GetItem(inputs.ptr(), 0));
        if (PyErr_Occurred())
            kv::throw_error();
        if (obs.is_valid()) {
            nb::object dims = kv::getattr(
                kv::getattr(kv::getattr(kv::getattr(obs, KV_ID(type)), KV_ID(tensor_type)), KV_ID(shape)),
                KV_ID(dim));
            Py_ssize_t n = PySequence_Size(dims.ptr());
            if (n < 0)
                kv::throw_error();
            if (n > 0) {
                nb::object first = kv::check(PySequence_GetItem(dims.ptr(), 0));
                nb::object copy = kv::call(dimension_cls);
                kv::call_method(copy, KV_ID(CopyFrom), first);
                return copy;
            }
        }
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        // An unreadable shape just means the default batch size.
    }
    nb::object dim = kv::call(dimension_cls);
    kv::setattr(dim, KV_ID(dim_value), nb::int_(1));
    return dim;
}

nb::object build_mask_input(nb::handle batch_dim, nb::handle mask_shape) {
    nb::object shape_cls = onnx_attr(KV_ID(TensorShapeProto));
    nb::object dimension_cls = kv::getattr(shape_cls, KV_ID(Dimension));
    Py_ssize_t n = PyTuple_GET_SIZE(mask_shape.ptr());
    nb::object dims = kv::check(PyList_New(0));
    if (PyList_Append(dims.ptr(), batch_dim.ptr()) != 0)
        kv::throw_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object dim = kv::call_kw(dimension_cls, {PyTuple_GET_ITEM(mask_shape.ptr(), i)},
                                     KV_KWNAMES("dim_value"));
        if (PyList_Append(dims.ptr(), dim.ptr()) != 0)
            kv::throw_error();
    }

    nb::object type = kv::call(onnx_attr(KV_ID(TypeProto)));
    nb::object tensor_type = kv::getattr(type, KV_ID(tensor_type));
    kv::setattr(tensor_type, KV_ID(elem_type), kv::getattr(onnx_attr(KV_ID(TensorProto)), KV_ID(DOUBLE)));
    nb::object shape = kv::call_kw(shape_cls, {dims}, KV_KWNAMES("dim"));
    kv::call_method(kv::getattr(tensor_type, KV_ID(shape)), KV_ID(CopyFrom), shape);

    nb::object value_info = kv::call(onnx_attr(KV_ID(ValueInfoProto)));
    kv::setattr(value_info, KV_ID(name), KV_ID(action_mask));
    kv::call_method(kv::getattr(value_info, KV_ID(type)), KV_ID(CopyFrom), type);
    return value_info;
}

// ------------------------------------------------------------------ writing

[[noreturn]] void raise_os_error(nb::handle filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    kv::throw_error();
}

[[noreturn]] void raise_os_error(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    kv::throw_error();
}

nb::object decode_path(const std::string &path) {
    return kv::check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

std::string fs_bytes(nb::handle path) {
    nb::object encoded = kv::check(PyUnicode_EncodeFSDefault(path.ptr()));
    std::string out(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (out.find('\0') != std::string::npos)
        kv::raise(PyExc_ValueError, "embedded null byte");
    return out;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Temporary files are named ".<model file name>.tmp-XXXXXX" and their writer
// holds an exclusive flock on them until they are renamed over the model.
// The kernel drops the lock when the writer dies, however it dies, so a file
// of that name that can be locked belongs to nobody alive; unlike a process id
// written into the name, this holds across process-id reuse, pid namespaces
// and (with NFS locking) hosts.
constexpr std::string_view temp_marker = ".tmp-";
constexpr size_t temp_random = 6;  // the XXXXXX of mkstemp

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + temp_random || name.substr(0, prefix.size()) != prefix)
        return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Removes the temporary files of earlier rewrites of this model whose writers
// are gone (killed half way). Best effort: whatever cannot be opened, locked
// or removed is left alone.
void remove_abandoned_temp_files(const std::string &dir, const std::string &prefix) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d)
        return;
    int dfd = ::dirfd(d.get());
    while (const dirent *entry = ::readdir(d.get())) {
        if (!is_temp_name(entry->d_name, prefix))
            continue;
        Fd fd(::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.fd < 0 || ::flock(fd.fd, LOCK_SH | LOCK_NB) != 0)
            continue;  // unreadable, or its writer is still at work
        // Only the file that was locked: the name may have been reused since.
        struct stat locked{}, named{};
        if (::fstat(fd.fd, &locked) == 0 && ::fstatat(dfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(locked, named))
            ::unlinkat(dfd, entry->d_name, 0);
    }
}

// A locked temporary file next to the target; removed unless it was renamed
// over the target.
struct TempFile {
    std::string path;
    Fd fd;
    bool committed = false;

    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (!path.empty() && !committed)
            ::unlink(path.c_str());  // while still locked, so no cleaner sees it half gone
    }

    // Creates and locks the file; false when the directory refuses a new file
    // (errno tells why).
    bool create(const std::string &prefix) {
        for (int attempt = 0;; ++attempt) {
            std::string templ = prefix + std::string(temp_random, 'X');
            int raw = ::mkostemp(templ.data(), O_CLOEXEC);
            if (raw < 0)
                return false;
            Fd file(raw);
            {
                // Waits only for a cleaner's brief look. On a file system
                // without locks the file goes unlocked: no cleaner can lock
                // it either, so it is never taken for abandoned.
                nb::gil_scoped_release unlocked;
                while (::flock(file.fd, LOCK_EX) != 0 && errno == EINTR) {
                }
            }
            // A cleaner may have taken the file for abandoned between its
            // creation and the lock; then the name no longer leads to it.
            struct stat own{}, named{};
            if (::fstat(file.fd, &own) == 0 && ::lstat(templ.c_str(), &named) == 0 && same_file(own, named)) {
                path = std::move(templ);
                std::swap(fd.fd, file.fd);
                return true;
            }
            if (attempt == 8) {  // not a race any more: something keeps removing them
                errno = EAGAIN;
                raise_os_error(templ);
            }
        }
    }
};

bool refused(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

// Replaces `target` by a temporary file holding the new model, so that the
// file is either wholly the old model or wholly the new one: a write that dies
// half way (a crash, a full disk) must not leave a truncated model where a
// good one was. When the file system refuses the replacement itself (a
// directory the process may not write, a sticky directory, a bind-mounted
// file) nothing is changed and the refusal's error number is answered; 0 when
// the file was replaced.
int replace_atomically(nb::handle model, nb::handle format, const std::string &target,
                        const struct stat &original) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200)
        base.resize(200);  // leave room for the suffix within NAME_MAX
    std::string prefix = "." + base + std::string(temp_marker);

    remove_abandoned_temp_files(dir, prefix);

    TempFile tmp;
    if (!tmp.create(dir + "/" + prefix)) {
        if (refused(errno))
            return errno;
        raise_os_error(dir + "/" + prefix + std::string(temp_random, 'X'));
    }

    kv::call_kw(onnx_attr(KV_ID(save)), {model, decode_path(tmp.path), format}, KV_KWNAMES("format"));
    // Owner and group as far as the process may set them (a user may give a
    // file away only to a group of its own); then the mode, which a change of
    // owner may have stripped of its set-id bits.
    if (::fchown(tmp.fd.fd, original.st_uid, original.st_gid) != 0)
        (void)::fchown(tmp.fd.fd, static_cast<uid_t>(-1), original.st_gid);
    if (::fchmod(tmp.fd.fd, original.st_mode & 07777) != 0 || ::fsync(tmp.fd.fd) != 0)
        raise_os_error(tmp.path);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        if (refused(errno))
            return errno;
        raise_os_error(target);
    }
    tmp.committed = true;
    // Make the rename itself durable; the new file is in place either way.
    if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.fd >= 0)
        (void)::fsync(d.fd);
    return 0;
}

// Saves `model` over the file at `onnx_path` in the given format.
void save_replacing(nb::handle model, nb::handle onnx_path, nb::handle format) {
    std::string given = fs_bytes(onnx_path);
    // A file the process could not write in place is not replaced either: the
    // rename would need only the directory's permission. Opening it for
    // writing (without truncating) asks the kernel exactly that question,
    // read-only mounts, immutable files and the superuser included.
    if (Fd probe(::open(given.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)); probe.fd < 0)
        raise_os_error(onnx_path);

    // Replace the file a symbolic link points to, not the link, as writing in
    // place would.
    std::string target = given;
    if (char *real = ::realpath(given.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat original{};
    if (::stat(target.c_str(), &original) != 0)
        raise_os_error(onnx_path);

    int refusal = replace_atomically(model, format, target, original);
    if (refusal == 0)
        return;
    nb::object reason = kv::check(PyUnicode_FromString(std::strerror(refusal)));
    kv::logf(module, Level::warning,
             "Could not replace ONNX model at %U atomically (%U); rewriting the file in place, "
             "which is not atomic",
             onnx_path.ptr(), reason.ptr());
    kv::call_kw(onnx_attr(KV_ID(save)), {model, onnx_path, format}, KV_KWNAMES("format"));
}

// The serialisation format onnx.save would choose for the path (None for its
// default), so that a model kept in a text format stays in that format.
nb::object format_for(nb::handle onnx_path) {
    nb::object os_path = kv::import("os.path");
    nb::object absolute = kv::call_method(os_path, KV_ID(abspath), onnx_path);
    nb::object ext = kv::check(PySequence_GetItem(kv::call_method(os_path, KV_ID(splitext), absolute).ptr(), 1));
    nb::object registry = kv::getattr(onnx_attr(KV_ID(serialization)), KV_ID(registry));
    return kv::call_method(registry, KV_ID(get_format_from_file_extension), ext);
}

// Validates the model as onnx.load would have read it: with the weights an
// external data file holds, resolved beside the model (the checker would look
// for them in the working directory). The model itself keeps its references
// so that it can be written back without its weights.
void check_model(nb::handle model, nb::handle onnx_path) {
    nb::object complete = kv::call(onnx_attr(KV_ID(ModelProto)));
    kv::call_method(complete, KV_ID(CopyFrom), model);
    nb::object os_path = kv::import("os.path");
    nb::object base_dir = kv::call_method(os_path, KV_ID(dirname), kv::call_method(os_path, KV_ID(abspath), onnx_path));
    kv::call(onnx_attr(KV_ID(load_external_data_for_model)), complete, base_dir);
    kv::call(kv::getattr(onnx_attr(KV_ID(checker)), KV_ID(check_model)), complete);
}

// ------------------------------------------------------------------ the entry

// The mask input a model is given: its batch dimension (a copy of the
// observation's, as a TensorShapeProto.Dimension) and the mask's shape (a
// tuple of ints). Both empty when the model has a mask input already.
struct MaskInput {
    nb::object batch;
    nb::object shape;
};

MaskInput mask_input_to_add(nb::handle graph, nb::handle action_space, nb::handle skill) {
    nb::object inputs = kv::getattr(graph, KV_ID(input));
    if (find_first(inputs, [](nb::handle i) { return name_contains(i, KV_ID(action_mask)); }).is_valid())
        return {};

    nb::object shape;
    if (!kv::is_none(action_space))
        shape = shape_from_action_space(action_space);
    if (!shape.is_valid() && !kv::is_none(skill))
        shape = shape_from_skill(skill);
    if (!shape.is_valid())
        shape = shape_from_outputs(graph);
    if (!shape.is_valid()) {
        kv::log(module, Level::warning,
                nb::str("Could not determine action_mask shape, using default (1,)"));
        shape = one_tuple(nb::int_(1));
    }
    shape = int_tuple(shape);
    return {batch_dimension(inputs), std::move(shape)};
}

kv::Params P_ensure{"ensure_onnx_model_has_action_mask",
                    {"onnx_path", "action_space=None", "skill=None"}};

nb::object ensure(nb::handle, const Args &a) {
    nb::handle onnx_path = a[0];
    kv::require_exact(onnx_path, &PyUnicode_Type, "onnx_path");
    nb::handle action_space = a[1], skill = a[2];

    try {
        // Weights kept in an external data file stay there: the new input
        // changes none of them, so the model is read and written without them.
        nb::object model = kv::call_kw(onnx_attr(KV_ID(load)), {onnx_path, Py_False},
                                       KV_KWNAMES("load_external_data"));
        nb::object graph = kv::getattr(model, KV_ID(graph));
        MaskInput mask = mask_input_to_add(graph, action_space, skill);
        if (!mask.batch.is_valid()) {
            kv::logf(module, Level::debug, "ONNX model at %U already has action_mask input", onnx_path.ptr());
            return kv::boolean(false);
        }
        nb::object value_info = build_mask_input(mask.batch, mask.shape);
        kv::call_method(kv::getattr(graph, KV_ID(input)), KV_ID(append), value_info);

        check_model(model, onnx_path);
        save_replacing(model, onnx_path, format_for(onnx_path));

        kv::logf(module, Level::info, "Added action_mask input with shape %S to ONNX model at %U",
                 mask.shape.ptr(), onnx_path.ptr());
        return kv::boolean(true);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        kv::logf(module, Level::error, "Failed to ensure action_mask input in ONNX model at %U: %S",
                 onnx_path.ptr(), e.value().ptr());
    }
    return kv::boolean(false);
}

kv::Params P_mask_shape{"_mask_shape_to_add", {"model", "action_space=None", "skill=None"}};

nb::object mask_shape_to_add(nb::handle, const Args &a) {
    MaskInput mask = mask_input_to_add(kv::getattr(a[0], KV_ID(graph)), a[1], a[2]);
    if (!mask.batch.is_valid())
        return kv::none();
    // The batch dimension as it is set: a size, a symbolic name, or None.
    nb::object which = kv::call_method(mask.batch, KV_ID(WhichOneof), KV_ID(value));
    nb::object batch = kv::is_none(which) ? kv::none() : kv::getattr(mask.batch, which.ptr());
    nb::object dims = kv::check(PyList_New(0));
    if (PyList_Append(dims.ptr(), batch.ptr()))
        kv::throw_error();
    if (PyList_SetSlice(dims.ptr(), 1, 1, mask.shape.ptr()) != 0)
        kv::throw_error();
    return dims;
}

} // namespace

KV_MODULE(pavline, m) {
    kv::init_module(m, "kavio_inference.pavline");

    kv::bind(m, "onnx", kv::import("onnx"));

    kv::add_functions(
        m, {kv::def<P_ensure, ensure>(
               "Add a float64 action_mask input to the ONNX model file at onnx_path when it has "
               "none, since selectors always feed their model a mask, and answer whether the "
               "file was rewritten.",
               kv::Kind::function),
           kv::def<P_mask_shape, mask_shape_to_add>(
               "The dimensions of the action_mask input that ensure_onnx_model_has_action_mask "
               "would add to `model` (an onnx.ModelProto): the batch dimension (its size, its "
               "symbolic name, or None when unset), then the mask's shape; None when the "
               "model has a mask input already.",
               kv::Kind::function)});

    // Only a fully loaded module becomes the one operations look names up in.
    module = m.ptr();
    Py_INCREF(module);
}
