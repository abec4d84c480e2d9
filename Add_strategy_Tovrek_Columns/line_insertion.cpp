// line_insertion.cpp - add_code_after_line and its two look-ahead forms.
//
// Files are read and written through the interpreter's own `open` in text
// mode, so line ends, the default encoding and every error text are the
// interpreter's. An ordinary error (`Exception`) is reported as one printed
// line; anything else (an interrupt, an exit request) reaches the caller.
#include "line_insertion.hpp"

#include "arguments.hpp"

#include <array>

namespace installer {
namespace {

using pyext::call;
using pyext::call_method;
using pyext::check;
using pyext::getattr;
using pyext::Name;
using pyext::PythonError;
using pyext::Ref;

// Attributes looked up, and the arguments: the line feed and the modes of `open`.
namespace attr {
const Name print("print"), open("open"), mkstemp("mkstemp"), copymode("copymode");
const Name path("path"), realpath("realpath"), dirname("dirname"), close("close"),
    fsync("fsync"), replace("replace"), remove("remove");
const Name readlines("readlines"), writelines("writelines"), flush("flush"), fileno("fileno"),
    endswith("endswith"), rstrip("rstrip");
const Name line_feed("\n"), read_mode("r"), write_mode("w"), append_mode("a");
}  // namespace attr

Ref import(const char *name) { return Ref::steal(PyImport_ImportModule(name)); }

// Looked up at each use, so that what the interpreter offers at that moment
// (a replaced `print`, say) is what runs.
Ref module_attribute(const char *module, PyObject *name) {
    Ref owner = import(module);
    return getattr(owner.get(), name);
}

void say(PyObject *text) {
    Ref function = module_attribute("builtins", attr::print);
    call(function.get(), text);
}

// Runs `cleanup` while an error is on its way out. With `Chain::Yes` an
// error of the cleanup replaces the pending one and keeps it as its context,
// as a `with` block does; with `Chain::No` the cleanup's error is dropped.
enum class Chain { Yes, No };

template <class Cleanup>
void while_raising(Chain chain, Cleanup &&cleanup) noexcept {
    pyext::PendingError pending;
    try {
        cleanup();
    } catch (const PythonError &) {
        if (chain == Chain::Yes) pending.supersede();
    } catch (...) {
    }
}

// Runs `body` on an open file and closes the file afterwards, also when
// `body` fails.
template <class Body>
void with_open(PyObject *file, Body &&body) {
    try {
        body();
    } catch (...) {
        pyext::set_error_of_current_exception();
        while_raising(Chain::Yes, [&] { call_method(file, attr::close); });
        throw PythonError{};
    }
    call_method(file, attr::close);
}

bool ends_with_line_feed(PyObject *line) {
    if (PyUnicode_Check(line)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        return length > 0 && PyUnicode_READ_CHAR(line, length - 1) == '\n';
    }
    Ref answer = call_method(line, attr::endswith, attr::line_feed);
    return pyext::truth(answer.get());
}

Ref without_line_feed(PyObject *line) {
    if (PyUnicode_Check(line))
        return Ref::steal(PyUnicode_Substring(line, 0, PyUnicode_GET_LENGTH(line) - 1));
    return call_method(line, attr::rstrip, attr::line_feed);
}

// Writes the pieces into a new file beside the original and then puts it in
// the original's place, so that a failure at any point leaves the original
// whole; the new file is removed again on the way out.
void rewrite(PyObject *file_path, PyObject *pieces) {
    Ref open = module_attribute("builtins", attr::open);
    // Opening for appending changes nothing and refuses what opening for
    // writing would refuse, with the same error (a read-only file, say).
    {
        Ref probe = call(open.get(), file_path, attr::append_mode);
        call_method(probe.get(), attr::close);
    }
    Ref os = import("os");
    Ref os_path = getattr(os.get(), attr::path);
    // Through a symbolic link to the file itself, so that the link stays.
    Ref target = call_method(os_path.get(), attr::realpath, file_path);
    Ref folder = call_method(os_path.get(), attr::dirname, target.get());
    Ref make_temporary = module_attribute("tempfile", attr::mkstemp);
    Ref made = call(make_temporary.get(), Py_None, Py_None, folder.get());
    Ref descriptor = Ref::steal(PySequence_GetItem(made.get(), 0));
    Ref temporary = Ref::steal(PySequence_GetItem(made.get(), 1));
    try {
        call_method(os.get(), attr::close, descriptor.get());
        Ref file = call(open.get(), temporary.get(), attr::write_mode);
        with_open(file.get(), [&] {
            call_method(file.get(), attr::writelines, pieces);
            call_method(file.get(), attr::flush);
            Ref number = call_method(file.get(), attr::fileno);
            call_method(os.get(), attr::fsync, number.get());
        });
        Ref copy_mode = module_attribute("shutil", attr::copymode);
        call(copy_mode.get(), target.get(), temporary.get());
        call_method(os.get(), attr::replace, temporary.get(), target.get());
    } catch (...) {
        pyext::set_error_of_current_exception();
        while_raising(Chain::No, [&] { call_method(os.get(), attr::remove, temporary.get()); });
        throw PythonError{};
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

// An insertion reports an ordinary error as one printed line and returns
// None; anything else reaches the caller.
template <Placement placement>
Ref insertion(PyObject *, PyObject *file_path, PyObject *code_to_add, PyObject *target_line) {
    try {
        insert(placement, file_path, code_to_add, target_line);
    } catch (...) {
        pyext::set_error_of_current_exception();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
        Ref error = Ref::steal_or_null(PyErr_GetRaisedException());
        Ref shown = Ref::steal(PyObject_Format(error.get(), nullptr));
        Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
        say(message.get());
    }
    return Ref::borrow(Py_None);
}

constexpr std::array<const char *, 3> parameter_names = {"file_path", "code_to_add", "target_line"};

pyext::Parameters<3> after_line("add_code_after_line", parameter_names,
                                pyext::Wording::Interpreter);
pyext::Parameters<3> after_two_lines("add_code_after_two_lines", parameter_names,
                                     pyext::Wording::Interpreter);
pyext::Parameters<3> after_three_lines("add_code_after_three_lines", parameter_names,
                                       pyext::Wording::Interpreter);

// Bound in this order; no docstrings.
PyMethodDef functions[] = {
    pyext::function<after_line, insertion<Placement::AfterTarget>>(),
    pyext::function<after_two_lines, insertion<Placement::AfterOneMore>>(),
    pyext::function<after_three_lines, insertion<Placement::AfterThreeMore>>(),
};

}  // namespace

Ref read_lines(PyObject *file_path) {
    Ref open = module_attribute("builtins", attr::open);
    Ref file = call(open.get(), file_path, attr::read_mode);
    Ref lines;
    with_open(file.get(), [&] { lines = call_method(file.get(), attr::readlines); });
    return lines;
}

void bind_line_insertion(PyObject *module) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    pyext::add_functions(module, module_name.get(), functions);
}

}  // namespace installer
