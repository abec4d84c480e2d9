// module_lifecycle.hpp - multi-phase loading of a module that exists once per
// process: one interpreter, one module object, no re-initialisation.
//
// A `SingleModule` object of the module's own translation unit holds the
// module definition, whose create and exec slots come back to it.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <cstdint>
#include <type_traits>

namespace pyext {

inline const Name spec_name("name");

class SingleModule {
public:
    // `body` is the module's own part of the execution step.
    using Body = void (*)(PyObject *module);

    SingleModule(const char *name, Body body) noexcept
        : definition_{
              PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr},
          slots_{{Py_mod_create, reinterpret_cast<void *>(&create_slot)},
                 {Py_mod_exec, reinterpret_cast<void *>(&exec_slot)},
                 {0, nullptr}},
          name_(name), body_(body) {}
    SingleModule(const SingleModule &) = delete;
    SingleModule &operator=(const SingleModule &) = delete;

    // What the module's PyInit function returns.
    PyObject *init() noexcept { return PyModuleDef_Init(&definition_); }

private:
    // The definition comes first, so the slots find their object from it.
    static SingleModule &of(PyModuleDef *definition) noexcept {
        static_assert(std::is_standard_layout_v<SingleModule>, "the definition at offset 0");
        return *reinterpret_cast<SingleModule *>(definition);
    }
    static PyObject *create_slot(PyObject *spec, PyModuleDef *definition) noexcept {
        return of(definition).create(spec);
    }
    static int exec_slot(PyObject *module) noexcept {
        PyModuleDef *definition = PyModule_GetDef(module);
        if (definition == nullptr) return -1;
        return of(definition).exec(module);
    }

    // Create step: refuses a second interpreter, hands back the one module
    // object when it exists, else makes a new one from the import spec.
    PyObject *create(PyObject *spec) noexcept {
        return guarded([&]() -> Ref {
            check_single_interpreter();
            if (module_ != nullptr) return Ref::borrow(module_);
            Ref name = getattr(spec, spec_name);
            Ref module = Ref::steal(PyModule_NewObject(name.get()));
            PyObject *dict = check(PyModule_GetDict(module.get()));
            copy_spec_attribute(spec, dict, "loader", "__loader__", true);
            copy_spec_attribute(spec, dict, "origin", "__file__", true);
            copy_spec_attribute(spec, dict, "parent", "__package__", true);
            copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false);
            return module;
        });
    }

    // Exec step: runs the body once; a failure forgets the module so that a
    // later import starts again from the beginning.
    int exec(PyObject *module) noexcept {
        if (module_ != nullptr) {
            if (module_ == module) return 0;
            PyErr_Format(
                PyExc_RuntimeError,
                "Module '%s' has already been imported. Re-initialisation is not supported.",
                name_);
            return -1;
        }
        module_ = Ref::borrow(module).release();
        bool registered_here = false;
        const int status = guarded([&] {
            Name::intern_all();
            warn_on_version_mismatch();
            registered_here = register_in_sys_modules(module);
            body_(module);
        });
        if (status == 0) return 0;
        if (registered_here) forget_registration(module);
        Py_CLEAR(module_);
        return -1;
    }

    // The first creation fixes the interpreter for the life of the process.
    static void check_single_interpreter() {
        static std::int64_t main_interpreter_id = -1;
        std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current == -1) throw PythonError{};
        if (main_interpreter_id == -1) {
            main_interpreter_id = current;
        } else if (current != main_interpreter_id) {
            raise_text(PyExc_ImportError,
                       "Interpreter change detected - this module can only be loaded into one "
                       "interpreter per process.");
        }
    }

    // Copies spec.<from> to module.<to>; a missing attribute is skipped, and so
    // is None unless allowed.
    static void copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from,
                                    const char *to, bool allow_none) {
        Ref value = Ref::steal_or_null(PyObject_GetAttrString(spec, from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
            PyErr_Clear();
            return;
        }
        if (value.get() == Py_None && !allow_none) return;
        check(PyDict_SetItemString(dict, to, value.get()));
    }

    void warn_on_version_mismatch() const {
        const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
        const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
        if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                               "compile time Python version %d.%d of module '%.100s' %s runtime "
                               "version %d.%d",
                               PY_MAJOR_VERSION, PY_MINOR_VERSION, name_, "does not match", major,
                               minor));
    }

    // Lists the module in sys.modules under its bare name unless that name is
    // taken; tells whether it added the entry.
    bool register_in_sys_modules(PyObject *module) const {
        PyObject *modules = check(PyImport_GetModuleDict());
        int present = PyDict_Contains(modules, Ref::steal(PyUnicode_FromString(name_)).get());
        check(present);
        if (present) return false;
        check(PyDict_SetItemString(modules, name_, module));
        return true;
    }

    // Takes back the bare-name entry made for a load that failed, so no
    // half-initialised module stays reachable.
    void forget_registration(PyObject *module) const noexcept {
        const PendingError pending;
        PyObject *modules = PyImport_GetModuleDict();
        if (modules != nullptr) {
            PyObject *entry = PyDict_GetItemString(modules, name_);
            if (entry == module) PyDict_DelItemString(modules, name_);
        }
    }

    PyModuleDef definition_;
    PyModuleDef_Slot slots_[3];
    const char *name_;
    Body body_;
    PyObject *module_ = nullptr;  // owned once initialised; kept for the process
};

}  // namespace pyext
