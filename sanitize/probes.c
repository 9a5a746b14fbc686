// Faults that scripts/test-sanitized makes on purpose before the tests, to
// prove that a report of each sanitizer reaches the report directory.
#include <limits.h>
#include <stdlib.h>

int velmora_ubsan_probe(int value) {
    return value + INT_MAX;  // a signed overflow for any value above 0
}

// Read back through a volatile, the block is one that neither the compiler's
// warnings nor UBSan's object-size check can follow: ASan alone sees the read.
static int *volatile block;

int velmora_asan_probe(int value) {
    block = malloc(sizeof *block);
    free(block);
    return *block + value;  // a read of a freed block
}
