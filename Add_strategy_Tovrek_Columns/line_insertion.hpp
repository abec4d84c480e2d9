// line_insertion.hpp - the installer's three functions that insert a text
// after the first line of a text file that contains an anchor.
#pragma once

#include "ref.hpp"

namespace installer {

// Creates add_code_after_line, add_code_after_two_lines and
// add_code_after_three_lines and binds them on `module`, in this order.
void bind_line_insertion(PyObject *module);

// Whether `function` is this module's own add_code_after_line.
bool is_add_code_after_line(PyObject *function);

// add_code_after_line, except that a file with a line that holds `listed` is
// left as it is: the check and the insertion decide on one reading of the
// file, under the lock that serialises its rewrites.
void add_code_after_line_unless_listed(PyObject *file_path, PyObject *code_to_add,
                                       PyObject *target_line, PyObject *listed);

// The lines of a text file as the interpreter's own `open(path, "r")` and
// `readlines()` give them; the file is closed again in every case.
pyext::Ref read_lines(PyObject *file_path);

}  // namespace installer
