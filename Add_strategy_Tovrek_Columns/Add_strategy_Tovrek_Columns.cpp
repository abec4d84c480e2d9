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
using pyext::check;
using pyext::getattr;
using pyext::interned;
using pyext::load_global;
using pyext::PythonError;
using pyext::Ref;

pyext::SingleModule lifecycle("Add_strategy_Tovrek_Columns");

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

void bind(PyObject *module, const char *name, PyObject *value) {
    check(PyObject_SetAttr(module, interned(name), value));
}

Ref global(PyObject *module, const char *name) { return load_global(module, interned(name)); }

template <class... Args>
Ref call_method(PyObject *obj, const char *name, Args... args) {
    Ref bound = getattr(obj, interned(name));
    return call(bound.get(), args...);
}

// `getattr(owner, name, fallback)`: only a missing attribute selects the fallback.
Ref attribute_or(PyObject *owner, const char *name, Ref fallback) {
    Ref value = Ref::steal_or_null(PyObject_GetAttr(owner, interned(name)));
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
    bind(module, "os", os.get());
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    bind(module, "sys", sys.get());

    installer::bind_line_insertion(module);
    Ref code1 = Ref::steal(PyUnicode_FromString(entry_text));
    bind(module, "code1", code1.get());

    Ref os_path = getattr(global(module, "os").get(), interned("path"));
    Ref absolute = call_method(os_path.get(), "abspath", global(module, "__file__").get());
    Ref own_folder = call_method(os_path.get(), "dirname", absolute.get());
    // A frozen host unpacks its files into sys._MEIPASS.
    Ref base_path = attribute_or(global(module, "sys").get(), "_MEIPASS", std::move(own_folder));
    bind(module, "base_path", base_path.get());

    Ref html_name = Ref::steal(PyUnicode_FromString("index.html"));
    Ref html = call_method(getattr(global(module, "os").get(), interned("path")).get(), "join",
                           global(module, "base_path").get(), html_name.get());
    bind(module, "file_path_html", html.get());
    // Located beside the page; the run never opens it.
    Ref js_name = Ref::steal(PyUnicode_FromString("scripts.js"));
    Ref js = call_method(getattr(global(module, "os").get(), interned("path")).get(), "join",
                         global(module, "base_path").get(), js_name.get());
    bind(module, "file_path_js", js.get());

    if (lists_strategy(global(module, "file_path_html").get())) return;
    Ref anchor = Ref::steal(PyUnicode_FromString(anchor_text));
    Ref add_code_after_line = global(module, "add_code_after_line");
    call(add_code_after_line.get(), global(module, "file_path_html").get(),
         global(module, "code1").get(), anchor.get());
}

PyObject *create_slot(PyObject *spec, PyModuleDef *) { return lifecycle.create(spec); }
int exec_slot(PyObject *module) { return lifecycle.exec(module, run); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_slot)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_slot)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "Add_strategy_Tovrek_Columns", nullptr, 0, nullptr, slots,
    nullptr,               nullptr,                       nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_Add_strategy_Tovrek_Columns(void) { return PyModuleDef_Init(&definition); }
