/* Loads one extension module as the interpreter does on Windows and checks the
 * module definition its init function returns, with the stand-in
 * python312.dll beside it (any call into Python ends the process there).
 *
 *   load_module.exe MODULE.pyd FULL.NAME [create] [exec]
 *
 * Prints one line describing the definition; exit status 0 when it loads,
 * PyInit_<last part of FULL.NAME> returns a definition of that name and every
 * slot named on the command line is there. */
#include <Python.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

static const char *slot_name(int slot) {
    switch (slot) {
        case Py_mod_create: return "create";
        case Py_mod_exec: return "exec";
#ifdef Py_mod_multiple_interpreters
        case Py_mod_multiple_interpreters: return "multiple_interpreters";
#endif
        default: return "unknown";
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: load_module.exe MODULE.pyd FULL.NAME [SLOT...]\n");
        return 2;
    }
    const char *full_name = argv[2];
    const char *short_name = strrchr(full_name, '.');
    short_name = short_name ? short_name + 1 : full_name;

    /* An absolute path and the interpreter's own search flags: the module's
     * folder, then the application's and the system's. */
    wchar_t path[MAX_PATH];
    wchar_t given[MAX_PATH];
    if (!MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, given, MAX_PATH) ||
        !GetFullPathNameW(given, MAX_PATH, path, NULL)) {
        fprintf(stderr, "%s: bad path\n", argv[1]);
        return 1;
    }
    HMODULE module = LoadLibraryExW(path, NULL,
                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (!module) {
        fprintf(stderr, "%s: LoadLibraryExW failed, error %lu\n", argv[1], GetLastError());
        return 1;
    }
    char init_name[256];
    snprintf(init_name, sizeof init_name, "PyInit_%s", short_name);
    FARPROC address = GetProcAddress(module, init_name);
    if (!address) {
        fprintf(stderr, "%s: no %s\n", argv[1], init_name);
        return 1;
    }
    PyObject *(*init)(void) = (PyObject * (*)(void))(void (*)(void))address;
    PyModuleDef *definition = (PyModuleDef *)init();
    if (!definition) {
        fprintf(stderr, "%s: %s returned NULL\n", argv[1], init_name);
        return 1;
    }
    int failed = 0;
    printf("%s: name %s, state %lld bytes, slots", argv[1],
           definition->m_name ? definition->m_name : "(none)", (long long)definition->m_size);
    int count = 0;
    for (PyModuleDef_Slot *slot = definition->m_slots; slot && slot->slot; ++slot, ++count) {
        printf(" %s", slot_name(slot->slot));
        if (!slot->value) failed = 1;
    }
    if (!count) printf(" none");
    printf(", functions");
    count = 0;
    for (PyMethodDef *method = definition->m_methods; method && method->ml_name; ++method, ++count) {
        printf(" %s", method->ml_name);
    }
    if (!count) printf(" none");
    printf("\n");

    if (!definition->m_name || strcmp(definition->m_name, full_name) != 0) {
        fprintf(stderr, "%s: the definition's name is not %s\n", argv[1], full_name);
        failed = 1;
    }
    for (int i = 3; i < argc; ++i) {
        int found = 0;
        for (PyModuleDef_Slot *slot = definition->m_slots; slot && slot->slot; ++slot) {
            if (strcmp(slot_name(slot->slot), argv[i]) == 0 && slot->value) found = 1;
        }
        if (!found) {
            fprintf(stderr, "%s: no %s slot\n", argv[1], argv[i]);
            failed = 1;
        }
    }
    fflush(stdout);
    return failed;
}
