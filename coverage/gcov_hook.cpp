// Linked into each extension module of a coverage build only.  Every module
// carries its own copy of the coverage runtime, whose entry points are not
// visible outside it, so the module hands them to the exit shim
// (coverage/exit_shim.c) when it loads.
extern "C" {
void __gcov_dump(void);
void __gcov_reset(void);
// Defined by the preloaded shim; null when the shim is not loaded.
[[gnu::weak]] void velmora_coverage_register(void (*dump)(void), void (*reset)(void));
}

namespace {

[[gnu::constructor]] void register_with_exit_shim() {
    if (velmora_coverage_register) {
        velmora_coverage_register(__gcov_dump, __gcov_reset);
    }
}

}  // namespace
