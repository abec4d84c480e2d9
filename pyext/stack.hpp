// stack.hpp - how much of the current thread's C stack is left.
//
// The interpreter's recursion guard counts calls, not bytes: a chain of calls
// that comes back into a module again and again can use up a small thread
// stack long before the count ends it. Calls back into the interpreter also
// ask this file, and end in RecursionError while the stack still has room
// for the error to be raised and handled.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// From <processthreadsapi.h> (Windows 8), declared here so that no Windows
// header's macros reach the modules' code.
extern "C" __declspec(dllimport) void __stdcall GetCurrentThreadStackLimits(
    unsigned long long *low_limit, unsigned long long *high_limit);
#elif defined(__APPLE__) || defined(__linux__)
#include <pthread.h>
#endif

namespace pyext {

namespace detail {

// The lowest usable address of this thread's stack (it grows downwards on
// every platform the modules are built for); 0 when it cannot be told.
inline std::uintptr_t find_stack_low_limit() noexcept {
#if defined(_WIN32)
    unsigned long long low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::uintptr_t>(low);
#elif defined(__APPLE__)
    const pthread_t self = pthread_self();
    return reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) -
           pthread_get_stacksize_np(self);
#elif defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void *low = nullptr;
    std::size_t size = 0;
    const int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return status == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
#else
    return 0;
#endif
}

}  // namespace detail

// Room kept for raising RecursionError and for the work between two calls
// back into the interpreter.
constexpr std::uintptr_t stack_margin = 64 * 1024;

// Whether the current thread's stack has less than `stack_margin` left. A
// local that does not lie on the thread's stack (a sanitizer's fake stack)
// tells nothing.
inline bool stack_nearly_exhausted() noexcept {
    thread_local const std::uintptr_t low_limit = detail::find_stack_low_limit();
    if (low_limit == 0) return false;
    const char here = 0;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(&here);
    return address >= low_limit && address - low_limit < stack_margin;
}

}  // namespace pyext
