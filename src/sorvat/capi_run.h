// Model runs of kavio_inference.sorvat through ONNX Runtime's own C API: a
// second session, opened with the C API on the very bytes the engine's session
// read, run on the bound run's buffers. It stands in for the bound run wherever
// that one may be taken (bound_run.cpp decides) and the conditions below hold;
// everything else runs as before.
//
// The C API is the one the runtime hands to a library registered for custom
// operators: the module exports `RegisterCustomOps` (and registers no
// operator), registers itself once on a throwaway `SessionOptions` of the
// Python binding, and keeps the function table the runtime passes, asked for
// at the version of the header under third_party/onnxruntime (null from an
// older runtime: then no run goes this way). The table is that of the runtime
// the Python binding loaded, so the C API's environment is the binding's own:
// `CreateEnv` hands back the process's one environment, counted, while one
// exists (and one does: the engine's own session was opened first).
#pragma once

#include "kv.h"

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvat::capi {

// At module load: the module's private test hooks (`_run_paths`,
// `_set_capi_available`, `_set_capi_size_limit`) and the runtime's own
// classes, against which an engine's session is checked.
void init(nb::handle module);

// ------------------------------------------------------------ run counters

// Which way a run went; counted for `_run_paths()`.
enum class Path { capi, bound, session_run };
void count(Path path) noexcept;

// False while the test switch says the C API cannot be had.
bool switched_on() noexcept;

// ----------------------------------------------------- owning Ort handles

// The C API's function table, once obtained (never null where an Ort object exists).
const OrtApi &api() noexcept;

template <typename T>
struct Release;
template <> struct Release<OrtStatus> { void operator()(OrtStatus *p) const noexcept { api().ReleaseStatus(p); } };
template <> struct Release<OrtEnv> { void operator()(OrtEnv *p) const noexcept { api().ReleaseEnv(p); } };
template <> struct Release<OrtSessionOptions> {
    void operator()(OrtSessionOptions *p) const noexcept { api().ReleaseSessionOptions(p); }
};
template <> struct Release<OrtSession> { void operator()(OrtSession *p) const noexcept { api().ReleaseSession(p); } };
template <> struct Release<OrtMemoryInfo> {
    void operator()(OrtMemoryInfo *p) const noexcept { api().ReleaseMemoryInfo(p); }
};
template <> struct Release<OrtValue> { void operator()(OrtValue *p) const noexcept { api().ReleaseValue(p); } };
template <> struct Release<OrtTypeInfo> { void operator()(OrtTypeInfo *p) const noexcept { api().ReleaseTypeInfo(p); } };

template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// ---------------------------------------------------------- the model file

// A model file's bytes, held only until its C API session is made. From
// 1 MiB on they lie in pages of their own (an anonymous mapping), handed back
// to the system as a whole when their owner goes rather than left in the
// process's heap; smaller ones are on the heap, where a mapping's set-up and
// page faults would cost more than the memory is worth.
class Pages {
public:
    static constexpr std::size_t mapped_from = std::size_t{1} << 20;

    Pages() = default;
    explicit Pages(std::size_t size);  // empty where the system refuses
    Pages(Pages &&other) noexcept;
    Pages &operator=(Pages &&other) noexcept;
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    ~Pages();

    char *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> heap_;  // below mapped_from
    char *data_ = nullptr;
    std::size_t size_ = 0;
};

// A model file's bytes, read just before the engine's session opened it, and
// what the file was then (device, inode, size, change times).
struct ModelFile {
    Pages bytes;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    std::string refusal;  // not empty: why the file gets no C API session (no bytes then)
};

// Called by the engine's load before its session opens `model_path` with
// `providers`: the file's bytes where a C API session may later stand in for
// that session, else null (or, for a file too large or with data elsewhere,
// the reason, logged once the session is open). That takes: the C API, the test switch on, the
// runtime's own module and classes where the engine looks them up, the CPU
// provider alone, no configuration read from the model
// (ORT_LOAD_CONFIG_FROM_MODEL), a file no larger than the size limit, an ONNX
// model whose weights all lie in the file (no external data).
std::shared_ptr<ModelFile> read_before_open(nb::handle model_path, nb::handle providers);

// Called once the engine's session is open: the bytes, kept only where the
// file is still the one they were read from (so they are what the session
// read) and the session is the runtime's own class with the options the
// engine sets; else null.
std::shared_ptr<ModelFile> confirm_after_open(std::shared_ptr<ModelFile> file,
                                              nb::handle model_path, nb::handle session);

// ----------------------------------------------------------- the session

// One input or output of a run as the bound run keeps it: its name, the
// buffer (a C-ordered NumPy array of `typenum` elements, `dims` as declared)
// that holds it.
struct Tensor {
    std::string name;
    void *data = nullptr;
    std::size_t bytes = 0;
    std::vector<std::int64_t> dims;
    int typenum = -1;
};

// A C API session on a model's bytes, with its inputs and outputs as tensors
// over the bound run's buffers.
class Session {
public:
    Session() = default;  // empty: made by `open`
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The session on `file`'s bytes with `inputs` and `outputs` as its tensors,
    // or null where it cannot be made or where its inputs and outputs are not
    // exactly those (names in order, element types, shapes). The buffers must
    // outlive the session.
    static std::unique_ptr<Session> open(const ModelFile &file, const std::vector<Tensor> &inputs,
                                         const std::vector<Tensor> &outputs);

    // Runs the model on the buffers, with the interpreter lock released. False
    // where the runtime refused the run (the caller then asks the engine's
    // session, for its own answer).
    bool run() noexcept;

private:
    Owned<OrtEnv> env_;  // the process's environment, counted once per session
    Owned<OrtSession> session_;
    Owned<OrtMemoryInfo> memory_;
    std::vector<std::string> input_names_, output_names_;
    std::vector<const char *> input_name_ptrs_, output_name_ptrs_;
    std::vector<Owned<OrtValue>> inputs_, outputs_;
    std::vector<const OrtValue *> input_ptrs_;
    std::vector<OrtValue *> output_ptrs_;
};

} // namespace sorvat::capi
