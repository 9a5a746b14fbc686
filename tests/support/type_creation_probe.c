/* Preloaded into an allocation-failure sweep on hosts whose dictionaries
 * mishandle a failed resize, this stands in front of the host's
 * PyType_FromMetaclass.  While the host's call runs, it watches the host's
 * allocators (under whatever hooks the sweep installed) and appends the line
 * "failed inside type creation" to the file that TYPE_CREATION_PROBE names
 * when an allocation fails there.  Nothing else changes: every allocation is
 * passed through to the hook that was in place.
 *
 *   cc -shared -fPIC -o libprobe.so type_creation_probe.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The layout of the host's PyMemAllocatorEx and its domain numbers. */
typedef struct {
    void *ctx;
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t nelem, size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, size_t new_size);
    void (*free)(void *ctx, void *ptr);
} Allocator;
enum { DOMAIN_COUNT = 3 }; /* raw, mem, obj */

typedef void (*allocator_call)(int domain, Allocator *allocator);
typedef void *(*type_from_metaclass_fn)(void *, void *, void *, void *);

static Allocator outer[DOMAIN_COUNT];

static void note_failure(void) {
    const char *path = getenv("TYPE_CREATION_PROBE");
    if (!path) {
        return;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        return;
    }
    static const char line[] = "failed inside type creation\n";
    ssize_t written = write(fd, line, sizeof line - 1);
    (void)written;
    close(fd);
}

static void *watched(void *result) {
    if (!result) {
        note_failure();
    }
    return result;
}

static void *watch_malloc(void *ctx, size_t size) {
    Allocator *a = ctx;
    return watched(a->malloc(a->ctx, size));
}
static void *watch_calloc(void *ctx, size_t nelem, size_t elsize) {
    Allocator *a = ctx;
    return watched(a->calloc(a->ctx, nelem, elsize));
}
static void *watch_realloc(void *ctx, void *ptr, size_t new_size) {
    Allocator *a = ctx;
    return watched(a->realloc(a->ctx, ptr, new_size));
}
static void watch_free(void *ctx, void *ptr) {
    Allocator *a = ctx;
    a->free(a->ctx, ptr);
}

void *PyType_FromMetaclass(void *metaclass, void *module, void *spec, void *bases) {
    type_from_metaclass_fn real = (type_from_metaclass_fn)dlsym(RTLD_NEXT, "PyType_FromMetaclass");
    allocator_call get = (allocator_call)dlsym(RTLD_DEFAULT, "PyMem_GetAllocator");
    allocator_call set = (allocator_call)dlsym(RTLD_DEFAULT, "PyMem_SetAllocator");
    for (int domain = 0; domain < DOMAIN_COUNT; ++domain) {
        get(domain, &outer[domain]);
        Allocator watcher = {&outer[domain], watch_malloc, watch_calloc, watch_realloc, watch_free};
        set(domain, &watcher);
    }
    void *type = real(metaclass, module, spec, bases);
    for (int domain = 0; domain < DOMAIN_COUNT; ++domain) {
        set(domain, &outer[domain]);
    }
    return type;
}
