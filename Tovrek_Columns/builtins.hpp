// builtins.hpp - the four built-ins resolved once while the module loads.
#pragma once

#include "ref.hpp"

namespace tovrek {

struct Builtins {
    PyObject *range = nullptr;
    PyObject *print = nullptr;
    PyObject *round = nullptr;
    PyObject *max = nullptr;
};

// The resolved built-ins (strong references kept for the process).
Builtins &builtins() noexcept;

// Looks up range, print, round and max in this order; NameError for a
// missing one. Money objects are rounded with the `round` found here.
void resolve_builtins();

}  // namespace tovrek
