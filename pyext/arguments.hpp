// arguments.hpp - binding of vectorcall arguments to a fixed list of required
// parameters, declared once per function.
//
// Every parameter is required and may come by position or by keyword. Two
// wordings exist for the TypeError of a wrong call, and each function says
// which one it speaks:
//  - Wording::Strategy: the strategy module's own texts ("takes exactly N
//    positional arguments (M given)", the keyword checks after the missing
//    check);
//  - Wording::Interpreter: the texts the interpreter gives for a Python
//    function `def f(a, b, c)` ("missing 1 required positional argument",
//    "takes 3 positional arguments but 4 were given"), checked in its order.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace pyext {

enum class Wording { Strategy, Interpreter };

template <std::size_t N>
class Parameters {
    static_assert(N >= 1, "a function with parameters");

public:
    constexpr Parameters(const char *function_name, std::array<const char *, N> names,
                         Wording wording) noexcept
        : function_name_(function_name), names_(names), wording_(wording) {}

    // Interns the parameter names; called once from the module's execution step.
    void intern() {
        for (std::size_t i = 0; i < N; ++i) {
            if (interned_[i] == nullptr) interned_[i] = interned(names_[i]);
        }
    }

    const char *function_name() const noexcept { return function_name_; }

    // Fills `out` with borrowed references to the arguments in parameter order.
    // On a wrong call sets TypeError and raises PythonError.
    void bind(PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
              std::array<PyObject *, N> &out) const {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        out.fill(nullptr);
        if (wording_ == Wording::Strategy)
            bind_strategy(args, nargs, kwnames, nkw, out);
        else
            bind_interpreter(args, nargs, kwnames, nkw, out);
    }

private:
    static constexpr Py_ssize_t count = static_cast<Py_ssize_t>(N);

    // Index of the parameter a keyword names, or -1.
    Py_ssize_t find(PyObject *keyword) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (interned_[i] == keyword) return static_cast<Py_ssize_t>(i);
        }
        if (!PyUnicode_Check(keyword)) return -1;
        for (std::size_t i = 0; i < N; ++i) {
            if (PyUnicode_Compare(interned_[i], keyword) == 0) return static_cast<Py_ssize_t>(i);
        }
        return -1;
    }

    [[noreturn]] void count_error(Py_ssize_t given) const {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     function_name_, "exactly", count, count == 1 ? "" : "s", given);
        throw PythonError{};
    }

    void bind_strategy(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       Py_ssize_t nkw, std::array<PyObject *, N> &out) const {
        if (nargs > count || (nkw == 0 && nargs != count)) count_error(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        if (nkw == 0) return;
        // Parameters after the positional ones come from their own keyword, in
        // parameter order; the first one missing is a count error.
        Py_ssize_t used = 0;
        for (Py_ssize_t i = nargs; i < count; ++i) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                if (find(PyTuple_GET_ITEM(kwnames, k)) == i) {
                    out[i] = args[nargs + k];
                    ++used;
                    break;
                }
            }
            if (out[i] == nullptr) count_error(i);
        }
        if (used == nkw) return;
        // Some keyword was not consumed: report the first such, in call order.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = find(keyword);
            if (index >= nargs) continue;
            if (index >= 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function_name_, keyword);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             function_name_, keyword);
            }
            throw PythonError{};
        }
    }

    void bind_interpreter(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          Py_ssize_t nkw, std::array<PyObject *, N> &out) const {
        for (Py_ssize_t i = 0; i < nargs && i < count; ++i) out[i] = args[i];
        // Keywords first, in call order, as the interpreter does.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = find(keyword);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             function_name_, keyword);
                throw PythonError{};
            }
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                             function_name_, keyword);
                throw PythonError{};
            }
            out[index] = args[nargs + k];
        }
        if (nargs > count) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                         function_name_, count, count == 1 ? "" : "s", nargs,
                         nargs == 1 ? "was" : "were");
            throw PythonError{};
        }
        missing_error(out);
    }

    // "missing 2 required positional arguments: 'a' and 'b'" when any is unset.
    void missing_error(const std::array<PyObject *, N> &out) const {
        std::array<const char *, N> missing{};
        std::size_t n_missing = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (out[i] == nullptr) missing[n_missing++] = names_[i];
        }
        if (n_missing == 0) return;
        std::string listed;
        for (std::size_t i = 0; i < n_missing; ++i) {
            if (i > 0) listed += (n_missing == 2) ? " and " : (i + 1 == n_missing ? ", and " : ", ");
            listed += '\'';
            listed += missing[i];
            listed += '\'';
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s",
                     function_name_, static_cast<Py_ssize_t>(n_missing), n_missing == 1 ? "" : "s",
                     listed.c_str());
        throw PythonError{};
    }

    const char *function_name_;
    std::array<const char *, N> names_;
    Wording wording_;
    std::array<PyObject *, N> interned_{};  // immortal interned strings, kept for the process
};

}  // namespace pyext
