// The Python binding: the module tavri_sdk._tavri_sdk.
//
// Written against the plain CPython C API so that every function carries
// exactly the text signature Python's inspect module reads, and argument
// errors are the built-in TypeError / OverflowError naming the parameter.
// Only the stable ABI (limited API of 3.10, set by the build) is used, so one
// binary serves CPython 3.10 and later; the classes are heap types.
// Every call holds the interpreter lock throughout, except Server.start and
// Server.stop (below); the engine's and the server's threads never call back
// into Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "tavri/core/log.h"
#include "tavri/core/platform.h"
#include "tavri/core/presets.h"
#include "tavri/engine/factory.h"
#include "tavri/engine/mock_agent.h"
#include "tavri/engine/runner.h"
#include "tavri/core/json.h"
#include "tavri/server/hooks/claude_cli.h"
#include "tavri/core/env.h"
#include "tavri/server/hooks/hooks.h"
#include "tavri/server/app/home_guard.h"
#include "tavri/server/net/server.h"
#include "tavri/version.h"

// The functions the command line reaches through ctypes (tavri_sdk/_hooks.py).
#if defined(_WIN32)
#define TAVRI_EXPORT __declspec(dllexport)
#else
// Default visibility keeps the two entry points in the library's dynamic symbol table, where
// ctypes looks them up by name, even when other symbols are hidden.
#define TAVRI_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using tavri::HarnessRunResult;

// The interpreter's own argument errors name a type by its internal name
// ("int", "NoneType", "collections.OrderedDict"), which the stable ABI does
// not expose. str's concatenation error carries exactly that name for any
// object that is not a str, so it is read from there; for a str (or
// subclass) and as a fallback the type's __name__ is used.
std::string type_name(PyObject* obj) {
    // Stays empty unless the concatenation error has exactly the expected head and tail; for 42
    // the message reads can only concatenate str (not "int") to str and the name becomes int.
    std::string name;
    if (!PyUnicode_Check(obj)) {
        PyObject* empty = PyUnicode_FromStringAndSize("", 0);
        // Concatenating an empty str with a non-str fails and sets a TypeError whose text names
        // the type; any result object is discarded.
        PyObject* joined = empty ? PyUnicode_Concat(empty, obj) : nullptr;
        Py_XDECREF(empty);
        Py_XDECREF(joined);
        PyObject *type, *value, *trace;
        // The error is taken out of the interpreter so that type_name leaves no exception behind
        // for its caller, which is about to raise its own.
        PyErr_Fetch(&type, &value, &trace);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        const char* data = text ? PyUnicode_AsUTF8AndSize(text, nullptr) : nullptr;
        static const std::string head = "can only concatenate str (not \"", tail = "\") to str";
        std::string message = data ? data : "";
        // The length test makes sure at least one character sits between the two fixed parts.
        if (message.size() > head.size() + tail.size() && message.starts_with(head) && message.ends_with(tail))
            name = message.substr(head.size(), message.size() - head.size() - tail.size());
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        PyErr_Clear();
    }
    if (name.empty()) {
        // For a str the concatenation would succeed, so the class's __name__ is used; if even that
        // is missing or not a str, the word object is returned.
        PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
        const char* data = n && PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, nullptr) : nullptr;
        name = data ? data : "object";
        Py_XDECREF(n);
        PyErr_Clear();
    }
    return name;
}

// ---------------------------------------------------------------- arguments

// Collects positional and keyword arguments by parameter name; reports the
// interpreter's usual TypeError texts for missing, duplicate or unexpected
// arguments.
bool collect_args(const char* fname, PyObject* args, PyObject* kwargs, const char* const* names, int count,
                  int required, PyObject** out) {
    // A null args tuple counts as no positional arguments. The pointers put in out are borrowed
    // from the tuple and the dict and stay valid only for the duration of the call.
    Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
    // With count 3, four positional arguments give f() takes at most 3 arguments (4 given).
    if (npos > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d argument%s (%zd given)", fname, count,
                     count == 1 ? "" : "s", npos);
        return false;
    }
    // Slots past the positional ones start as null so that keyword matching and the
    // missing-argument check below can tell what was given.
    for (int i = 0; i < count; ++i) out[i] = i < npos ? PyTuple_GetItem(args, i) : nullptr;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
            if (!k) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
                return false;
            }
            int idx = -1;
            for (int i = 0; i < count; ++i)
                if (std::string(k) == names[i]) idx = i;
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, k);
                return false;
            }
            // Dict keys cannot repeat, so a slot already filled here was filled by position;
            // quick_run("a", task="b") fails naming position 1.
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)", fname, k,
                             idx + 1);
                return false;
            }
            out[idx] = value;
        }
    }
    // Only the first required names must be present; later slots stay null when not given, which
    // every caller reads as use the default.
    for (int i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", fname, names[i], i + 1);
            return false;
        }
    }
    return true;
}

// Accepts str and its subclasses and copies the UTF-8 bytes, embedded NULs included, into out.
bool to_text(const char* fname, const char* param, PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.100s", fname, param,
                     type_name(obj).c_str());
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;  // e.g. lone surrogates: UnicodeEncodeError is set
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_unsigned(const char* fname, const char* param, PyObject* obj, unsigned long long max,
                 unsigned long long& out) {
    // bool is a subclass of int, so True passes this check and reads as 1.
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %.100s", fname, param,
                     type_name(obj).c_str());
        return false;
    }
    int overflow = 0;
    // Values beyond the long long range set overflow instead of raising, so they end in the same
    // OverflowError as negatives and values over max.
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // A -1 together with a set error is a real conversion failure, and that error is passed on
    // unchanged.
    if (v == -1 && PyErr_Occurred()) return false;
    // With max 65535, port=70000 or port=-1 raises OverflowError saying it must be an integer in
    // 0..65535.
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) {
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an integer in 0..%llu", fname, param, max);
        return false;
    }
    out = static_cast<unsigned long long>(v);
    return true;
}

// ---------------------------------------------------------------- HarnessRunResult

struct PyRunResult {
    // The header must come first so the object can be used as a PyObject*; the C++ result after it
    // is built with placement new and destroyed by hand.
    PyObject_HEAD
    HarnessRunResult r;
};

PyTypeObject* RunResultType = nullptr;  // made by ready_types

// Instances of heap types hold a reference to their type.
void free_instance(PyObject* self) {
    // The type is read before freeing, because the object's memory, its type pointer included, is
    // gone after tp_free.
    PyTypeObject* type = Py_TYPE(self);
    // tp_free is fetched with PyType_GetSlot because the limited API does not expose the fields of
    // the type structure.
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    // The type's reference is dropped last, which keeps the type alive while its own free function
    // runs.
    Py_DECREF(type);
}

void run_result_dealloc(PyObject* self) {
    // The C++ destructor runs before the memory is released, because the Python allocator knows
    // nothing of the strings inside.
    reinterpret_cast<PyRunResult*>(self)->r.~HarnessRunResult();
    free_instance(self);
}

PyObject* wrap_result(HarnessRunResult r) {
    // PyObject_New sets up only the header, so the result member is raw memory until the placement
    // new below.
    auto* obj = PyObject_New(PyRunResult, RunResultType);
    if (!obj) return nullptr;
    // The result is taken by value and moved in, so its strings are not copied again.
    new (&obj->r) HarnessRunResult(std::move(r));
    return reinterpret_cast<PyObject*>(obj);
}

// Shared by every getter; valid only for objects of RunResultType, which the getset and method
// slots of that type ensure.
const HarnessRunResult& res(PyObject* self) { return reinterpret_cast<PyRunResult*>(self)->r; }

PyObject* get_agent_id(PyObject* self, void*) {
    const auto& id = res(self).agent_id;
    // The length is passed explicitly so an id holding NUL bytes is kept whole.
    return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}
PyObject* get_success(PyObject* self, void*) { return PyBool_FromLong(res(self).success); }
// The counts become Python ints of unlimited size, so no count is truncated.
PyObject* get_obs(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(res(self).observation_count); }
PyObject* get_det(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(res(self).detection_count); }
PyObject* get_int(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(res(self).intervention_count); }

// Read-only properties: each entry has a getter and no setter, so assigning to one raises.
PyGetSetDef run_result_getset[] = {
    {"agent_id", get_agent_id, nullptr, nullptr, nullptr},
    {"success", get_success, nullptr, nullptr, nullptr},
    {"observation_count", get_obs, nullptr, nullptr, nullptr},
    {"detection_count", get_det, nullptr, nullptr, nullptr},
    {"intervention_count", get_int, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the dict from the same getters as the properties, so to_dict() and attribute access can
// never disagree.
PyObject* run_result_to_dict(PyObject* self, PyObject*) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    struct Item {
        const char* key;
        PyObject* (*get)(PyObject*, void*);
    };
    static const Item items[] = {{"agent_id", get_agent_id},
                                 {"success", get_success},
                                 {"observation_count", get_obs},
                                 {"detection_count", get_det},
                                 {"intervention_count", get_int}};
    for (const auto& it : items) {
        PyObject* v = it.get(self, nullptr);
        // On a failed conversion or insert, the partly filled dict is released and the error
        // already set is passed on.
        if (!v || PyDict_SetItemString(d, it.key, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        // PyDict_SetItemString takes its own reference, so the local one is dropped.
        Py_DECREF(v);
    }
    return d;
}

PyObject* run_result_repr(PyObject* self) {
    const auto& r = res(self);
    // success is written as true/false here, unlike the True/False the property returns.
    std::string s = "HarnessRunResult(agent_id='" + r.agent_id + "', success=" + (r.success ? "true" : "false") +
                    ", obs=" + std::to_string(r.observation_count) + ", det=" + std::to_string(r.detection_count) +
                    ", int=" + std::to_string(r.intervention_count) + ")";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// In a docstring, the part before the \n--\n\n marker is read by inspect as the text signature and
// is not shown as documentation.
PyMethodDef run_result_methods[] = {
    {"to_dict", run_result_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- running

PyObject* run_mock(const std::string& task, tavri::Preset preset, std::uint32_t turns, bool dry_run) {
    // A fresh agent named py-agent is made for each call, so no two runs share an agent; turns
    // comes straight from the caller.
    tavri::MockAgent agent("py-agent", turns, true, 0);
    // A dry run builds the preset's registry and runs it with an explicit RunConfig; a normal run
    // goes through run_harness_session with the preset.
    tavri::Result<HarnessRunResult, tavri::TavriError> r =
        dry_run ? tavri::run_with_registry(agent, task, tavri::build_registry_from_preset(preset),
                                           tavri::RunConfig{std::nullopt, true})
                : tavri::run_harness_session(agent, task, preset);
    // An engine error becomes a RuntimeError carrying the error's display text.
    if (!r) {
        PyErr_SetString(PyExc_RuntimeError, r.error().display().c_str());
        return nullptr;
    }
    return wrap_result(std::move(r.value()));
}

// Shared by quick_run and PyHarness.run_with: (task, preset="solo", turns=4).
PyObject* run_with_args(const char* fname, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"task", "preset", "turns"};
    PyObject* a[3];
    if (!collect_args(fname, args, kwargs, names, 3, 1, a)) return nullptr;
    std::string task, preset = "solo";
    unsigned long long turns = 4;
    if (!to_text(fname, "task", a[0], task)) return nullptr;
    if (a[1] && !to_text(fname, "preset", a[1], preset)) return nullptr;
    // 4294967295 is the largest uint32_t, so the cast below keeps the value exactly; turns=2**32
    // raises OverflowError.
    if (a[2] && !to_unsigned(fname, "turns", a[2], 4294967295ULL, turns)) return nullptr;
    return run_mock(task, tavri::parse_preset(preset), static_cast<std::uint32_t>(turns), false);
}

// ---------------------------------------------------------------- PyHarness

struct PyHarness {
    // The preset is kept as the raw word given and is parsed only when a run starts.
    PyObject_HEAD
    std::string preset;
};

PyTypeObject* HarnessType = nullptr;  // made by ready_types

PyObject* harness_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zero-fills the object; the string is then built in place so dealloc can destroy it
    // even when __init__ never ran or failed.
    PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (self) new (&reinterpret_cast<PyHarness*>(self)->preset) std::string("solo");
    return self;
}

int harness_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"preset"};
    PyObject* a[1];
    // Every argument is optional: PyHarness() keeps solo, and calling __init__ again without
    // arguments resets the preset to solo.
    if (!collect_args("PyHarness", args, kwargs, names, 1, 0, a)) return -1;
    std::string preset = "solo";
    if (a[0] && !to_text("PyHarness", "preset", a[0], preset)) return -1;
    // The preset is assigned only after conversion succeeded, so a bad argument leaves the old one
    // in place.
    reinterpret_cast<PyHarness*>(self)->preset = std::move(preset);
    return 0;
}

void harness_dealloc(PyObject* self) {
    using std::string;
    // The using-declaration lets the destructor be named ~string, since std::string is an alias.
    reinterpret_cast<PyHarness*>(self)->preset.~string();
    free_instance(self);
}

PyObject* harness_repr(PyObject* self) {
    std::string s = "PyHarness(preset='" + reinterpret_cast<PyHarness*>(self)->preset + "')";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Shared by run and dry_run: one required task, the instance's preset and a fixed four turns; dry
// selects the dry-run path in run_mock.
PyObject* harness_run_task(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname, bool dry) {
    static const char* const names[] = {"task"};
    PyObject* a[1];
    if (!collect_args(fname, args, kwargs, names, 1, 1, a)) return nullptr;
    std::string task;
    if (!to_text(fname, "task", a[0], task)) return nullptr;
    return run_mock(task, tavri::parse_preset(reinterpret_cast<PyHarness*>(self)->preset), 4, dry);
}

PyObject* harness_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return harness_run_task(self, args, kwargs, "run", false);
}
PyObject* harness_dry_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return harness_run_task(self, args, kwargs, "dry_run", true);
}
PyObject* harness_run_with(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_with_args("run_with", args, kwargs);
}

// These functions take (self, args, kwargs), but PyMethodDef stores a two-argument PyCFunction.
// METH_KEYWORDS makes the interpreter call them with three arguments, and the cast through void
// (*)() avoids a direct cast between function types.
PyMethodDef harness_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(harness_run)), METH_VARARGS | METH_KEYWORDS,
     "run($self, task)\n--\n\n"},
    {"run_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(harness_run_with)),
     METH_VARARGS | METH_KEYWORDS, "run_with($self, task, preset=\"solo\", turns=4)\n--\n\n"},
    {"dry_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(harness_dry_run)),
     METH_VARARGS | METH_KEYWORDS, "dry_run($self, task)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- module functions

PyObject* create_harness(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"preset"};
    PyObject* a[1];
    // Takes the same parameter as PyHarness(), but the object comes from harness_new directly, so
    // __init__ does not run and the preset is set here instead.
    if (!collect_args("create_harness", args, kwargs, names, 1, 0, a)) return nullptr;
    std::string preset = "solo";
    if (a[0] && !to_text("create_harness", "preset", a[0], preset)) return nullptr;
    PyObject* h = harness_new(HarnessType, nullptr, nullptr);
    if (h) reinterpret_cast<PyHarness*>(h)->preset = std::move(preset);
    return h;
}

PyObject* quick_run(PyObject*, PyObject* args, PyObject* kwargs) { return run_with_args("quick_run", args, kwargs); }

PyObject* str_list(const std::vector<const char*>& names) {
    // The list starts with null slots; PyList_SetItem fills them and takes over each string's
    // reference.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* s = PyUnicode_FromString(names[i]);
        if (!s) {
            // Releasing the list also releases the strings already placed; the still-empty slots
            // are null, which list deallocation skips.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

PyObject* list_presets(PyObject*, PyObject*) {
    std::vector<const char*> names;
    // Names come out in the order all_presets yields them.
    for (auto p : tavri::all_presets()) names.push_back(tavri::preset_name(p));
    return str_list(names);
}
PyObject* list_detectors(PyObject*, PyObject*) { return str_list(tavri::catalogue_detectors()); }
PyObject* list_strategies(PyObject*, PyObject*) { return str_list(tavri::catalogue_strategies()); }
PyObject* list_observers(PyObject*, PyObject*) { return str_list(tavri::catalogue_observers()); }
PyObject* get_version(PyObject*, PyObject*) { return PyUnicode_FromString(tavri::kTavriVersion); }

// otlp_headers: a dict of str to str (None: not given).
bool to_header_map(const char* fname, PyObject* obj, std::map<std::string, std::string>& out) {
    // None never reaches here, because serve_options skips a None value before calling.
    if (!PyDict_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'otlp_headers' must be dict, not %.100s", fname, type_name(obj).c_str());
        return false;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string k, v;
        // Both are checked as str first, so a wrong key or value gets the map-level message rather
        // than to_text's message for a single argument.
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'otlp_headers' must map str to str", fname);
            return false;
        }
        if (!to_text(fname, "otlp_headers", key, k) || !to_text(fname, "otlp_headers", value, v)) return false;
        // header_problem gives back a message when the name or value is refused, and that message
        // becomes a ValueError.
        if (auto problem = tavri::server::exporting::header_problem(k, v)) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'otlp_headers': %s", fname, problem->c_str());
            return false;
        }
        // Dict keys are unique, so each name is stored once; the map keeps them sorted by name.
        out[k] = std::move(v);
    }
    return true;
}

// The arguments serve() and Server() share:
// (port=3000, hooks="auto", remediation="observe", ready_file=None,
// otlp_endpoint=None, otlp_headers=None).
bool serve_options(const char* fname, PyObject* args, PyObject* kwargs, tavri::server::ServeOptions& out) {
    static const char* const names[] = {"port", "hooks", "remediation", "ready_file", "otlp_endpoint", "otlp_headers"};
    PyObject* a[6];
    // All six parameters are optional, and any of them may be given by position in the order of
    // names.
    if (!collect_args(fname, args, kwargs, names, 6, 0, a)) return false;
    unsigned long long port = 3000;
    // Port 0 passes this check; the upper limit is the largest 16-bit value, so the cast below
    // keeps the number exactly.
    if (a[0] && !to_unsigned(fname, "port", a[0], 65535, port)) return false;
    out.port = static_cast<std::uint16_t>(port);
    std::string hooks_word = "auto";
    if (a[1] && !to_text(fname, "hooks", a[1], hooks_word)) return false;
    // The same parser serves tavri_hooks_admin; an unknown word such as 'both' raises ValueError
    // listing the accepted words.
    const auto hooks = tavri::server::parse_hook_mode(hooks_word);
    if (!hooks) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument 'hooks' must be 'auto', 'command', 'http' or 'none', not '%s'", fname,
                     hooks_word.c_str());
        return false;
    }
    out.hooks = *hooks;
    std::string remediation_word = "observe";
    if (a[2] && !to_text(fname, "remediation", a[2], remediation_word)) return false;
    const auto remediation = tavri::server::parse_remediation_mode(remediation_word);
    if (!remediation) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument 'remediation' must be 'observe', 'advise' or 'enforce', not '%s'", fname,
                     remediation_word.c_str());
        return false;
    }
    out.remediation = *remediation;
    // Passing None is the same as not passing the argument: the option keeps its default.
    if (a[3] && a[3] != Py_None) {
        // PyOS_FSPath turns an os.PathLike into str or bytes; a bytes path then fails in to_text
        // with a TypeError naming bytes.
        PyObject* path = PyOS_FSPath(a[3]);  // str or os.PathLike
        if (!path) {
            // The interpreter's own error is replaced by one that names the parameter and all
            // three accepted kinds.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument 'ready_file' must be str, os.PathLike or None, not %.100s",
                         fname, type_name(a[3]).c_str());
            return false;
        }
        std::string text;
        const bool ok = to_text(fname, "ready_file", path, text);
        // The reference PyOS_FSPath returned is dropped whether or not the conversion succeeded.
        Py_DECREF(path);
        if (!ok) return false;
        out.ready_file = text;
    }
    if (a[4] && a[4] != Py_None) {
        std::string endpoint;
        if (!to_text(fname, "otlp_endpoint", a[4], endpoint)) return false;
        // The endpoint is only checked here; the text as given, not the parsed form, is what gets
        // stored.
        if (auto parsed = tavri::server::exporting::parse_endpoint(endpoint); !parsed.ok()) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'otlp_endpoint': %s", fname, parsed.error().c_str());
            return false;
        }
        out.otlp.endpoint = std::move(endpoint);
    }
    if (a[5] && a[5] != Py_None) {
        std::map<std::string, std::string> headers;
        if (!to_header_map(fname, a[5], headers)) return false;
        out.otlp.headers = std::move(headers);
    }
    return true;
}

PyObject* serve(PyObject*, PyObject* args, PyObject* kwargs) {
    tavri::server::ServeOptions options;
    if (!serve_options("serve", args, kwargs, options)) return nullptr;
    // The requested port is kept for the banner; the docstring says the server moves on to later
    // ports when this one is taken.
    const unsigned port = options.port;

    // Stop signals are held back from the interpreter for the whole call:
    // the server picks them up itself (a Ctrl+C at any moment stops it and
    // serve still returns None), and any that arrive while it winds down are
    // consumed there, so none turns into a KeyboardInterrupt afterwards.
    std::optional<tavri::platform::BlockStopSignals> held_back;
    held_back.emplace();

    tavri::log::install_console_format();  // already installed by an earlier call: ignored
    // Flushing on both sides of the banner makes it appear at once, ahead of whatever the server
    // prints.
    std::fflush(stdout);
    std::printf("Starting Tavri server (port %u)...\nPress Ctrl+C to stop\n\n", port);
    std::fflush(stdout);

    // Starts as success because Result needs a value. An exception from run_server is turned into
    // an error string, so it does not propagate into the interpreter.
    tavri::Result<tavri::Unit, std::string> result = tavri::Unit{};
    try {
        result = tavri::server::run_server(options);
    } catch (const std::exception& e) {
        result = tavri::make_err(std::string("server failed: ") + e.what());
    }
    // Stop signals are let through again before the error is reported, so the interpreter handles
    // them normally from here on.
    held_back.reset();
    std::fflush(stdout);

    // A failure is both printed to stderr and raised as RuntimeError with the same text.
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        std::fflush(stderr);
        PyErr_SetString(PyExc_RuntimeError, result.error().c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <class F>
PyCFunction as_cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---------------------------------------------------------------- Server
//
// The dashboard server in the background of the Python process. The
// interpreter lock is released while it starts and stops; in between the
// server runs on threads of its own that never call into Python. Servers
// still running when the interpreter exits are stopped (their sessions
// saved) from an exit handler.

using tavri::server::BackgroundServer;

struct PyServer {
    PyObject_HEAD
    tavri::server::ServeOptions options;
    // Null while stopped; shared so that live_servers can hold a weak reference to the same
    // server.
    std::shared_ptr<BackgroundServer> running;
    std::uint16_t port;  // the bound port once started, the requested one before
    bool busy;           // starting or stopping, with the interpreter lock released
};

PyTypeObject* ServerType = nullptr;  // made by ready_types

// Every running server, for the exit handler.
std::mutex g_servers_mu;
// Holds weak pointers, so the registry on its own never keeps a stopped server alive.
std::vector<std::weak_ptr<BackgroundServer>>& live_servers() {
    static auto* list = new std::vector<std::weak_ptr<BackgroundServer>>();  // outlives static destruction
    return *list;
}

// Runs as the Py_AtExit handler. The strong pointers are collected and the list cleared under the
// lock; the servers are then stopped after the lock is released, so the mutex is not held while
// they stop.
void stop_live_servers() {
    std::vector<std::shared_ptr<BackgroundServer>> all;
    {
        std::lock_guard lock(g_servers_mu);
        for (auto& w : live_servers())
            if (auto s = w.lock()) all.push_back(std::move(s));
        live_servers().clear();
    }
    // The result of each stop is discarded, since no Python caller is waiting for it.
    for (auto& s : all) (void)s->stop();
}

PyServer* as_server(PyObject* self) { return reinterpret_cast<PyServer*>(self); }

PyObject* server_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zero-fills the object; the C++ members are then built in place, so __init__ and
    // dealloc can rely on them even if __init__ never runs.
    PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (!self) return nullptr;
    PyServer* srv = as_server(self);
    new (&srv->options) tavri::server::ServeOptions();
    new (&srv->running) std::shared_ptr<BackgroundServer>();
    // Until the server starts, port reports the requested port, 3000 by default.
    srv->port = srv->options.port;
    srv->busy = false;
    return self;
}

int server_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyServer* srv = as_server(self);
    // Reconfiguring is refused while the server is running or starting or stopping, because the
    // options and port shown would no longer describe the live server.
    if (srv->running || srv->busy) {
        PyErr_SetString(PyExc_RuntimeError, "Server.__init__() on a running server");
        return -1;
    }
    tavri::server::ServeOptions options;
    if (!serve_options("Server", args, kwargs, options)) return -1;
    // Options are replaced only after all six arguments converted, so a bad argument leaves the
    // previous configuration.
    srv->options = std::move(options);
    srv->port = srv->options.port;
    return 0;
}

// Stops a running server with the interpreter lock released; false with
// RuntimeError set when its final save failed.
bool server_stop_running(PyServer* srv) {
    // The pointer is moved out first, so the object already reads as not running, and a second
    // stop meanwhile finds nothing to stop.
    std::shared_ptr<BackgroundServer> running = std::move(srv->running);
    if (!running) return true;
    // While busy is set, start and stop calls from other Python threads fail instead of racing
    // this one.
    srv->busy = true;
    tavri::Result<tavri::Unit, std::string> outcome = tavri::Unit{};
    Py_BEGIN_ALLOW_THREADS
    outcome = running->stop();
    // This reference is dropped before the lock is taken back, so the server's teardown also runs
    // without the interpreter lock.
    running.reset();
    Py_END_ALLOW_THREADS
    srv->busy = false;
    if (!outcome) {
        PyErr_SetString(PyExc_RuntimeError, outcome.error().c_str());
        return false;
    }
    return true;
}

void server_dealloc(PyObject* self) {
    PyServer* srv = as_server(self);
    // A failed final save cannot be raised from a destructor, so it is reported through
    // PyErr_WriteUnraisable instead.
    if (!server_stop_running(srv)) PyErr_WriteUnraisable(self);
    // The members are destroyed by hand, matching the placement constructions in server_new.
    srv->running.~shared_ptr();
    srv->options.~ServeOptions();
    free_instance(self);
}

PyObject* server_start(PyObject* self, PyObject*) {
    PyServer* srv = as_server(self);
    if (srv->running || srv->busy) {
        PyErr_SetString(PyExc_RuntimeError, srv->busy ? "the server is starting or stopping" : "the server is already running");
        return nullptr;
    }
    tavri::log::install_console_format();  // already installed: ignored
    srv->busy = true;
    // The options are copied while the interpreter lock is still held; the start call then works
    // only on this copy.
    const tavri::server::ServeOptions options = srv->options;
    // Result has no empty state, so it starts as an error that the start call overwrites.
    tavri::Result<std::unique_ptr<BackgroundServer>, std::string> started = tavri::make_err(std::string());
    Py_BEGIN_ALLOW_THREADS
    try {
        started = BackgroundServer::start(options);
    } catch (const std::exception& e) {
        started = tavri::make_err(std::string("server failed: ") + e.what());
    }
    Py_END_ALLOW_THREADS
    srv->busy = false;
    if (!started) {
        PyErr_SetString(PyExc_RuntimeError, started.error().c_str());
        return nullptr;
    }
    // Ownership moves from unique_ptr to shared_ptr so the exit-handler registry can keep a
    // weak_ptr to the server.
    srv->running = std::shared_ptr<BackgroundServer>(std::move(started.value()));
    srv->port = srv->running->port();
    {
        std::lock_guard lock(g_servers_mu);
        auto& all = live_servers();
        // Entries for servers that have since been stopped and destroyed are pruned on each start,
        // so repeated starts do not grow the list.
        std::erase_if(all, [](const std::weak_ptr<BackgroundServer>& w) { return w.expired(); });
        all.push_back(srv->running);
    }
    // Returns the server itself as a new reference, so s = Server().start() works.
    Py_INCREF(self);
    return self;
}

PyObject* server_stop(PyObject* self, PyObject*) {
    PyServer* srv = as_server(self);
    // Stopping a server that is not running is allowed and simply returns None.
    if (srv->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the server is starting or stopping");
        return nullptr;
    }
    if (!server_stop_running(srv)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* server_enter(PyObject* self, PyObject*) {
    // Entering a server that is already running does not start it again; the same object is
    // returned.
    if (as_server(self)->running) {
        Py_INCREF(self);
        return self;
    }
    return server_start(self, nullptr);
}

PyObject* server_exit(PyObject* self, PyObject* args) {
    // METH_VARARGS passes a tuple of any length, so the count of three is checked by hand.
    if (PyTuple_Size(args) != 3) {
        PyErr_SetString(PyExc_TypeError, "__exit__() takes exactly 3 arguments");
        return nullptr;
    }
    return server_stop(self, nullptr);  // None: an exception in the block goes on
}

// port is a uint16_t, so it always fits in an unsigned long.
PyObject* server_get_port(PyObject* self, void*) { return PyLong_FromUnsignedLong(as_server(self)->port); }
PyObject* server_get_url(PyObject* self, void*) {
    // The URL is built from the loopback address and whatever port currently holds, requested or
    // bound.
    return PyUnicode_FromString(("http://127.0.0.1:" + std::to_string(as_server(self)->port)).c_str());
}
PyObject* server_get_running(PyObject* self, void*) { return PyBool_FromLong(as_server(self)->running != nullptr); }

PyObject* server_repr(PyObject* self) {
    const PyServer* srv = as_server(self);
    std::string s = std::string("Server(url='http://127.0.0.1:") + std::to_string(srv->port) +
                    "', hooks='" + tavri::server::to_string(srv->options.hooks) +
                    "', running=" + (srv->running ? "True" : "False") + ")";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyGetSetDef server_getset[] = {
    {"port", server_get_port, nullptr, nullptr, nullptr},
    {"url", server_get_url, nullptr, nullptr, nullptr},
    {"running", server_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef server_methods[] = {
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\nStart serving; returns once requests are answered."},
    {"stop", server_stop, METH_NOARGS, "stop($self)\n--\n\nStop serving and save every session."},
    {"__enter__", server_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", server_exit, METH_VARARGS, "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The functions that take keywords go through as_cfunc; the METH_NOARGS ones already have the
// PyCFunction shape.
PyMethodDef module_functions[] = {
    {"create_harness", as_cfunc(create_harness), METH_VARARGS | METH_KEYWORDS,
     "create_harness(preset=\"solo\")\n--\n\n"},
    {"quick_run", as_cfunc(quick_run), METH_VARARGS | METH_KEYWORDS,
     "quick_run(task, preset=\"solo\", turns=4)\n--\n\n"},
    {"list_presets", list_presets, METH_NOARGS, "list_presets()\n--\n\n"},
    {"list_detectors", list_detectors, METH_NOARGS, "list_detectors()\n--\n\n"},
    {"list_strategies", list_strategies, METH_NOARGS, "list_strategies()\n--\n\n"},
    {"list_observers", list_observers, METH_NOARGS, "list_observers()\n--\n\n"},
    {"get_version", get_version, METH_NOARGS, "get_version()\n--\n\n"},
    {"serve", as_cfunc(serve), METH_VARARGS | METH_KEYWORDS,
     "serve(port=3000, hooks=\"auto\", remediation=\"observe\", ready_file=None, otlp_endpoint=None, otlp_headers=None)\n--\n\n"
     "Start the Tavri dashboard server.\n"
     "Tries port 3000, then 3001, 3002... until it finds a free one."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 gives the module no per-module state, and all state sits in this file's globals;
// no methods are listed here because PyInit adds the functions one by one.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tavri_sdk", "", -1, nullptr};

template <class F>
void* slot(F f) {
    // PyType_Slot stores every slot as void*, so function pointers are cast to it.
    return reinterpret_cast<void*>(f);
}

// Like the built-in types: not subclassable, attributes of the class fixed;
// HarnessRunResult cannot be instantiated from Python.
PyType_Slot run_result_slots[] = {
    {Py_tp_dealloc, slot(run_result_dealloc)}, {Py_tp_repr, slot(run_result_repr)},
    {Py_tp_getset, run_result_getset},         {Py_tp_methods, run_result_methods},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and DISALLOW_INSTANTIATION leaves
// wrap_result as the only way an instance is made.
PyType_Spec run_result_spec = {"tavri_sdk._tavri_sdk.HarnessRunResult", sizeof(PyRunResult), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               run_result_slots};

PyType_Slot harness_slots[] = {
    {Py_tp_doc, const_cast<char*>("PyHarness(preset=\"solo\")\n--\n\n")},
    {Py_tp_new, slot(harness_new)},
    {Py_tp_init, slot(harness_init)},
    {Py_tp_dealloc, slot(harness_dealloc)},
    {Py_tp_repr, slot(harness_repr)},
    {Py_tp_methods, harness_methods},
    {0, nullptr},
};
// Both tp_new and tp_init are set, so PyHarness(preset) runs harness_new and then harness_init.
PyType_Spec harness_spec = {"tavri_sdk._tavri_sdk.PyHarness", sizeof(PyHarness), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, harness_slots};

PyType_Slot server_slots[] = {
    {Py_tp_doc, const_cast<char*>("Server(port=3000, hooks=\"auto\", remediation=\"observe\", ready_file=None, otlp_endpoint=None, otlp_headers=None)\n--\n\n"
                                  "The dashboard server in the background of this process.")},
    {Py_tp_new, slot(server_new)},
    {Py_tp_init, slot(server_init)},
    {Py_tp_dealloc, slot(server_dealloc)},
    {Py_tp_repr, slot(server_repr)},
    {Py_tp_getset, server_getset},
    {Py_tp_methods, server_methods},
    {0, nullptr},
};
PyType_Spec server_spec = {"tavri_sdk._tavri_sdk.Server", sizeof(PyServer), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, server_slots};

bool ready_types() {
    // Each type from PyType_FromSpec is a new reference, kept in its global for as long as the
    // module lives.
    RunResultType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&run_result_spec));
    if (!RunResultType) return false;
    HarnessType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&harness_spec));
    if (!HarnessType) return false;
    ServerType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&server_spec));
    return ServerType != nullptr;
}

}  // namespace

PyMODINIT_FUNC PyInit__tavri_sdk(void) {
    if (!ready_types()) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    // PyModule_AddObject steals a reference only on success, so each type is given an extra one
    // first; the global keeps the reference from ready_types.
    Py_INCREF(RunResultType);
    if (PyModule_AddObject(m, "HarnessRunResult", reinterpret_cast<PyObject*>(RunResultType)) < 0) goto fail;
    Py_INCREF(HarnessType);
    if (PyModule_AddObject(m, "PyHarness", reinterpret_cast<PyObject*>(HarnessType)) < 0) goto fail;

    // The functions are added one by one, each given the module's name so its __module__ is set;
    // the name may be null, which PyCFunction_NewEx accepts.
    for (PyMethodDef* def = module_functions; def->ml_name; ++def) {
        PyObject* name = PyModule_GetNameObject(m);
        PyObject* f = PyCFunction_NewEx(def, nullptr, name);
        // The function keeps its own reference to the name, so the local one is dropped.
        Py_XDECREF(name);
        if (!f || PyModule_AddObject(m, def->ml_name, f) < 0) {
            Py_XDECREF(f);
            goto fail;
        }
    }
    Py_INCREF(ServerType);
    if (PyModule_AddObject(m, "Server", reinterpret_cast<PyObject*>(ServerType)) < 0) goto fail;
    // The exit handler is registered once per process even if the module is initialised again; if
    // Py_AtExit refuses, the next initialisation tries again.
    if (static bool exit_handler = false; !exit_handler) exit_handler = Py_AtExit(stop_live_servers) == 0;
    return m;
fail:
    Py_DECREF(m);
    return nullptr;
}

// ------------------------------------------------------- hook management
//
// The `tavri hooks install|uninstall|status` command manages the Claude Code
// settings with the very code the server installs them with. It reaches it
// through ctypes rather than through module functions, so the module's
// namespace stays exactly the documented one. Request and answer are JSON
// texts; the answer is freed with tavri_hooks_free.
//   {"action": "install", "port": N, "mode": "auto" | "command" | "http", "telemetry": bool}
//       -> {"registered": bool, "choice": <mode choice>, "telemetry": {"ok", "message"} or null,
//           "status": <hooks_status()>}
//   {"action": "uninstall"} -> {"removed": N, "telemetry_removed": N} or {"error": text}
//   {"action": "status"}    -> hooks_status() with "all_events": the events registered and
//                              "server": the server running for this home (running_server_json)
//   {"action": "choose"}    -> the mode choice of auto (claude_cli.h: "mode", "reason", "cli", "version")
extern "C" TAVRI_EXPORT char* tavri_hooks_admin(const char* request) {
    using tavri::Json;
    Json answer;
    try {
        // The one reading of the process's home folder and variables.
        const tavri::Env env = tavri::Env::from_process();
        // Parsing runs without exceptions: a null request is read as empty text, and invalid JSON
        // yields a value that is not an object, so both end in unknown action.
        const Json req = Json::parse(request ? request : "", nullptr, /*allow_exceptions=*/false);
        const std::string action = req.is_object() && req.contains("action") && req["action"].is_string()
                                       ? req["action"].get<std::string>()
                                       : std::string();
        if (action == "install") {
            const auto mode = tavri::server::parse_hook_mode(req.value("mode", std::string("auto")));
            // A port given as something other than a number makes value() throw, and the catch
            // below turns that into an error answer.
            const auto port = req.value("port", 3000LL);
            // Out-of-range ports such as 0 or 70000 are refused here, before the cast to uint16_t
            // below.
            if (!mode || port < 1 || port > 65535) {
                answer = {{"error", "install takes a port in 1..65535 and the mode auto, command, http or none"}};
            } else {
                // auto is resolved against the environment first, and the resolved mode is what
                // gets installed; the full choice is echoed back in the answer.
                const auto choice = tavri::server::resolve_hook_mode(*mode, env);
                const bool ok = tavri::server::install_hooks(env, static_cast<std::uint16_t>(port), choice.mode);
                Json telemetry = nullptr;
                // Telemetry settings are written only when the request asks for them; otherwise
                // the answer carries null for telemetry.
                if (req.value("telemetry", false)) {
                    const auto t = tavri::server::install_telemetry_env(env, static_cast<std::uint16_t>(port));
                    telemetry = {{"ok", t.ok}, {"message", t.message}};
                }
                answer = {{"registered", ok},
                          {"choice", tavri::server::to_json(choice)},
                          {"telemetry", telemetry},
                          {"status", tavri::server::hooks_status(env)}};
            }
        } else if (action == "uninstall") {
            std::size_t telemetry_removed = 0;
            auto removed = tavri::server::uninstall_hooks(env, &telemetry_removed);
            // A failed uninstall is reported as error text rather than as a count.
            answer = removed ? Json{{"removed", *removed}, {"telemetry_removed", telemetry_removed}}
                             : Json{{"error", "the settings could not be changed"}};
        } else if (action == "status") {
            answer = tavri::server::hooks_status(env);
            answer["all_events"] = tavri::server::hook_events();
            // The running server is looked up under the folder the environment names.
            answer["server"] = tavri::server::running_server_json(env.tavri_dir());
        } else if (action == "choose") {
            answer = tavri::server::to_json(tavri::server::choose_hook_mode(env));
        } else {
            answer = {{"error", "unknown action"}};
        }
    } catch (const std::exception& e) {
        // Any exception from the steps above becomes an error answer, so no C++ exception crosses
        // into the ctypes caller.
        answer = {{"error", e.what()}};
    }
    // Invalid UTF-8 in any string is replaced, so dump does not throw outside the try block.
    const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Returns a malloc'd copy that the caller must give back to tavri_hooks_free, so the same C
    // heap frees it; null if malloc fails.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Freeing null does nothing, so a null answer from tavri_hooks_admin may be passed here too.
extern "C" TAVRI_EXPORT void tavri_hooks_free(char* text) { std::free(text); }
