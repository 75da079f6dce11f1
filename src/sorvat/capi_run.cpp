// Model runs of kavio_inference.sorvat through ONNX Runtime's own C API (see
// capi_run.h).
#include "capi_run.h"

#include "bound_run.h"
#include "npy.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace sorvat::capi {

namespace {

// The runtime's function table, handed to RegisterCustomOps while the module
// registers itself (and only then: a registration by anyone else changes
// nothing), and whether it has been asked for.
const OrtApi *table = nullptr;
bool asked = false;
bool registering = false;

bool switch_on = true;                  // _set_capi_available
std::array<std::uint64_t, 3> counts{};  // _run_paths, by Path

// The largest model file that gets a C API session (_set_capi_size_limit):
// 4 MiB. Its weights are held twice, and it runs on one thread (below); a
// model this small, fed one observation row, gives each matrix product fewer
// multiplies than the runtime's matrix kernels hand to a second thread, so the
// engine's own session would run it on one thread too. Larger models keep the
// bound run, on the engine's session and its thread pool. (README: "The model
// run's threads and memory".)
std::int64_t size_limit = std::int64_t{4} << 20;

// The intra-op threads of a C API session: the calling thread alone, so the
// session starts no thread pool of its own.
constexpr int intra_op_threads = 1;

// The runtime's module and classes as the module's init found them.
struct Genuine {
    nb::object ort, session_class, options_class;
};
Genuine &genuine() {
    // Never destroyed: its references must not be released after the host has shut down.
    static Genuine &g = *std::make_unique<Genuine>().release();
    return g;
}

} // namespace

} // namespace sorvat::capi

// What ONNX Runtime calls in a library registered for custom operators. This
// module registers none: it keeps the function table it is given.
extern "C" __attribute__((visibility("default"))) OrtStatus *ORT_API_CALL
RegisterCustomOps(OrtSessionOptions *, const OrtApiBase *base) noexcept {
    using namespace sorvat::capi;
    if (registering && base && !table)
        table = base->GetApi(ORT_API_VERSION);
    return nullptr;
}

namespace sorvat::capi {

namespace {

// The function table, asked for once: the module registers itself on a
// throwaway SessionOptions of the runtime's Python binding, which loads the
// library at the given path (the module itself, already loaded under that
// very name, so the loader hands back the same copy) and calls its
// RegisterCustomOps. Null where the runtime is older than the header, or
// refuses the registration.
const OrtApi *obtain() {
    if (asked)
        return table;
    asked = true;
    Dl_info info{};
    if (!dladdr(static_cast<const void *>(&table), &info) || !info.dli_fname)
        return nullptr;
    try {
        nb::object path = kv::check(PyUnicode_DecodeFSDefault(info.dli_fname));
        nb::object options = kv::call_method(genuine().ort, KV_ID(SessionOptions));
        registering = true;
        kv::call_method(options, KV_ID(register_custom_ops_library), path);
        registering = false;
    } catch (nb::python_error &e) {
        registering = false;
        if (!kv::is_ordinary(e))
            throw;
        kv::logf(module, kv::Level::debug, "ONNX Runtime's C API is not at hand: %S",
                 e.value().ptr());
    }
    return table;
}

// True for a status of success; a failure's message goes to the debug log.
bool succeeded(OrtStatus *status, const char *what) {
    if (!status)
        return true;
    Owned<OrtStatus> owned(status);
    kv::logf(module, kv::Level::debug, "C API session not used: %s: %s", what,
             api().GetErrorMessage(status));
    return false;
}

// ------------------------------------------------------- private test hooks

kv::Params P_run_paths{"_run_paths", {}};
nb::object run_paths(nb::handle, const kv::Args &) {
    nb::object result = kv::check(PyDict_New());
    const std::pair<const char *, Path> names[] = {
        {"capi", Path::capi}, {"bound", Path::bound}, {"session_run", Path::session_run}};
    for (const auto &[name, path] : names) {
        nb::object n = kv::check(PyLong_FromUnsignedLongLong(counts[static_cast<size_t>(path)]));
        if (PyDict_SetItemString(result.ptr(), name, n.ptr()))
            kv::throw_error();
    }
    return result;
}

kv::Params P_set_available{"_set_capi_available", {"available"}};
nb::object set_available(nb::handle, const kv::Args &a) {
    bool previous = switch_on;
    switch_on = kv::truthy(a[0]);
    return kv::boolean(previous);
}

kv::Params P_set_limit{"_set_capi_size_limit", {"limit"}};
nb::object set_limit(nb::handle, const kv::Args &a) {
    kv::require_exact(a[0], &PyLong_Type, "limit");
    long long limit = PyLong_AsLongLong(a[0].ptr());
    if (limit == -1 && PyErr_Occurred())
        kv::throw_error();
    std::int64_t previous = size_limit;
    size_limit = limit;
    return kv::check(PyLong_FromLongLong(previous));
}

// ------------------------------------------------------------ the model file

// An open file descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

void note_identity(ModelFile &file, const struct stat &st) {
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.size = static_cast<std::int64_t>(st.st_size);
    file.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    file.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The whole file at `path` with what it was, or null (unreadable, not a
// regular file, over the limit: `too_large` then set, or changed size while
// read).
std::shared_ptr<ModelFile> read_file(const char *path, std::int64_t limit, bool &too_large) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    too_large = st.st_size > limit;
    if (too_large)
        return nullptr;
    auto file = std::make_shared<ModelFile>();
    note_identity(*file, st);
    file->bytes = Pages(static_cast<size_t>(st.st_size));
    if (file->bytes.size() != static_cast<size_t>(st.st_size))
        return nullptr;
    size_t done = 0;
    while (done < file->bytes.size()) {
        ssize_t n = ::read(fd.get(), file->bytes.data() + done, file->bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        done += static_cast<size_t>(n);
    }
    char extra = 0;
    if (::read(fd.get(), &extra, 1) != 0)
        return nullptr;  // grew meanwhile
    return file;
}

// ------------------------------------------- weights outside the model file
//
// A C API session made from bytes has no model path: a tensor whose data lies
// in another file would be looked for elsewhere than the engine's session
// looked for it, and its weights would not count toward the size limit. Such
// models are left to the engine's session. The check walks the ONNX protobuf
// (wire format) through every message that can hold a tensor, and fails on
// anything it cannot read, so the answer "all inside" is never a guess.

enum class Msg { model, training, function, graph, node, attribute, sparse, tensor };

// The kind of message field `field` of a `kind` message holds, where it can
// lead to a tensor.
bool child(Msg kind, std::uint64_t field, Msg &out) {
    struct Edge {
        Msg from;
        std::uint64_t field;
        Msg to;
    };
    static constexpr Edge edges[] = {
        {Msg::model, 7, Msg::graph},          {Msg::model, 20, Msg::training},
        {Msg::model, 25, Msg::function},      {Msg::training, 1, Msg::graph},
        {Msg::training, 2, Msg::graph},       {Msg::function, 7, Msg::node},
        {Msg::function, 11, Msg::attribute},  {Msg::graph, 1, Msg::node},
        {Msg::graph, 5, Msg::tensor},         {Msg::graph, 15, Msg::sparse},
        {Msg::node, 5, Msg::attribute},       {Msg::attribute, 5, Msg::tensor},
        {Msg::attribute, 6, Msg::graph},      {Msg::attribute, 10, Msg::tensor},
        {Msg::attribute, 11, Msg::graph},     {Msg::attribute, 22, Msg::sparse},
        {Msg::attribute, 23, Msg::sparse},    {Msg::sparse, 1, Msg::tensor},
        {Msg::sparse, 2, Msg::tensor},
    };
    for (const Edge &e : edges)
        if (e.from == kind && e.field == field) {
            out = e.to;
            return true;
        }
    return false;
}

bool varint(const unsigned char *&p, const unsigned char *end, std::uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        unsigned char b = *p++;
        v |= std::uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80u))
            return true;
    }
    return false;
}

// True when the `kind` message in [p, end) holds no tensor with data outside
// the file (TensorProto.data_location EXTERNAL, field 14, or any
// external_data entry, field 13); false also where it does not parse.
bool all_inside(const unsigned char *p, const unsigned char *end, Msg kind, int depth) {
    if (depth > 64)
        return false;
    while (p < end) {
        std::uint64_t key = 0;
        if (!varint(p, end, key))
            return false;
        std::uint64_t field = key >> 3;
        switch (key & 7u) {
        case 0: {
            std::uint64_t v = 0;
            if (!varint(p, end, v))
                return false;
            if (kind == Msg::tensor && field == 14 && v != 0)
                return false;
            break;
        }
        case 1:
            if (end - p < 8)
                return false;
            p += 8;
            break;
        case 5:
            if (end - p < 4)
                return false;
            p += 4;
            break;
        case 2: {
            std::uint64_t len = 0;
            if (!varint(p, end, len) || len > static_cast<std::uint64_t>(end - p))
                return false;
            if (kind == Msg::tensor && field == 13)
                return false;
            Msg sub{};
            if (child(kind, field, sub) && !all_inside(p, p + len, sub, depth + 1))
                return false;
            p += len;
            break;
        }
        default:
            return false;  // groups, or not protobuf at all
        }
    }
    return true;
}

// ------------------------------------------------------------ the session

ONNXTensorElementDataType onnx_type(int typenum) {
    switch (typenum) {
    case NPY_FLOAT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case NPY_FLOAT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case NPY_INT64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case NPY_INT32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case NPY_BOOL: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    case NPY_FLOAT16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    default: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    }
}

// A name the runtime allocated, freed through its allocator.
struct NameFree {
    OrtAllocator *allocator;
    void operator()(char *p) const noexcept {
        if (p)
            Owned<OrtStatus> ignored(api().AllocatorFree(allocator, p));
    }
};

// True when the session's `k`-th input (or output) is `want`: the same name,
// a tensor of the same element type and the same fixed dimensions.
bool same_tensor(OrtSession *session, bool input, size_t k, const Tensor &want) {
    const OrtApi &a = api();
    OrtAllocator *allocator = nullptr;
    if (!succeeded(a.GetAllocatorWithDefaultOptions(&allocator), "allocator"))
        return false;
    char *raw_name = nullptr;
    if (!succeeded(input ? a.SessionGetInputName(session, k, allocator, &raw_name)
                         : a.SessionGetOutputName(session, k, allocator, &raw_name),
                   "name"))
        return false;
    std::unique_ptr<char, NameFree> name(raw_name, NameFree{allocator});
    if (want.name != name.get())
        return false;
    OrtTypeInfo *raw_info = nullptr;
    if (!succeeded(input ? a.SessionGetInputTypeInfo(session, k, &raw_info)
                         : a.SessionGetOutputTypeInfo(session, k, &raw_info),
                   "type"))
        return false;
    Owned<OrtTypeInfo> info(raw_info);
    const OrtTensorTypeAndShapeInfo *tensor = nullptr;  // owned by `info`
    if (!succeeded(a.CastTypeInfoToTensorInfo(info.get(), &tensor), "tensor type") || !tensor)
        return false;
    ONNXTensorElementDataType type{};
    size_t rank = 0;
    if (!succeeded(a.GetTensorElementType(tensor, &type), "element type") ||
        !succeeded(a.GetDimensionsCount(tensor, &rank), "rank"))
        return false;
    std::vector<std::int64_t> dims(rank);
    if (!succeeded(a.GetDimensions(tensor, dims.data(), rank), "dimensions"))
        return false;
    return type == onnx_type(want.typenum) && dims == want.dims;
}

} // namespace

// -------------------------------------------------------------- public

Pages::Pages(std::size_t size) {
    if (size == 0)
        return;
    if (size < mapped_from) {
        heap_ = std::make_unique_for_overwrite<char[]>(size);
        data_ = heap_.get();
    } else {
        void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        data_ = static_cast<char *>(p);
    }
    size_ = size;
}

Pages::Pages(Pages &&other) noexcept
    : heap_(std::move(other.heap_)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Pages &Pages::operator=(Pages &&other) noexcept {
    if (this != &other) {
        Pages gone(std::move(*this));
        heap_ = std::move(other.heap_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Pages::~Pages() {
    if (data_ && !heap_)
        ::munmap(data_, size_);
}

const OrtApi &api() noexcept { return *table; }

void count(Path path) noexcept { ++counts[static_cast<size_t>(path)]; }

bool switched_on() noexcept { return switch_on; }

void init(nb::handle m) {
    Genuine &g = genuine();
    g.ort = kv::getattr(m, KV_ID(ort));
    g.session_class = kv::getattr(g.ort, KV_ID(InferenceSession));
    g.options_class = kv::getattr(g.ort, KV_ID(SessionOptions));
    kv::add_functions(
        m, {kv::def<P_run_paths, run_paths>(
                "Private, for tests: how many runs went each way (the C API session, the "
                "I/O binding, the session's `run`).",
                kv::Kind::function),
            kv::def<P_set_available, set_available>(
                "Private, for tests: whether model runs may use ONNX Runtime's C API (False "
                "acts as a runtime without it); answers the previous setting.",
                kv::Kind::function),
            kv::def<P_set_limit, set_limit>(
                "Private, for tests: the largest model file (bytes) that gets a C API "
                "session; answers the previous limit.",
                kv::Kind::function)});
}

namespace {

std::shared_ptr<ModelFile> read_model(nb::handle model_path, nb::handle providers) {
    if (!switch_on)
        return nullptr;
    // The engine's load finds the runtime's own module and classes.
    const Genuine &g = genuine();
    nb::object ort = kv::getattr(module, KV_ID(ort));
    if (ort.ptr() != g.ort.ptr() ||
        kv::getattr(ort, KV_ID(InferenceSession)).ptr() != g.session_class.ptr() ||
        kv::getattr(ort, KV_ID(SessionOptions)).ptr() != g.options_class.ptr())
        return nullptr;
    // The CPU provider alone, named as a string.
    if (!PyList_CheckExact(providers.ptr()) || PyList_GET_SIZE(providers.ptr()) != 1)
        return nullptr;
    PyObject *provider = PyList_GET_ITEM(providers.ptr(), 0);
    if (!PyUnicode_CheckExact(provider) ||
        PyUnicode_CompareWithASCIIString(provider, "CPUExecutionProvider") != 0)
        return nullptr;
    // The Python binding would read session settings from the model itself.
    if (const char *v = std::getenv("ORT_LOAD_CONFIG_FROM_MODEL"); v && std::strcmp(v, "1") == 0)
        return nullptr;
    if (!obtain())
        return nullptr;

    nb::object encoded = kv::check(PyUnicode_EncodeFSDefault(model_path.ptr()));
    const char *path = PyBytes_AS_STRING(encoded.ptr());
    const std::int64_t limit = size_limit;
    std::shared_ptr<ModelFile> file;
    bool too_large = false, outside = false;
    {
        nb::gil_scoped_release unlocked;
        file = read_file(path, limit, too_large);
        if (file) {
            const auto *begin = reinterpret_cast<const unsigned char *>(file->bytes.data());
            outside = !all_inside(begin, begin + file->bytes.size(), Msg::model, 0);
            if (outside)
                file.reset();
        }
    }
    if (too_large || outside) {
        // Said once the engine's session has opened the file (a file it
        // refuses gets the runtime's word alone).
        file = std::make_shared<ModelFile>();
        file->refusal = too_large ? "is larger than " + std::to_string(limit) + " bytes"
                                  : "keeps tensor data in another file, or is no ONNX model "
                                    "the module can read";
    }
    return file;
}

// The options the engine's load gives its session, as (name, value) of the
// session options' fields that could set two sessions' runs apart: the
// runtime's defaults with graph optimisation ORT_ENABLE_ALL. Worked out once.
const std::vector<std::pair<nb::object, nb::object>> &engine_options() {
    static std::vector<std::pair<nb::object, nb::object>> *options = nullptr;
    if (options)
        return *options;
    const Genuine &g = genuine();
    nb::object defaults = kv::call(g.options_class);
    kv::setattr(defaults, KV_ID(graph_optimization_level),
                kv::getattr(kv::getattr(g.ort, KV_ID(GraphOptimizationLevel)),
                            KV_ID(ORT_ENABLE_ALL)));
    static constexpr const char *compared[] = {
        "graph_optimization_level", "execution_mode",       "execution_order",
        "intra_op_num_threads",     "inter_op_num_threads", "enable_cpu_mem_arena",
        "enable_mem_pattern",       "enable_mem_reuse",     "use_deterministic_compute",
        "optimized_model_filepath", "enable_profiling",     "log_severity_level",
        "log_verbosity_level",      "logid"};
    auto made = std::make_unique<std::vector<std::pair<nb::object, nb::object>>>();
    for (const char *name : compared) {
        nb::object key = kv::check(PyUnicode_InternFromString(name));
        made->emplace_back(key, kv::getattr(defaults, key.ptr()));
    }
    // Never destroyed: its references must not be released after the host has shut down.
    options = made.release();
    return *options;
}

} // namespace

std::shared_ptr<ModelFile> read_before_open(nb::handle model_path, nb::handle providers) {
    try {
        return read_model(model_path, providers);
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        return nullptr;  // the engine's own load says what is wrong, if anything
    }
}

std::shared_ptr<ModelFile> confirm_after_open(std::shared_ptr<ModelFile> file,
                                              nb::handle model_path, nb::handle session) {
    if (!file)
        return nullptr;
    if (!file->refusal.empty()) {
        kv::logf(module, kv::Level::debug, "ONNX model at %S %s: no C API session for it",
                 model_path.ptr(), file->refusal.c_str());
        return nullptr;
    }
    try {
        // The file the session read is the one read before it.
        nb::object encoded = kv::check(PyUnicode_EncodeFSDefault(model_path.ptr()));
        struct stat st {};
        if (::stat(PyBytes_AS_STRING(encoded.ptr()), &st) != 0)
            return nullptr;
        ModelFile now;
        note_identity(now, st);
        if (now.device != file->device || now.inode != file->inode || now.size != file->size ||
            now.mtime_ns != file->mtime_ns || now.ctime_ns != file->ctime_ns)
            return nullptr;

        // The runtime's own session class, with the options the engine's load
        // sets (graph optimisation ORT_ENABLE_ALL, the rest the defaults).
        const Genuine &g = genuine();
        if (reinterpret_cast<PyObject *>(Py_TYPE(session.ptr())) != g.session_class.ptr())
            return nullptr;
        const std::vector<std::pair<nb::object, nb::object>> &want = engine_options();
        nb::object have = kv::call_method(session, KV_ID(get_session_options));
        for (const auto &[name, value] : want) {
            nb::object mine = kv::getattr(have, name.ptr());
            int same = PyObject_RichCompareBool(mine.ptr(), value.ptr(), Py_EQ);
            if (same < 0)
                kv::throw_error();
            if (!same)
                return nullptr;
        }
    } catch (nb::python_error &e) {
        if (!kv::is_ordinary(e))
            throw;
        return nullptr;
    }
    return file;
}

std::unique_ptr<Session> Session::open(const ModelFile &file, const std::vector<Tensor> &inputs,
                                       const std::vector<Tensor> &outputs) {
    if (!table)
        return nullptr;
    for (const auto *list : {&inputs, &outputs})
        for (const Tensor &t : *list)
            if (onnx_type(t.typenum) == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED)
                return nullptr;
    const OrtApi &a = api();
    auto s = std::make_unique<Session>();
    OrtEnv *env = nullptr;
    if (!succeeded(a.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "kavio_inference.sorvat", &env),
                   "environment"))
        return nullptr;
    s->env_.reset(env);
    OrtSessionOptions *raw_options = nullptr;
    if (!succeeded(a.CreateSessionOptions(&raw_options), "options"))
        return nullptr;
    Owned<OrtSessionOptions> options(raw_options);
    if (!succeeded(a.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL),
                   "optimisation level") ||
        !succeeded(a.SetIntraOpNumThreads(options.get(), intra_op_threads), "threads"))
        return nullptr;
    OrtSession *session = nullptr;
    OrtStatus *made = nullptr;
    {
        nb::gil_scoped_release unlocked;  // the model is parsed and optimised meanwhile
        made = a.CreateSessionFromArray(s->env_.get(), file.bytes.data(), file.bytes.size(),
                                        options.get(), &session);
    }
    if (!succeeded(made, "session"))
        return nullptr;
    s->session_.reset(session);

    size_t n_in = 0, n_out = 0;
    if (!succeeded(a.SessionGetInputCount(s->session_.get(), &n_in), "inputs") ||
        !succeeded(a.SessionGetOutputCount(s->session_.get(), &n_out), "outputs") ||
        n_in != inputs.size() || n_out != outputs.size())
        return nullptr;
    for (size_t k = 0; k < n_in; ++k)
        if (!same_tensor(s->session_.get(), true, k, inputs[k]))
            return nullptr;
    for (size_t k = 0; k < n_out; ++k)
        if (!same_tensor(s->session_.get(), false, k, outputs[k]))
            return nullptr;

    OrtMemoryInfo *memory = nullptr;
    if (!succeeded(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory), "memory"))
        return nullptr;
    s->memory_.reset(memory);
    auto wrap = [&](const Tensor &t, std::vector<Owned<OrtValue>> &into) {
        OrtValue *value = nullptr;
        if (!succeeded(a.CreateTensorWithDataAsOrtValue(s->memory_.get(), t.data, t.bytes,
                                                        t.dims.data(), t.dims.size(),
                                                        onnx_type(t.typenum), &value),
                       "tensor"))
            return false;
        into.emplace_back(value);
        return true;
    };
    for (const Tensor &t : inputs) {
        if (!wrap(t, s->inputs_))
            return nullptr;
        s->input_names_.push_back(t.name);
    }
    for (const Tensor &t : outputs) {
        if (!wrap(t, s->outputs_))
            return nullptr;
        s->output_names_.push_back(t.name);
    }
    for (size_t k = 0; k < n_in; ++k) {
        s->input_name_ptrs_.push_back(s->input_names_[k].c_str());
        s->input_ptrs_.push_back(s->inputs_[k].get());
    }
    for (size_t k = 0; k < n_out; ++k) {
        s->output_name_ptrs_.push_back(s->output_names_[k].c_str());
        s->output_ptrs_.push_back(s->outputs_[k].get());
    }
    return s;
}

bool Session::run() noexcept {
    OrtStatus *status = nullptr;
    {
        nb::gil_scoped_release unlocked;
        status = api().Run(session_.get(), nullptr, input_name_ptrs_.data(), input_ptrs_.data(),
                           input_ptrs_.size(), output_name_ptrs_.data(), output_ptrs_.size(),
                           output_ptrs_.data());
    }
    Owned<OrtStatus> failed(status);
    return !failed;
}

} // namespace sorvat::capi
