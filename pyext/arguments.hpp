// arguments.hpp - binding of vectorcall arguments to a fixed list of required
// parameters, declared once per function, and the function tables built from
// those declarations.
//
// Every parameter is required unless the declaration says how many are (the
// rest, trailing, bind to nullptr when not given; Wording::Interpreter only),
// and may come by position or by keyword. Two
// wordings exist for the TypeError of a wrong call, and each function says
// which one it speaks:
//  - Wording::Strategy: the strategy module's own texts ("takes exactly N
//    positional arguments (M given)", the keyword checks after the missing
//    check);
//  - Wording::Interpreter: the texts the interpreter gives for a Python
//    function `def f(a, b, c)` ("missing 1 required positional argument",
//    "takes 3 positional arguments but 4 were given"), checked in its order.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

namespace pyext {

enum class Wording { Strategy, Interpreter };

// The parameters of one function; a namespace-scope object, whose names are
// interned with the module's other names.
template <std::size_t N>
class Parameters {
    static_assert(N >= 1, "a function with parameters");

public:
    static constexpr std::size_t size = N;
    using Bound = std::array<PyObject *, N>;  // borrowed, in parameter order

    Parameters(const char *function_name, const std::array<const char *, N> &names, Wording wording,
               std::size_t required = N) noexcept
        : Parameters(function_name, names, wording, required, std::make_index_sequence<N>{}) {}
    Parameters(const Parameters &) = delete;
    Parameters &operator=(const Parameters &) = delete;

    const char *function_name() const noexcept { return function_name_; }

    // The arguments in parameter order. On a wrong call sets TypeError and
    // raises PythonError.
    Bound bind(PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) const {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        Bound out{};
        if (wording_ == Wording::Strategy)
            bind_strategy(args, nargs, kwnames, nkw, out);
        else
            bind_interpreter(args, nargs, kwnames, nkw, out);
        return out;
    }

private:
    static constexpr Py_ssize_t count = static_cast<Py_ssize_t>(N);

    template <std::size_t... I>
    Parameters(const char *function_name, const std::array<const char *, N> &names, Wording wording,
               std::size_t required, std::index_sequence<I...>) noexcept
        : function_name_(function_name), names_{{Name(names[I])...}}, wording_(wording),
          required_(required) {}

    // Index of the parameter a keyword names, or -1.
    Py_ssize_t find(PyObject *keyword) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (names_[i].get() == keyword) return static_cast<Py_ssize_t>(i);
        }
        if (!PyUnicode_Check(keyword)) return -1;
        for (std::size_t i = 0; i < N; ++i) {
            if (PyUnicode_Compare(names_[i].get(), keyword) == 0) return static_cast<Py_ssize_t>(i);
        }
        return -1;
    }

    [[noreturn]] void count_error(Py_ssize_t given) const {
        raise_error(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                    function_name_, "exactly", count, count == 1 ? "" : "s", given);
    }

    void bind_strategy(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t nkw,
                       std::array<PyObject *, N> &out) const {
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
            if (index >= 0)
                raise_error(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                            function_name_, keyword);
            raise_error(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                        function_name_, keyword);
        }
    }

    void bind_interpreter(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          Py_ssize_t nkw, std::array<PyObject *, N> &out) const {
        for (Py_ssize_t i = 0; i < nargs && i < count; ++i) out[i] = args[i];
        // Keywords first, in call order, as the interpreter does.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = find(keyword);
            if (index < 0)
                raise_error(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                            function_name_, keyword);
            if (out[index] != nullptr)
                raise_error(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                            function_name_, keyword);
            out[index] = args[nargs + k];
        }
        if (nargs > count && required_ < N)
            raise_error(PyExc_TypeError,
                        "%s() takes from %zd to %zd positional arguments but %zd %s given",
                        function_name_, static_cast<Py_ssize_t>(required_), count, nargs,
                        nargs == 1 ? "was" : "were");
        if (nargs > count)
            raise_error(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                        function_name_, count, count == 1 ? "" : "s", nargs,
                        nargs == 1 ? "was" : "were");
        missing_error(out);
    }

    // "missing 2 required positional arguments: 'a' and 'b'" when any is unset.
    void missing_error(const std::array<PyObject *, N> &out) const {
        std::array<const char *, N> missing{};
        std::size_t n_missing = 0;
        for (std::size_t i = 0; i < required_; ++i) {
            if (out[i] == nullptr) missing[n_missing++] = names_[i].text();
        }
        if (n_missing == 0) return;
        std::string listed;
        for (std::size_t i = 0; i < n_missing; ++i) {
            if (i > 0)
                listed += (n_missing == 2) ? " and " : (i + 1 == n_missing ? ", and " : ", ");
            listed += '\'';
            listed += missing[i];
            listed += '\'';
        }
        raise_error(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s",
                    function_name_, static_cast<Py_ssize_t>(n_missing), n_missing == 1 ? "" : "s",
                    listed.c_str());
    }

    const char *function_name_;
    std::array<Name, N> names_;
    Wording wording_;
    std::size_t required_;  // the leading parameters that must be given
};

namespace detail {

template <class Body>
struct BodyOf;
// A body takes the module and either the N arguments or one struct of N
// pointers in parameter order.
template <class... Taken>
struct BodyOf<Ref (*)(PyObject *, Taken...)> {
    static constexpr std::size_t arity = sizeof...(Taken);
    using First = std::decay_t<std::tuple_element_t<0, std::tuple<Taken..., void>>>;
};

template <auto body, std::size_t N, std::size_t... I>
Ref run_body(PyObject *module, const std::array<PyObject *, N> &a, std::index_sequence<I...>) {
    using Traits = BodyOf<decltype(body)>;
    if constexpr (Traits::arity == N) {
        return body(module, a[I]...);
    } else {
        static_assert(Traits::arity == 1, "a body takes the arguments or one struct of them");
        return body(module, typename Traits::First{a[I]...});
    }
}

// The METH_FASTCALL | METH_KEYWORDS entry point of `body`: binds, then runs it.
template <const auto &parameters, auto body>
PyObject *entry_point(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                      PyObject *kwnames) noexcept {
    return guarded([&] {
        constexpr std::size_t count = std::decay_t<decltype(parameters)>::size;
        const auto bound = parameters.bind(args, nargsf, kwnames);
        return run_body<body>(module, bound, std::make_index_sequence<count>{});
    });
}

}  // namespace detail

// The table entry of a public function: its name and its parameters from
// `parameters`, its work done by `body`.
template <const auto &parameters, auto body>
PyMethodDef function(const char *doc = nullptr) noexcept {
    // The interpreter takes a FASTCALL entry point through the PyCFunction type.
    auto *entry = &detail::entry_point<parameters, body>;
    return {parameters.function_name(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// Creates the table's functions with `module` as their self and
// `module_name` as their __module__, and binds them on the module, in table
// order.
template <std::size_t K>
void add_functions(PyObject *module, PyObject *module_name, PyMethodDef (&table)[K]) {
    for (PyMethodDef &definition : table) {
        Ref created = Ref::steal(PyCMethod_New(&definition, module, module_name, nullptr));
        check(PyModule_AddObjectRef(module, definition.ml_name, created.get()));
    }
}

}  // namespace pyext
