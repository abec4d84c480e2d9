// names.hpp - interned strings for the attribute, global and keyword names a
// module uses, each declared once, where it is used.
//
// A `Name` is a namespace-scope object of the module's own; it joins the
// module's list of names when the library loads, and the module's execution
// step interns the whole list (`Name::intern_all`), so a load that cannot
// intern its names fails, and no use meets a missing one.
#pragma once

#include "ref.hpp"

namespace pyext {

class Name {
public:
    explicit Name(const char *text) noexcept : text_(text), next_(first_) { first_ = this; }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    const char *text() const noexcept { return text_; }
    // The interned string. The interpreter keeps interned strings for the life
    // of the process (they are immortal), so it is used like a borrowed
    // reference and never released.
    PyObject *get() const {
        if (object_ == nullptr) intern();  // a use before the execution step
        return object_;
    }
    operator PyObject *() const { return get(); }

    // Interns every name of this module; called by the execution step.
    static void intern_all() {
        for (const Name *name = first_; name != nullptr; name = name->next_) name->intern();
    }

private:
    void intern() const {
        if (object_ == nullptr) object_ = check(PyUnicode_InternFromString(text_));
    }

    const char *text_;
    mutable PyObject *object_ = nullptr;
    const Name *next_;
    static inline const Name *first_ = nullptr;  // this module's names, latest first
};

}  // namespace pyext
