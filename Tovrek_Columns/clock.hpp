// clock.hpp - wall-clock time, pauses and today's date, through the module
// globals `time` and `datetime` as they are bound at the moment of use.
#pragma once

#include "globals.hpp"
#include "ref.hpp"

namespace tovrek::timing {

namespace detail {
struct Names {
    PyObject *time = pyext::interned("time");
    PyObject *sleep = pyext::interned("sleep");
    PyObject *datetime = pyext::interned("datetime");
    PyObject *now = pyext::interned("now");
    PyObject *strftime = pyext::interned("strftime");
};
inline const Names &names() {
    static const Names instance;  // first use is under the interpreter lock
    return instance;
}
}  // namespace detail

// time.time()
inline pyext::Ref wall_clock(PyObject *module) {
    pyext::Ref time_module = pyext::load_global(module, detail::names().time);
    pyext::Ref function = pyext::getattr(time_module.get(), detail::names().time);
    return pyext::call(function.get());
}

// time.sleep(seconds)
inline void pause(PyObject *module, PyObject *seconds) {
    pyext::Ref time_module = pyext::load_global(module, detail::names().time);
    pyext::Ref function = pyext::getattr(time_module.get(), detail::names().sleep);
    pyext::call(function.get(), seconds);
}

// datetime.now().strftime(format)
inline pyext::Ref today(PyObject *module, PyObject *format) {
    pyext::Ref datetime_class = pyext::load_global(module, detail::names().datetime);
    pyext::Ref now_function = pyext::getattr(datetime_class.get(), detail::names().now);
    pyext::Ref now = pyext::call(now_function.get());
    pyext::Ref strftime = pyext::getattr(now.get(), detail::names().strftime);
    return pyext::call(strftime.get(), format);
}

}  // namespace tovrek::timing
