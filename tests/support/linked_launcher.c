/* An interpreter that reaches the runtime through the shared libpython, as
 * the dynamic linker sees it: a definition preloaded ahead of the library
 * (substitute_py_version.c) then wins the modules' lookups of its symbols,
 * which it cannot in an interpreter whose runtime is linked into the
 * executable.  The scripts build it beside the build tree, never installed.
 */
#include <Python.h>

int main(int argc, char **argv) {
    return Py_BytesMain(argc, argv);
}
