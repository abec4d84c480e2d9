/* pyconfig.h for building extension modules against a 64-bit Windows
 * CPython 3.12 (python312.dll) with a cross compiler.
 *
 * scripts/check_windows.sh puts this header in place of the build
 * interpreter's own pyconfig.h. It sets what the interpreter's Windows
 * build sets for code outside the core: a Windows platform, a shared
 * interpreter whose API is imported from python312.dll, exported module
 * init functions, and the LLP64 data model (32-bit long).
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration is for x86-64 Windows targets only"
#endif

/* The platform. */
#define MS_WIN32 1
#define MS_WIN64 1
#define MS_WINDOWS 1
#define NT_THREADS 1
#define WITH_THREAD 1
#define PLATFORM "win32"
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602 /* Windows 8, as the interpreter requires */
#endif
#define Py_WINVER _WIN32_WINNT
#define Py_NTDDI 0x06020000

/* A shared interpreter: the API comes from python312.dll through
 * __declspec(dllimport) (PyAPI_FUNC, PyAPI_DATA), and PyMODINIT_FUNC is
 * __declspec(dllexport). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL 1

/* LLP64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_LONG_DOUBLE 8 /* long double is double in Microsoft's ABI */
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LARGEFILE_SUPPORT 1

/* Py_ssize_t is a 64-bit int, as the interpreter defines it here. */
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
#define HAVE_PY_SSIZE_T 1

/* Headers and features of the Windows C runtime. */
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_IO_H 1
#define HAVE_PROCESS_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_DIRECT_H 1
#define HAVE_CLOCK 1
#define HAVE_STRFTIME 1
#define HAVE_COPYSIGN 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define HAVE_HYPOT 1
#define HAVE_STRERROR 1
#define HAVE_TZNAME 1
#define HAVE_PUTENV 1
#define HAVE_DYNAMIC_LOADING 1
#define DONT_HAVE_SIG_ALARM 1
#define DONT_HAVE_SIG_PAUSE 1
#define LONG_BIT 32
#define WORD_BIT 32
#define PY_SUPPORT_TIER 1

/* Release build of the interpreter, little-endian IEEE doubles. */
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

#endif /* !Py_CONFIG_H */
