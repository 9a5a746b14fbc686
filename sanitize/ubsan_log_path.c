// Preloaded, after the sanitizer runtimes, into every process of a sanitized
// run (scripts/test-sanitized).  Both runtimes export
// __sanitizer_set_report_path, and UBSan's own start-up call of it binds to
// ASan's, which must come first: UBSan would then write its reports to
// stderr whatever UBSAN_OPTIONS says, and those of a child whose stderr a
// test keeps would be lost.  So UBSan's own definition is called here with
// the log_path of UBSAN_OPTIONS.
//
// UBSAN_RUNTIME is the path of libubsan exactly as LD_PRELOAD names it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxPath = 4096 };

// Copies the value of log_path in UBSAN_OPTIONS (options split by ':') into
// `buffer`; false without one, or with one too long for it.
static int ubsan_log_path(char *buffer, size_t size) {
    static const char key[] = "log_path=";
    const size_t key_length = sizeof key - 1;
    for (const char *option = getenv("UBSAN_OPTIONS"); option != NULL && *option != '\0';) {
        const char *end = strchr(option, ':');
        size_t length = end != NULL ? (size_t)(end - option) : strlen(option);
        if (length > key_length && strncmp(option, key, key_length) == 0 &&
            length - key_length < size) {
            memcpy(buffer, option + key_length, length - key_length);
            buffer[length - key_length] = '\0';
            return 1;
        }
        option = end != NULL ? end + 1 : NULL;
    }
    return 0;
}

__attribute__((constructor)) static void give_ubsan_its_log_path(void) {
    char path[kMaxPath];
    if (!ubsan_log_path(path, sizeof path)) {
        return;
    }
    void *ubsan = dlopen(UBSAN_RUNTIME, RTLD_NOW | RTLD_NOLOAD);
    // dlsym on the runtime's own handle finds its own definition.
    void (*set_report_path)(const char *) =
        ubsan != NULL ? (void (*)(const char *))dlsym(ubsan, "__sanitizer_set_report_path") : NULL;
    if (set_report_path == NULL) {
        // Its reports would be lost without a word: stop instead.
        fprintf(stderr, "ubsan_log_path: %s is not loaded, or has no __sanitizer_set_report_path\n",
                UBSAN_RUNTIME);
        abort();
    }
    set_report_path(path);
    dlclose(ubsan);
}
