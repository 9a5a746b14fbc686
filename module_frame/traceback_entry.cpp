// The cache of traceback entries' code objects: one per function name and
// line, found by binary search.
#include "module_frame/traceback_entry.hpp"

#include <cstddef>
#include <cstring>

namespace frame {
namespace {

// Orders cache entries by line, then by function name.
int compare_entry(const CodeCacheEntry& entry, int line, const char* function_name) noexcept {
    if (entry.line != line) {
        return entry.line < line ? -1 : 1;
    }
    // Names are static texts: the very same one, as a row passes it, is equal.
    return entry.function_name == function_name ? 0 : std::strcmp(entry.function_name, function_name);
}

// Position of the first cache entry that does not order before (line, function_name).
std::int32_t cache_position(const CodeCache& cache, int line, const char* function_name) noexcept {
    std::int32_t low = 0;
    std::int32_t high = cache.count;
    while (low < high) {
        std::int32_t middle = low + (high - low) / 2;
        if (compare_entry(cache.entries[middle], line, function_name) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Caches `code` for (function_name, line); on an allocation failure the code
// is simply not cached.  Never raises.
void cache_code(CodeCache& cache, PyObject* code, int line, const char* function_name) noexcept {
    constexpr std::int32_t kGrowth = 64;
    if (!cache.entries) {
        auto* entries = static_cast<CodeCacheEntry*>(PyMem_Malloc(kGrowth * sizeof(CodeCacheEntry)));
        if (!entries) {
            return;
        }
        entries[0] = {Py_NewRef(code), line, function_name};
        cache.entries = entries;
        cache.capacity = kGrowth;
        cache.count = 1;
        return;
    }
    std::int32_t position = cache_position(cache, line, function_name);
    if (cache.count == cache.capacity) {
        std::size_t new_capacity = static_cast<std::size_t>(cache.capacity) + kGrowth;
        auto* entries = static_cast<CodeCacheEntry*>(
            PyMem_Realloc(cache.entries, new_capacity * sizeof(CodeCacheEntry)));
        // A failed realloc leaves the old block valid, so the cache stays as it was.
        if (!entries) {
            return;
        }
        cache.entries = entries;
        cache.capacity = static_cast<std::int32_t>(new_capacity);
    }
    // Shifts from the end so that no entry is overwritten; references move along uncounted.
    for (std::int32_t index = cache.count; index > position; --index) {
        cache.entries[index] = cache.entries[index - 1];
    }
    cache.entries[position] = {Py_NewRef(code), line, function_name};
    ++cache.count;
}

}  // namespace

PyObject* code_for_entry(ModuleState& state, const char* function_name, int line,
                         const char* source_path) noexcept {
    CodeCache& cache = state.code_cache;
    if (cache.entries) {
        std::int32_t position = cache_position(cache, line, function_name);
        // The position equals `count` when the key orders after every entry, so the bound is
        // tested before reading.
        if (position < cache.count &&
            compare_entry(cache.entries[position], line, function_name) == 0) {
            return Py_NewRef(cache.entries[position].code);
        }
    }
    PyCodeObject* code = PyCode_NewEmpty(source_path, function_name, line);
    if (!code) {
        return nullptr;
    }
    cache_code(cache, reinterpret_cast<PyObject*>(code), line, function_name);
    return reinterpret_cast<PyObject*>(code);
}

}  // namespace frame
