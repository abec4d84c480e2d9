// line_insertion.cpp - add_code_after_line and its two look-ahead forms.
//
// Files are read and written through the interpreter's own `open` in text
// mode, so line ends, the default encoding and every error text are the
// interpreter's. An ordinary error (`Exception`) is reported as one printed
// line; anything else (an interrupt, an exit request) reaches the caller.
#include "line_insertion.hpp"

#include "arguments.hpp"

#include <array>
#include <new>

namespace installer {
namespace {

using pyext::call;
using pyext::check;
using pyext::getattr;
using pyext::interned;
using pyext::PythonError;
using pyext::Ref;

Ref import(const char *name) { return Ref::steal(PyImport_ImportModule(name)); }

// Looked up at each use, so that what the interpreter offers at that moment
// (a replaced `print`, say) is what runs.
Ref module_attribute(const char *module, const char *name) {
    Ref owner = import(module);
    return getattr(owner.get(), interned(name));
}

template <class... Args>
Ref call_method(PyObject *obj, const char *name, Args... args) {
    Ref bound = getattr(obj, interned(name));
    return call(bound.get(), args...);
}

void say(PyObject *text) {
    Ref print = module_attribute("builtins", "print");
    call(print.get(), text);
}

// Runs `cleanup` while an error is on its way out. With `Chain::Yes` an
// error of the cleanup replaces the pending one and keeps it as its context,
// as a `with` block does; with `Chain::No` the cleanup's error is dropped.
enum class Chain { Yes, No };

template <class Cleanup>
void while_raising(Chain chain, Cleanup &&cleanup) noexcept {
    PyObject *pending = PyErr_GetRaisedException();
    try {
        cleanup();
    } catch (const PythonError &) {
        if (chain == Chain::Yes) {
            PyObject *newer = PyErr_GetRaisedException();
            if (newer != pending) {
                PyException_SetContext(newer, pending);  // steals `pending`
                PyErr_SetRaisedException(newer);
                return;
            }
            Py_XDECREF(newer);
        }
        PyErr_Clear();
    } catch (const std::bad_alloc &) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

// Runs `body` on an open file and closes the file afterwards, also when
// `body` fails.
template <class Body>
void with_open(PyObject *file, Body &&body) {
    try {
        try {
            body();
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            throw PythonError{};
        }
    } catch (const PythonError &) {
        while_raising(Chain::Yes, [&] { call_method(file, "close"); });
        throw;
    }
    call_method(file, "close");
}

bool ends_with_line_feed(PyObject *line) {
    if (PyUnicode_Check(line)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        return length > 0 && PyUnicode_READ_CHAR(line, length - 1) == '\n';
    }
    Ref answer = call_method(line, "endswith", interned("\n"));
    return pyext::truth(answer.get());
}

Ref without_line_feed(PyObject *line) {
    if (PyUnicode_Check(line))
        return Ref::steal(PyUnicode_Substring(line, 0, PyUnicode_GET_LENGTH(line) - 1));
    return call_method(line, "rstrip", interned("\n"));
}

// Writes the pieces into a new file beside the original and then puts it in
// the original's place, so that a failure at any point leaves the original
// whole; the new file is removed again on the way out.
void rewrite(PyObject *file_path, PyObject *pieces) {
    Ref open = module_attribute("builtins", "open");
    // Opening for appending changes nothing and refuses what opening for
    // writing would refuse, with the same error (a read-only file, say).
    {
        Ref probe = call(open.get(), file_path, interned("a"));
        call_method(probe.get(), "close");
    }
    Ref os = import("os");
    Ref os_path = getattr(os.get(), interned("path"));
    // Through a symbolic link to the file itself, so that the link stays.
    Ref target = call_method(os_path.get(), "realpath", file_path);
    Ref folder = call_method(os_path.get(), "dirname", target.get());
    Ref mkstemp = module_attribute("tempfile", "mkstemp");
    Ref made = call(mkstemp.get(), Py_None, Py_None, folder.get());
    Ref descriptor = Ref::steal(PySequence_GetItem(made.get(), 0));
    Ref temporary = Ref::steal(PySequence_GetItem(made.get(), 1));
    try {
        call_method(os.get(), "close", descriptor.get());
        Ref file = call(open.get(), temporary.get(), interned("w"));
        with_open(file.get(), [&] {
            call_method(file.get(), "writelines", pieces);
            call_method(file.get(), "flush");
            Ref number = call_method(file.get(), "fileno");
            call_method(os.get(), "fsync", number.get());
        });
        Ref copymode = module_attribute("shutil", "copymode");
        call(copymode.get(), target.get(), temporary.get());
        call_method(os.get(), "replace", temporary.get(), target.get());
    } catch (const PythonError &) {
        while_raising(Chain::No, [&] { call_method(os.get(), "remove", temporary.get()); });
        throw;
    }
}

enum class Placement { AfterTarget, AfterOneMore, AfterThreeMore };

// Lines that go along with the target line before the text is inserted.
Py_ssize_t look_ahead(Placement placement, Py_ssize_t target, Py_ssize_t count) {
    switch (placement) {
    case Placement::AfterOneMore:
        return target + 1 < count ? 1 : 0;
    case Placement::AfterThreeMore:
        return target + 3 < count ? 3 : 0;
    case Placement::AfterTarget:
        break;
    }
    return 0;
}

void insert(Placement placement, PyObject *file_path, PyObject *code_to_add, PyObject *target_line) {
    Ref lines = Ref::steal(PySequence_Fast(read_lines(file_path).get(), "readlines() must return a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(lines.get());
    PyObject **items = PySequence_Fast_ITEMS(lines.get());
    Ref new_lines = Ref::steal(PyList_New(0));
    bool found = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *line = items[i];
        check(PyList_Append(new_lines.get(), line));
        if (found) continue;
        const int contains = PySequence_Contains(line, target_line);
        check(contains);
        if (!contains) continue;
        if (placement == Placement::AfterTarget && ends_with_line_feed(line)) {
            Ref shortened = without_line_feed(line);
            check(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1,
                                 shortened.release()));
        }
        for (Py_ssize_t taken = look_ahead(placement, i, count); taken > 0; --taken)
            check(PyList_Append(new_lines.get(), items[++i]));
        check(PyList_Append(new_lines.get(), code_to_add));
        found = true;
    }
    if (!found) {
        Ref shown = Ref::steal(PyObject_Format(target_line, nullptr));
        Ref message = Ref::steal(
            PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", shown.get()));
        say(message.get());
        return;
    }
    rewrite(file_path, new_lines.get());
}

using InsertionParameters = pyext::Parameters<3>;

PyObject *entry(Placement placement, const InsertionParameters &parameters, PyObject *const *args,
                Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return pyext::guarded([&]() -> Ref {
        std::array<PyObject *, 3> bound;
        parameters.bind(args, nargs, kwnames, bound);
        try {
            try {
                insert(placement, bound[0], bound[1], bound[2]);
            } catch (const std::bad_alloc &) {
                PyErr_NoMemory();
                throw PythonError{};
            }
        } catch (const PythonError &) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            Ref error = Ref::steal_or_null(PyErr_GetRaisedException());
            Ref shown = Ref::steal(PyObject_Format(error.get(), nullptr));
            Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
            say(message.get());
        }
        return Ref::borrow(Py_None);
    });
}

constexpr std::array<const char *, 3> parameter_names = {"file_path", "code_to_add", "target_line"};

InsertionParameters after_line_parameters("add_code_after_line", parameter_names,
                                          pyext::Wording::Interpreter);
InsertionParameters after_two_lines_parameters("add_code_after_two_lines", parameter_names,
                                               pyext::Wording::Interpreter);
InsertionParameters after_three_lines_parameters("add_code_after_three_lines", parameter_names,
                                                 pyext::Wording::Interpreter);

PyObject *add_code_after_line(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return entry(Placement::AfterTarget, after_line_parameters, args, nargs, kwnames);
}
PyObject *add_code_after_two_lines(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return entry(Placement::AfterOneMore, after_two_lines_parameters, args, nargs, kwnames);
}
PyObject *add_code_after_three_lines(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
    return entry(Placement::AfterThreeMore, after_three_lines_parameters, args, nargs, kwnames);
}

#define INSTALLER_FASTCALL(function) \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// Bound in this order; no docstrings.
PyMethodDef functions[] = {
    {"add_code_after_line", INSTALLER_FASTCALL(add_code_after_line), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"add_code_after_two_lines", INSTALLER_FASTCALL(add_code_after_two_lines),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add_code_after_three_lines", INSTALLER_FASTCALL(add_code_after_three_lines),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
};

}  // namespace

Ref read_lines(PyObject *file_path) {
    Ref open = module_attribute("builtins", "open");
    Ref file = call(open.get(), file_path, interned("r"));
    Ref lines;
    with_open(file.get(), [&] { lines = call_method(file.get(), "readlines"); });
    return lines;
}

void bind_line_insertion(PyObject *module) {
    after_line_parameters.intern();
    after_two_lines_parameters.intern();
    after_three_lines_parameters.intern();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    for (PyMethodDef &definition : functions) {
        Ref function = Ref::steal(PyCMethod_New(&definition, module, module_name.get(), nullptr));
        check(PyModule_AddObjectRef(module, definition.ml_name, function.get()));
    }
}

}  // namespace installer
