// clock.hpp - wall-clock time, pauses and today's date, through the module
// globals `time` and `datetime` as they are bound at the moment of use.
#pragma once

#include "globals.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace tovrek::timing {

namespace name {
inline const pyext::Name time("time"), sleep("sleep"), datetime("datetime"), now("now"),
    strftime("strftime");
}  // namespace name

// time.time()
inline pyext::Ref wall_clock(PyObject *module) {
    return pyext::call_global_attribute(module, name::time, name::time);
}

// time.sleep(seconds)
inline void pause(PyObject *module, PyObject *seconds) {
    pyext::call_global_attribute(module, name::time, name::sleep, seconds);
}

// datetime.now().strftime(format)
inline pyext::Ref today(PyObject *module, PyObject *format) {
    pyext::Ref now = pyext::call_global_attribute(module, name::datetime, name::now);
    return pyext::call_method(now.get(), name::strftime, format);
}

}  // namespace tovrek::timing
