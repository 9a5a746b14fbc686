// Preloaded into every process of a coverage run.  Instrumented code writes
// its counters when the process exits normally; a process that leaves
// through _exit (a fork child of a test) would lose them, and a fork child
// would write its parent's counts a second time.  So _exit first writes the
// counters of every instrumented module that registered itself, and a fork
// child starts its counters from zero.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

enum { kMaxModules = 16 };

static void (*dumps[kMaxModules])(void);
static void (*resets[kMaxModules])(void);
static int registered;

// Called by each instrumented module as it loads (coverage/gcov_hook.cpp),
// with the gcov entry points of its own copy of the coverage runtime.
void velmora_coverage_register(void (*dump)(void), void (*reset)(void)) {
    if (registered < kMaxModules) {
        dumps[registered] = dump;
        resets[registered] = reset;
        ++registered;
    }
}

void _exit(int status) {
    for (int index = 0; index < registered; ++index) {
        dumps[index]();
    }
    void (*real_exit)(int) = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
    real_exit(status);
    __builtin_trap();
}

pid_t fork(void) {
    pid_t (*real_fork)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    pid_t pid = real_fork();
    if (pid == 0) {
        for (int index = 0; index < registered; ++index) {
            resets[index]();
        }
    }
    return pid;
}
