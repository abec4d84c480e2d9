"""Console control events on Windows, as a user's keys and window give them.

Ctrl-C goes through the console, to every process attached to it, as the key does;
Ctrl-Break and the closing of the window go to one process, delivered as Windows
delivers every console event: on a new thread of that process, started at
kernelbase's CtrlRoutine, which calls the process's control handlers. (Under Wine
the console passes on Ctrl-C alone, and only to a program that has a console: the
Windows run starts each pytest under a pseudo-terminal.) And the processes a child
started, held in a job object."""

import ctypes
import signal
import threading
import time
from ctypes import wintypes

CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT = 0, 1, 2
# A console of the child's own, which the Ctrl-C of this one's does not reach. (Not a
# process group of its own, which Windows keeps from Ctrl-C alone: Wine keeps it from
# Ctrl-Break too. Nor no console at all, where the server's workers cannot write.)
OWN_CONSOLE = 0x00000010  # CREATE_NEW_CONSOLE

_kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
_kernel32.GetModuleHandleW.restype = wintypes.HMODULE
_kernel32.GetProcAddress.argtypes = (wintypes.HMODULE, ctypes.c_char_p)
_kernel32.GetProcAddress.restype = ctypes.c_void_p
_kernel32.CreateRemoteThread.argtypes = (
    wintypes.HANDLE,
    ctypes.c_void_p,
    ctypes.c_size_t,
    ctypes.c_void_p,
    ctypes.c_void_p,
    wintypes.DWORD,
    ctypes.c_void_p,
)
_kernel32.CreateRemoteThread.restype = wintypes.HANDLE
_kernel32.OpenProcess.restype = wintypes.HANDLE


def console_ctrl_c(patience=60):
    """Ctrl-C at this process's console. It reaches this process too: its own SIGINT is
    held aside until the event has arrived here, so the test goes on."""
    arrived = threading.Event()
    previous = signal.signal(signal.SIGINT, lambda signum, frame: arrived.set())
    try:
        if not _kernel32.GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0):
            raise AssertionError(
                f"no Ctrl-C at this process's console ({ctypes.WinError(ctypes.get_last_error())}): "
                "it reaches a Windows program through its console, which this one may lack "
                "(scripts/windows/run_suite.py gives each pytest one)"
            )
        deadline = time.monotonic() + patience
        while not arrived.is_set():  # the handler runs on this thread, between sleeps
            assert time.monotonic() < deadline, "the console's Ctrl-C did not arrive"
            time.sleep(0.01)
    finally:
        signal.signal(signal.SIGINT, previous)


def deliver(process, event):
    """Console event `event` to `process` (a subprocess.Popen) alone."""
    # kernelbase is at the same address in every process of a session.
    routine = _kernel32.GetProcAddress(_kernel32.GetModuleHandleW("kernelbase.dll"), b"CtrlRoutine")
    if not routine:
        raise ctypes.WinError(ctypes.get_last_error())
    thread = _kernel32.CreateRemoteThread(int(process._handle), None, 0, routine, event, 0, None)
    if not thread:
        raise ctypes.WinError(ctypes.get_last_error())
    _kernel32.CloseHandle(thread)


def running_process(pid):
    """Whether process `pid` runs: a handle that may only wait on it, not yet signalled."""
    synchronize, wait_timeout = 0x00100000, 0x102
    handle = _kernel32.OpenProcess(synchronize, False, pid)
    if not handle:
        return False
    try:
        return _kernel32.WaitForSingleObject(handle, 0) == wait_timeout
    finally:
        _kernel32.CloseHandle(handle)


class _Accounting(ctypes.Structure):
    _fields_ = [
        ("times", ctypes.c_int64 * 4),
        ("page_faults", wintypes.DWORD),
        ("total_processes", wintypes.DWORD),
        ("active_processes", wintypes.DWORD),
        ("terminated_processes", wintypes.DWORD),
    ]


_kernel32.CreateJobObjectW.restype = wintypes.HANDLE


def in_new_job(process):
    """A job object holding `process`, and every process it starts from now on."""
    job = _kernel32.CreateJobObjectW(None, None)
    if not job or not _kernel32.AssignProcessToJobObject(
        wintypes.HANDLE(job), wintypes.HANDLE(int(process._handle))
    ):
        raise ctypes.WinError(ctypes.get_last_error())
    return job


def active_processes(job):
    accounting = _Accounting()
    basic_accounting = 1  # JobObjectBasicAccountingInformation
    if not _kernel32.QueryInformationJobObject(
        wintypes.HANDLE(job),
        basic_accounting,
        ctypes.byref(accounting),
        ctypes.sizeof(accounting),
        None,
    ):
        raise ctypes.WinError(ctypes.get_last_error())
    return accounting.active_processes
