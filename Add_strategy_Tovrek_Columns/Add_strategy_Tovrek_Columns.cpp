// Add_strategy_Tovrek_Columns.cpp - the installer module: loading, and the
// import-time run that lists the strategy in the host's page.
//
// The body reads its own globals by name at each step, as a module written in
// Python would, so a step sees what the steps before it bound.
#include "globals.hpp"
#include "line_insertion.hpp"
#include "module_lifecycle.hpp"

namespace {

using pyext::call;
using pyext::call_method;
using pyext::check;
using pyext::getattr;
using pyext::load_global;
using pyext::Name;
using pyext::PythonError;
using pyext::Ref;

// The strategy's entry in the host's strategies drop-down.
constexpr const char entry_element[] = "<option value=\"Tovrek Columns\">Tovrek Columns</option>";
// The entry on a line of its own, indented like the host's other entries; it
// begins with a line feed, so the anchor line keeps its line end.
constexpr const char entry_text[] =
    "\n                                            "
    "<option value=\"Tovrek Columns\">Tovrek Columns</option>\n";
// The entry goes after the host's Quennel entry; the blank is part of the anchor.
constexpr const char anchor_text[] = "<option value=\"Quennel\">Quennel</option> ";

static_assert(sizeof(entry_text) - 1 == 100, "line feed, 44 blanks, the element, line feed");

// The module's globals, and the attributes it looks up.
namespace globals {
const Name os("os"), sys("sys"), code1("code1"), base_path("base_path"),
    file_path_html("file_path_html"), file_path_js("file_path_js"),
    add_code_after_line("add_code_after_line"), file("__file__");
}  // namespace globals
namespace attr {
const Name path("path"), abspath("abspath"), dirname("dirname"), join("join"), meipass("_MEIPASS");
}  // namespace attr

void bind(PyObject *module, PyObject *name, PyObject *value) {
    check(PyObject_SetAttr(module, name, value));
}

Ref global(PyObject *module, PyObject *name) { return load_global(module, name); }

// `getattr(owner, name, fallback)`: only a missing attribute selects the fallback.
Ref attribute_or(PyObject *owner, PyObject *name, Ref fallback) {
    Ref value = Ref::steal_or_null(PyObject_GetAttr(owner, name));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return fallback;
}

// Whether the page lists the strategy already, so that a restarted host does
// not add a second entry. A page that cannot be read counts as not listing
// it; the insertion then reports the problem itself.
bool lists_strategy(PyObject *file_path) {
    Ref lines;
    try {
        lines = installer::read_lines(file_path);
    } catch (const PythonError &) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    }
    Ref element = Ref::steal(PyUnicode_FromString(entry_element));
    Ref iterator = Ref::steal(PyObject_GetIter(lines.get()));
    while (Ref line = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        const int contains = PySequence_Contains(line.get(), element.get());
        check(contains);
        if (contains) return true;
    }
    if (PyErr_Occurred()) throw PythonError{};
    return false;
}

void run(PyObject *module) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    bind(module, globals::os, os.get());
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    bind(module, globals::sys, sys.get());

    installer::bind_line_insertion(module);
    Ref entry = Ref::steal(PyUnicode_FromString(entry_text));
    bind(module, globals::code1, entry.get());

    Ref os_path = getattr(global(module, globals::os).get(), attr::path);
    Ref absolute = call_method(os_path.get(), attr::abspath, global(module, globals::file).get());
    Ref own_folder = call_method(os_path.get(), attr::dirname, absolute.get());
    // A frozen host unpacks its files into sys._MEIPASS.
    Ref folder =
        attribute_or(global(module, globals::sys).get(), attr::meipass, std::move(own_folder));
    bind(module, globals::base_path, folder.get());

    Ref html_name = Ref::steal(PyUnicode_FromString("index.html"));
    Ref html = call_method(getattr(global(module, globals::os).get(), attr::path).get(), attr::join,
                           global(module, globals::base_path).get(), html_name.get());
    bind(module, globals::file_path_html, html.get());
    // Located beside the page; the run never opens it.
    Ref js_name = Ref::steal(PyUnicode_FromString("scripts.js"));
    Ref js = call_method(getattr(global(module, globals::os).get(), attr::path).get(), attr::join,
                         global(module, globals::base_path).get(), js_name.get());
    bind(module, globals::file_path_js, js.get());

    Ref anchor = Ref::steal(PyUnicode_FromString(anchor_text));
    Ref insert = global(module, globals::add_code_after_line);
    Ref page = global(module, globals::file_path_html);
    Ref entry_line = global(module, globals::code1);
    // Hosts that start at once each read the page once, under its lock, and
    // decide on that reading, so they leave one entry between them.
    if (installer::is_add_code_after_line(insert.get())) {
        Ref element = Ref::steal(PyUnicode_FromString(entry_element));
        installer::add_code_after_line_unless_listed(page.get(), entry_line.get(), anchor.get(),
                                                     element.get());
        return;
    }
    if (lists_strategy(page.get())) return;
    call(insert.get(), page.get(), entry_line.get(), anchor.get());
}

pyext::SingleModule lifecycle("Add_strategy_Tovrek_Columns", run);

}  // namespace

PyMODINIT_FUNC PyInit_Add_strategy_Tovrek_Columns(void) { return lifecycle.init(); }
