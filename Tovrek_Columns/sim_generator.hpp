// sim_generator.hpp - the shared random generator, drawn from natively.
//
// `random.randint(0, 36)` may be drawn natively only while it would run the
// random module's own code on its own generator: the module global `random`
// is a module whose `randint` is the bound method of an instance of the
// module's `Random` class, and neither that instance nor its class overrides
// randrange, _randbelow or getrandbits, or had their code, defaults or
// globals replaced. The objects to compare with are remembered when the
// strategy module loads. The instance's state is then copied in with the C
// type's getstate(), drawn from by `RouletteDraws`, and copied back with its
// setstate() before anything else may see or touch it.
#pragma once

#include "globals.hpp"
#include "mt19937.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstring>
#include <memory>
#include <optional>

namespace tovrek::sim {

using pyext::Ref;

// The module global `random` and the names of the random module's own.
namespace name {
inline const pyext::Name random("random"), Random("Random"), randint("randint"),
    randrange("randrange"), randbelow("_randbelow"), getrandbits("getrandbits"),
    getstate("getstate"), setstate("setstate"), index("_index");
}  // namespace name

// The random module's objects as they were when the strategy module loaded
// (strong references kept for the process).
struct GeneratorReference {
    PyTypeObject *random_class = nullptr;  // random.Random
    PyTypeObject *base_class = nullptr;    // _random.Random
    PyObject *randint = nullptr, *randint_code = nullptr;
    PyObject *randrange = nullptr, *randrange_code = nullptr, *randrange_defaults = nullptr;
    PyObject *randrange_globals = nullptr, *index = nullptr;
    PyObject *randbelow = nullptr, *randbelow_code = nullptr;
    PyObject *getrandbits = nullptr, *getstate = nullptr, *setstate = nullptr;
    bool ready = false;
    // The generator's words and index lie in the instance as `InstanceState`
    // says: checked once against getstate() and setstate().
    bool state_in_place = false;
};

// The head of a `_random.Random` object: the object header, the index, the
// 624 words. Read and written only when `state_in_place` was confirmed.
struct InstanceState {
    PyObject_HEAD int index;
    std::uint32_t words[mt::N];
};

inline GeneratorReference &reference() noexcept {
    static GeneratorReference instance;
    return instance;
}

namespace detail {

// Borrowed entry of a dict, NULL when missing or on error (the error cleared).
inline PyObject *entry(PyObject *dict, PyObject *name) noexcept {
    if (dict == nullptr || !PyDict_Check(dict)) return nullptr;
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) PyErr_Clear();
    return value;
}

inline bool is_function(PyObject *object) noexcept {
    return object != nullptr && PyFunction_Check(object);
}

inline bool is_method_descriptor(PyObject *object) noexcept {
    return object != nullptr && Py_IS_TYPE(object, &PyMethodDescr_Type);
}

inline PyObject *keep(PyObject *object) noexcept {
    Py_XINCREF(object);
    return object;
}

// Whether `instance` holds exactly the words and index of `state`.
inline bool holds(PyObject *instance, PyObject *state) {
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != mt::N + 1) return false;
    const auto *view = reinterpret_cast<const InstanceState *>(instance);
    for (int i = 0; i <= mt::N; ++i) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(state, i));
        if (PyErr_Occurred()) return false;
        if (value != (i < mt::N ? view->words[i] : static_cast<unsigned long long>(view->index)))
            return false;
    }
    return true;
}

// Checks on a fresh instance that getstate() reads, and setstate() writes,
// the words and index where InstanceState puts them. Errors count as no.
inline bool state_lies_in_place(const GeneratorReference &ref) noexcept {
    if (ref.base_class->tp_basicsize < static_cast<Py_ssize_t>(sizeof(InstanceState))) return false;
    bool confirmed = false;
    try {
        Ref seed = pyext::new_int(20261222);
        Ref probe = pyext::call(reinterpret_cast<PyObject *>(ref.random_class), seed.get());
        if (PyObject_TypeCheck(probe.get(), ref.base_class)) {
            Ref state = pyext::call(ref.getstate, probe.get());
            Ref written = Ref::steal(PyTuple_New(mt::N + 1));
            for (int i = 0; i < mt::N; ++i) {
                const std::uint32_t word = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
                PyTuple_SET_ITEM(written.get(), i, pyext::new_int(word).release());
            }
            PyTuple_SET_ITEM(written.get(), mt::N, pyext::new_int(17).release());
            if (holds(probe.get(), state.get())) {
                pyext::call(ref.setstate, probe.get(), written.get());
                confirmed = holds(probe.get(), written.get());
            }
        }
    } catch (const pyext::PythonError &) {
        confirmed = false;
    }
    PyErr_Clear();
    return confirmed;
}

}  // namespace detail

// Remembers the random module's own objects; leaves the native draws off when
// the module is not laid out as expected. Never fails.
inline void remember_random_module(PyObject *random_module) noexcept {
    using namespace detail;
    GeneratorReference &ref = reference();
    if (ref.ready || random_module == nullptr || !PyModule_Check(random_module)) return;
    const pyext::PendingError pending;
    Ref random_class = Ref::steal_or_null(PyObject_GetAttr(random_module, name::Random));
    PyErr_Clear();
    if (random_class && PyType_Check(random_class.get())) {
        auto *type = reinterpret_cast<PyTypeObject *>(random_class.get());
        PyObject *mro = type->tp_mro;
        if (mro != nullptr && PyTuple_CheckExact(mro) && PyTuple_GET_SIZE(mro) == 3 &&
            PyType_Check(PyTuple_GET_ITEM(mro, 1)) &&
            PyTuple_GET_ITEM(mro, 2) == reinterpret_cast<PyObject *>(&PyBaseObject_Type) &&
            type->tp_getattro == PyObject_GenericGetAttr) {
            auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, 1));
            PyObject *own = type->tp_dict, *inherited = base->tp_dict;
            PyObject *randint = entry(own, name::randint);
            PyObject *randrange = entry(own, name::randrange);
            PyObject *randbelow = entry(own, name::randbelow);
            PyObject *getrandbits = entry(inherited, name::getrandbits);
            PyObject *getstate = entry(inherited, name::getstate);
            PyObject *setstate = entry(inherited, name::setstate);
            if (is_function(randint) && is_function(randrange) && is_function(randbelow) &&
                entry(own, name::getrandbits) == nullptr && is_method_descriptor(getrandbits) &&
                is_method_descriptor(getstate) && is_method_descriptor(setstate) &&
                PyFunction_GET_DEFAULTS(randrange) != nullptr) {
                PyObject *index = entry(PyFunction_GET_GLOBALS(randrange), name::index);
                if (index != nullptr) {
                    ref.random_class = reinterpret_cast<PyTypeObject *>(keep(random_class.get()));
                    ref.base_class =
                        reinterpret_cast<PyTypeObject *>(keep(reinterpret_cast<PyObject *>(base)));
                    ref.randint = keep(randint);
                    ref.randint_code = keep(PyFunction_GET_CODE(randint));
                    ref.randrange = keep(randrange);
                    ref.randrange_code = keep(PyFunction_GET_CODE(randrange));
                    ref.randrange_defaults = keep(PyFunction_GET_DEFAULTS(randrange));
                    ref.randrange_globals = keep(PyFunction_GET_GLOBALS(randrange));
                    ref.index = keep(index);
                    ref.randbelow = keep(randbelow);
                    ref.randbelow_code = keep(PyFunction_GET_CODE(randbelow));
                    ref.getrandbits = keep(getrandbits);
                    ref.getstate = keep(getstate);
                    ref.setstate = keep(setstate);
                    ref.ready = true;
                    ref.state_in_place = state_lies_in_place(ref);
                }
            }
        }
    }
}

// The instance whose generator `random.randint` draws from, when the draws may
// be done natively; empty otherwise (then the bound objects are called).
// Looks at the module global `random` now.
inline Ref native_instance(PyObject *module) noexcept {
    using namespace detail;
    const GeneratorReference &ref = reference();
    if (!ref.ready) return nullptr;
    PyObject *random_module = entry(PyModule_GetDict(module), name::random);
    if (random_module == nullptr || !PyModule_CheckExact(random_module)) return nullptr;
    PyObject *method = entry(PyModule_GetDict(random_module), name::randint);
    if (method == nullptr || !PyMethod_Check(method)) return nullptr;
    PyObject *function = PyMethod_GET_FUNCTION(method);
    PyObject *instance = PyMethod_GET_SELF(method);
    if (function != ref.randint || PyFunction_GET_CODE(function) != ref.randint_code)
        return nullptr;
    PyTypeObject *type = Py_TYPE(instance);
    if (type != ref.random_class || type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 3 ||
        PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject *>(ref.base_class) ||
        PyTuple_GET_ITEM(mro, 2) != reinterpret_cast<PyObject *>(&PyBaseObject_Type))
        return nullptr;
    PyObject *own = type->tp_dict;
    PyObject *randrange = entry(own, name::randrange);
    PyObject *randbelow = entry(own, name::randbelow);
    if (randrange != ref.randrange || PyFunction_GET_CODE(randrange) != ref.randrange_code ||
        PyFunction_GET_DEFAULTS(randrange) != ref.randrange_defaults ||
        entry(ref.randrange_globals, name::index) != ref.index)
        return nullptr;
    if (randbelow != ref.randbelow || PyFunction_GET_CODE(randbelow) != ref.randbelow_code)
        return nullptr;
    if (entry(own, name::getrandbits) != nullptr ||
        entry(ref.base_class->tp_dict, name::getrandbits) != ref.getrandbits)
        return nullptr;
    // Instance attributes come before the class's functions.
    Ref attributes = Ref::steal_or_null(PyObject_GenericGetDict(instance, nullptr));
    if (!attributes) {
        PyErr_Clear();
        return nullptr;
    }
    if (entry(attributes.get(), name::randrange) != nullptr ||
        entry(attributes.get(), name::randbelow) != nullptr ||
        entry(attributes.get(), name::getrandbits) != nullptr)
        return nullptr;
    return Ref::borrow(instance);
}

// A native copy of one Random instance's generator, while it is held. The
// copy lives on the heap: a run that calls back into Python, which may run a
// simulation again, keeps little on the C stack.
class SharedGenerator {
public:
    SharedGenerator() = default;
    SharedGenerator(const SharedGenerator &) = delete;
    SharedGenerator &operator=(const SharedGenerator &) = delete;

    // Only while held.
    RouletteDraws &draws() noexcept { return *draws_; }

    // Copies the instance's state in. False (nothing held) when the state is
    // not the 625 words the generator keeps.
    bool hold(Ref instance, const mt::BlockKernels &kernels) {
        if (!draws_) draws_ = std::make_unique<RouletteDraws>();
        std::uint32_t *words = draws_->words();
        if (reference().state_in_place) {
            // Straight from the instance: the same words getstate() would give.
            const auto *view = reinterpret_cast<const InstanceState *>(instance.get());
            if (view->index < 0 || view->index > mt::N) return false;
            std::memcpy(words, view->words, sizeof view->words);
            draws_->load(view->index, kernels);
            instance_ = std::move(instance);
            return true;
        }
        Ref state = pyext::call(reference().getstate, instance.get());
        if (!PyTuple_CheckExact(state.get()) || PyTuple_GET_SIZE(state.get()) != mt::N + 1)
            return false;
        for (int i = 0; i <= mt::N; ++i) {
            PyObject *item = PyTuple_GET_ITEM(state.get(), i);
            if (!PyLong_CheckExact(item)) return false;
            const std::optional<long long> value = pyext::exact_int64(item);
            const long long top = i < mt::N ? 0xffffffffLL : mt::N;
            if (!value || *value < 0 || *value > top) return false;
            if (i < mt::N) {
                words[i] = static_cast<std::uint32_t>(*value);
            } else {
                draws_->load(static_cast<int>(*value), kernels);
            }
        }
        instance_ = std::move(instance);
        return true;
    }

    // Copies the state back and lets go of it.
    void release() {
        if (!instance_) return;
        Ref instance = std::move(instance_);
        const std::uint32_t *words = draws_->words();
        const int index = draws_->index();
        if (reference().state_in_place) {
            // What setstate() would write, written in place.
            auto *view = reinterpret_cast<InstanceState *>(instance.get());
            std::memcpy(view->words, words, sizeof view->words);
            view->index = index;
            return;
        }
        Ref state = Ref::steal(PyTuple_New(mt::N + 1));
        for (int i = 0; i < mt::N; ++i)
            PyTuple_SET_ITEM(state.get(), i, pyext::new_int(words[i]).release());
        PyTuple_SET_ITEM(state.get(), mt::N, pyext::new_int(index).release());
        pyext::call(reference().setstate, instance.get(), state.get());
    }

    // release() while an error unwinds: the pending error stays the one raised.
    void release_while_unwinding() noexcept {
        if (!instance_) return;
        const pyext::PendingError pending;
        try {
            release();
        } catch (...) {
        }
    }

private:
    Ref instance_;
    std::unique_ptr<RouletteDraws> draws_;
};

}  // namespace tovrek::sim
