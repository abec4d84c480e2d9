// line_insertion.cpp - add_code_after_line and its two look-ahead forms.
//
// Files are read and written through the interpreter's own `open` in text
// mode, so line ends, the default encoding and every error text are the
// interpreter's. An ordinary error (`Exception`) is reported as one printed
// line; anything else (an interrupt, an exit request) reaches the caller.
#include "line_insertion.hpp"

#include "arguments.hpp"

#include <array>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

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
const Name path("path"), realpath("realpath"), dirname("dirname"), close("close"), fsync("fsync"),
    replace("replace"), remove("remove");
const Name readlines("readlines"), writelines("writelines"), flush("flush"), fileno("fileno"),
    endswith("endswith"), rstrip("rstrip");
const Name line_feed("\n"), read_mode("r"), write_mode("w"), append_mode("a"),
    read_write_binary("r+b");
// The page's rewrite and its lock.
const Name sleep("sleep"), fsdecode("fsdecode"), basename("basename"), join("join"),
    listdir("listdir"), fstat("fstat"), stat("stat"), samestat("samestat"), O_RDWR("O_RDWR"),
    O_CREAT("O_CREAT"), O_RDONLY("O_RDONLY"), BytesIO("BytesIO"), TextIOWrapper("TextIOWrapper"),
    getvalue("getvalue"), write("write"), truncate("truncate");
#ifdef _WIN32
const Name get_osfhandle("get_osfhandle");
#else
const Name flock("flock"), LOCK_EX("LOCK_EX"), LOCK_NB("LOCK_NB");
#endif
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

// --- the page's rewrite ---------------------------------------------------------

// The files of a rewrite are named after the page they serve, so that a later
// rewrite can tell stale ones of its own from anything else in the folder.
constexpr const char temporary_infix[] = ".tovrek-columns-";
constexpr const char temporary_suffix[] = ".tmp";
constexpr const char lock_suffix[] = ".tovrek-columns.lock";

// A replace that the platform refuses (on Windows, while a scanner, an indexer
// or the host's page view holds the file open) is retried for about a second.
constexpr double replace_pauses[] = {0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.37};
// How long a rewrite waits for another process's rewrite of the same page
// before it goes ahead on its own.
constexpr double lock_patience = 60.0;

void pause(double seconds) {
    Ref sleep = module_attribute("time", attr::sleep);
    Ref value = pyext::new_float(seconds);
    call(sleep.get(), value.get());
}

// Runs `attempt`; true when it raised an error of class `kind` (then cleared).
template <class Attempt>
bool fails_with(PyObject *kind, Attempt &&attempt) {
    try {
        attempt();
        return false;
    } catch (const PythonError &) {
        if (!PyErr_ExceptionMatches(kind)) throw;
        PyErr_Clear();
        return true;
    }
}

void replace_retrying(PyObject *os, PyObject *source, PyObject *destination) {
    for (double seconds : replace_pauses) {
        if (!fails_with(PyExc_PermissionError,
                        [&] { call_method(os, attr::replace, source, destination); }))
            return;
        pause(seconds);
    }
    call_method(os, attr::replace, source, destination);
}

// The file itself, through any symbolic link to it, as text.
Ref real_path(PyObject *os, PyObject *file_path) {
    Ref os_path = getattr(os, attr::path);
    Ref target = call_method(os_path.get(), attr::realpath, file_path);
    return call_method(os, attr::fsdecode, target.get());
}

Ref concatenated(PyObject *text, const char *suffix) {
    return Ref::steal(PyUnicode_FromFormat("%U%s", text, suffix));
}

Ref os_flags(PyObject *os, PyObject *first, PyObject *second = nullptr) {
    Ref flags = getattr(os, first);
    if (second == nullptr) return flags;
    Ref other = getattr(os, second);
    return Ref::steal(PyNumber_Or(flags.get(), other.get()));
}

// An advisory lock that serialises the rewrites of one page among processes;
// the system drops it with a holder that is killed. It sits on a file of its
// own beside the page, or, in a folder that takes no new file, on the page.
struct PageLock {
    Ref descriptor;  // open while the lock is tried or held
    Ref lock_file;   // removed on release; null when the page itself is locked
    bool held = false;
};

// A locking call that failed for a reason other than another holder: the
// error is reported, naming the lock, with the system's error as its cause;
// the page is then left as it is.
[[noreturn]] void lock_failed(PyObject *lock_name) {
    Ref cause = Ref::steal_or_null(PyErr_GetRaisedException());
    PyErr_Format(PyExc_OSError, "cannot take the page's lock %U: %S", lock_name, cause.get());
    Ref error = Ref::steal_or_null(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    throw PythonError{};
}

#ifdef _WIN32
// The first byte, through the descriptor's system handle: the system's error
// code tells a lock held elsewhere from any other failure (the C runtime's
// _locking leaves errno unset on some systems).
HANDLE system_handle(PyObject *descriptor) {
    Ref msvcrt = import("msvcrt");
    Ref number = call_method(msvcrt.get(), attr::get_osfhandle, descriptor);
    void *handle = PyLong_AsVoidPtr(number.get());
    if (handle == nullptr && PyErr_Occurred()) throw PythonError{};
    return static_cast<HANDLE>(handle);
}

bool try_lock(PyObject *descriptor, PyObject *lock_name) {
    HANDLE handle;
    try {
        handle = system_handle(descriptor);
    } catch (const PythonError &) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        lock_failed(lock_name);
    }
    OVERLAPPED first_byte{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &first_byte))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return false;
    PyErr_SetFromWindowsErr(static_cast<int>(error));
    lock_failed(lock_name);
}

void unlock(PyObject *descriptor) {
    HANDLE handle = system_handle(descriptor);
    OVERLAPPED first_byte{};
    if (!UnlockFileEx(handle, 0, 1, 0, &first_byte)) {
        PyErr_SetFromWindowsErr(0);
        throw PythonError{};
    }
}
#else
bool try_lock(PyObject *descriptor, PyObject *lock_name) {
    Ref fcntl = import("fcntl");
    Ref exclusive = getattr(fcntl.get(), attr::LOCK_EX);
    Ref at_once = getattr(fcntl.get(), attr::LOCK_NB);
    Ref operation = Ref::steal(PyNumber_Or(exclusive.get(), at_once.get()));
    try {
        return !fails_with(PyExc_BlockingIOError, [&] {
            call_method(fcntl.get(), attr::flock, descriptor, operation.get());
        });
    } catch (const PythonError &) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        lock_failed(lock_name);
    }
}
#endif

// False when the other holder keeps the lock beyond the patience.
bool wait_for_lock(PyObject *descriptor, PyObject *lock_name) {
    double waited = 0.0, interval = 0.005;
    while (!try_lock(descriptor, lock_name)) {
        if (waited >= lock_patience) return false;
        pause(interval);
        waited += interval;
        interval = interval < 0.05 ? interval * 2 : 0.1;
    }
    return true;
}

// Whether `descriptor` is still the file at `path`: a holder removes the lock
// file before it lets go, so a lock won on a removed file guards nothing.
bool still_there(PyObject *os, PyObject *descriptor, PyObject *path) {
    Ref opened = call_method(os, attr::fstat, descriptor);
    Ref named;
    if (fails_with(PyExc_FileNotFoundError, [&] { named = call_method(os, attr::stat, path); }))
        return false;
    Ref os_path = getattr(os, attr::path);
    Ref same = call_method(os_path.get(), attr::samestat, opened.get(), named.get());
    return pyext::truth(same.get());
}

void close_descriptor(PyObject *os, PageLock &lock) {
    Ref descriptor = std::move(lock.descriptor);
    lock.held = false;
    call_method(os, attr::close, descriptor.get());
}

void lock_with(PyObject *os, PageLock &lock, PyObject *target) {
    Ref name = concatenated(target, lock_suffix);
    Ref create = os_flags(os, attr::O_RDWR, attr::O_CREAT);
    Ref mode = pyext::new_int(0666);
    for (;;) {
        if (fails_with(PyExc_OSError, [&] {
                lock.descriptor = call_method(os, attr::open, name.get(), create.get(), mode.get());
            }))
            break;
        if (!wait_for_lock(lock.descriptor.get(), name.get())) return close_descriptor(os, lock);
        lock.held = true;
        if (still_there(os, lock.descriptor.get(), name.get())) {
            lock.lock_file = std::move(name);
            return;
        }
        close_descriptor(os, lock);
    }
#ifndef _WIN32
    // No lock file can be made here: the lock goes on the page, which is then
    // written in place and so stays the same file. (On Windows a lock on the
    // page would keep its readers out.)
    Ref read_only = os_flags(os, attr::O_RDONLY);
    if (fails_with(PyExc_OSError,
                   [&] { lock.descriptor = call_method(os, attr::open, target, read_only.get()); }))
        return;
    if (!wait_for_lock(lock.descriptor.get(), target)) return close_descriptor(os, lock);
    lock.held = true;
#endif
}

void release(PyObject *os, PageLock &lock) noexcept {
    if (!lock.descriptor) return;
    while_raising(Chain::No, [&] {
#ifdef _WIN32
        if (lock.held) unlock(lock.descriptor.get());
        close_descriptor(os, lock);
        // Stays while another process has it open, for that one to remove.
        if (lock.lock_file)
            fails_with(PyExc_OSError, [&] { call_method(os, attr::remove, lock.lock_file.get()); });
#else
        // Removed while still held, so that a process waiting on it sees it go.
        if (lock.held && lock.lock_file)
            fails_with(PyExc_OSError, [&] { call_method(os, attr::remove, lock.lock_file.get()); });
        close_descriptor(os, lock);
#endif
    });
    lock.descriptor = Ref();
}

// Where the folder takes no lock file (and, off Windows, the page cannot be
// opened either) the rewrite goes ahead without a lock. Any other failure to
// take it is an error that reaches the caller, the page untouched: a rewrite
// that another process's may interleave with would lose that one's change.
PageLock lock_page(PyObject *os, PyObject *file_path) {
    PageLock lock;
    try {
        Ref target = real_path(os, file_path);
        lock_with(os, lock, target.get());
    } catch (...) {
        pyext::set_error_of_current_exception();
        release(os, lock);
        throw PythonError{};
    }
    return lock;
}

// What a killed rewrite of this page left beside it. Only a rewrite that holds
// the page's lock removes them, so none of them is in use.
void remove_stale_temporaries(PyObject *os, PyObject *folder, PyObject *prefix) {
    Ref names;
    if (fails_with(PyExc_OSError, [&] { names = call_method(os, attr::listdir, folder); })) return;
    Ref suffix = Ref::steal(PyUnicode_FromString(temporary_suffix));
    Ref os_path = getattr(os, attr::path);
    Ref iterator = Ref::steal(PyObject_GetIter(names.get()));
    while (Ref name = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(name.get())) continue;
        const Py_ssize_t starts = PyUnicode_Tailmatch(name.get(), prefix, 0, PY_SSIZE_T_MAX, -1);
        const Py_ssize_t ends = PyUnicode_Tailmatch(name.get(), suffix.get(), 0, PY_SSIZE_T_MAX, 1);
        if (starts < 0 || ends < 0) throw PythonError{};
        if (!starts || !ends) continue;
        Ref path = call_method(os_path.get(), attr::join, folder, name.get());
        fails_with(PyExc_OSError, [&] { call_method(os, attr::remove, path.get()); });
    }
    if (PyErr_Occurred()) throw PythonError{};
}

// For a folder that takes no new file: the page written over itself. The text
// is encoded in full first, as writing the page as text would encode it, so a
// text the encoding cannot take leaves the page as it was.
void write_in_place(PyObject *os, PyObject *target, PyObject *pieces) {
    Ref io = import("io");
    Ref buffer = call_method(io.get(), attr::BytesIO);
    Ref text_io = getattr(io.get(), attr::TextIOWrapper);
    Ref encoder = call(text_io.get(), buffer.get());
    call_method(encoder.get(), attr::writelines, pieces);
    call_method(encoder.get(), attr::flush);
    Ref encoded = call_method(buffer.get(), attr::getvalue);
    Ref open = module_attribute("builtins", attr::open);
    Ref file = call(open.get(), target, attr::read_write_binary);
    with_open(file.get(), [&] {
        call_method(file.get(), attr::write, encoded.get());
        call_method(file.get(), attr::truncate);
        call_method(file.get(), attr::flush);
        Ref number = call_method(file.get(), attr::fileno);
        call_method(os, attr::fsync, number.get());
    });
}

// Writes the pieces into a new file beside the original and then puts it in
// the original's place, so that a failure at any point leaves the original
// whole; the new file is removed again on the way out.
void rewrite(PyObject *file_path, PyObject *pieces, bool serialised) {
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
    Ref target = real_path(os.get(), file_path);
    Ref folder = call_method(os_path.get(), attr::dirname, target.get());
    Ref base = call_method(os_path.get(), attr::basename, target.get());
    Ref prefix = concatenated(base.get(), temporary_infix);
    if (serialised) remove_stale_temporaries(os.get(), folder.get(), prefix.get());
    Ref suffix = Ref::steal(PyUnicode_FromString(temporary_suffix));
    Ref make_temporary = module_attribute("tempfile", attr::mkstemp);
    Ref made;
    if (fails_with(PyExc_PermissionError, [&] {
            made = call(make_temporary.get(), suffix.get(), prefix.get(), folder.get());
        }))
        return write_in_place(os.get(), target.get(), pieces);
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
        Ref copymode = module_attribute("shutil", attr::copymode);
        call(copymode.get(), target.get(), temporary.get());
        replace_retrying(os.get(), temporary.get(), target.get());
    } catch (...) {
        pyext::set_error_of_current_exception();
        while_raising(Chain::No, [&] { call_method(os.get(), attr::remove, temporary.get()); });
        throw PythonError{};
    }
}

// --- insertion ------------------------------------------------------------------

enum class Placement { AfterTarget, AfterOneMore, AfterThreeMore };

// Lines that go along with the target line before the text is inserted.
Py_ssize_t look_ahead(Placement placement, Py_ssize_t target, Py_ssize_t count) {
    switch (placement) {
        case Placement::AfterOneMore: return target + 1 < count ? 1 : 0;
        case Placement::AfterThreeMore: return target + 3 < count ? 3 : 0;
        case Placement::AfterTarget: break;
    }
    return 0;
}

// The insertion on a page read once under the page's lock; with `listed`, a
// page that has a line holding it is left as it is.
void insert_locked(Placement placement, PyObject *file_path, PyObject *code_to_add,
                   PyObject *target_line, PyObject *listed, bool serialised) {
    Ref lines = Ref::steal(
        PySequence_Fast(read_lines(file_path).get(), "readlines() must return a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(lines.get());
    PyObject **items = PySequence_Fast_ITEMS(lines.get());
    if (listed != nullptr) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            const int contains = PySequence_Contains(items[i], listed);
            check(contains);
            if (contains) return;
        }
    }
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
        Ref message = Ref::steal(PyUnicode_FromFormat(
            "Target line '%U' not found in file. Code not added.", shown.get()));
        say(message.get());
        return;
    }
    rewrite(file_path, new_lines.get(), serialised);
}

void insert(Placement placement, PyObject *file_path, PyObject *code_to_add, PyObject *target_line,
            PyObject *listed = nullptr) {
    Ref os = import("os");
    PageLock lock = lock_page(os.get(), file_path);
    try {
        insert_locked(placement, file_path, code_to_add, target_line, listed, lock.held);
    } catch (...) {
        release(os.get(), lock);
        throw;
    }
    release(os.get(), lock);
}

// Runs `work`, printing an ordinary error as the functions report it;
// anything else reaches the caller.
template <class Work>
void reporting_errors(Work &&work) {
    try {
        work();
    } catch (...) {
        pyext::set_error_of_current_exception();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
        Ref error = Ref::steal_or_null(PyErr_GetRaisedException());
        Ref shown = Ref::steal(PyObject_Format(error.get(), nullptr));
        Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
        say(message.get());
    }
}

// An insertion reports an ordinary error as one printed line and returns None.
template <Placement placement>
Ref insertion(PyObject *, PyObject *file_path, PyObject *code_to_add, PyObject *target_line) {
    reporting_errors([&] { insert(placement, file_path, code_to_add, target_line); });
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

bool is_add_code_after_line(PyObject *function) {
    return PyCFunction_Check(function) &&
           PyCFunction_GET_FUNCTION(function) == functions[0].ml_meth;
}

void add_code_after_line_unless_listed(PyObject *file_path, PyObject *code_to_add,
                                       PyObject *target_line, PyObject *listed) {
    reporting_errors(
        [&] { insert(Placement::AfterTarget, file_path, code_to_add, target_line, listed); });
}

void bind_line_insertion(PyObject *module) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    pyext::add_functions(module, module_name.get(), functions);
}

}  // namespace installer
