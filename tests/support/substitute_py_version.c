/* Preloaded ahead of libpython, this definition wins the dynamic lookup of
 * the host's exported runtime version, so extension modules loaded into that
 * process see the version given at build time:
 *
 *   cc -shared -fPIC -DSUBSTITUTE_PY_VERSION=0x030B05F0UL -o libv.so substitute_py_version.c
 */
#ifndef SUBSTITUTE_PY_VERSION
#error "build with -DSUBSTITUTE_PY_VERSION=<hex version>"
#endif

const unsigned long Py_Version = SUBSTITUTE_PY_VERSION;
