// re.search(pattern, string) as a module body calls it, without the call
// when it may be left out: the object bound as re is an exact module whose
// search is the host's own, unchanged, and every dictionary that search
// reads is watched, each name its code can read there bound as when first
// seen.  The pattern is then searched for directly (a plain literal) or
// with the compiled form that an ordinary call of re.search used for it.
#pragma once

#include <Python.h>

#include <array>

#include "module_frame/string_table.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

namespace realm {

// The names the search reads, written once as X(key, "text") rows: they
// yield ReName and kReNameTable.
#define RE_SEARCH_NAMES(NAME)            \
    NAME(kSearch, "search")              \
    NAME(kCompileHelper, "_compile")     \
    NAME(kPatternType, "Pattern")        \
    NAME(kDunderFile, "__file__")        \
    NAME(kCompiler, "_compiler")         \
    NAME(kParser, "_parser")             \
    NAME(kSre, "_sre")                   \
    NAME(kCompiledCache, "_cache2")

enum class ReName : int { RE_SEARCH_NAMES(FRAME_STRING_KEY) kCount };

// Dictionaries whose changes can alter what re.search does: re's namespace,
// those of the modules it compiles with, and its functions' built-ins.
enum ReDependency : int { kReNamespace, kCompilerNamespace, kParserNamespace, kSreNamespace,
                          kReBuiltins, kReDependencyCount };

// What is known of re.search.  The watcher resets re_state on a change of
// any of re_dependencies (the module registers watched()); the state stands
// only while re's namespace, and all of them when search_is_genuine, keep
// the versions they had at the fill.
struct ReSearchCache {
    // Interned, with their hashes stored, by the exec step (strong references).
    PyObject* names[static_cast<int>(ReName::kCount)] = {};

    // re.search of an exact module bound as re (strong references).
    frame::CacheState re_state = frame::CacheState::kUnknown;
    unsigned refills = 0;  // counts the times the cache was emptied
    PyObject* re_module = nullptr;
    PyObject* re_dependencies[kReDependencyCount] = {};  // strong references
    frame::DictVersion dependency_versions[kReDependencyCount];
    frame::FunctionSnapshot search;
    // Set when search is the host's own re.search, whose whole body is
    // `_compile(pattern, flags).search(string)`, and _compile is re's own.
    bool search_is_genuine = false;
    frame::FunctionSnapshot compile_helper;
    PyObject* pattern_type = nullptr;
    PyObject* pattern_search = nullptr;  // the search method descriptor of pattern_type
    // The re module first seen with a genuine search, the code of its search
    // and _compile then, and for each dependency the names that re.search's
    // chain of code can read there (a dict used as a set) with what each was
    // bound to (a dict without the names that were unbound).  Strong
    // references, kept for good; nothing else of the dependencies is kept.
    PyObject* baseline_module = nullptr;
    PyObject* baseline_search_code = nullptr;
    PyObject* baseline_compile_code = nullptr;
    PyObject* read_names[kReDependencyCount] = {};
    PyObject* baseline[kReDependencyCount] = {};
    // Pattern text (exact str) to its unescaped text (exact str) when it is a
    // plain literal, or else to the compiled pattern that an ordinary call of
    // re.search used for it.  Filled only while re_state is kValid and
    // emptied with it.
    PyObject* patterns = nullptr;

    // The entry of every dependency, for the module's WatchedDictionary list.
    constexpr std::array<frame::WatchedDictionary, kReDependencyCount> watched() noexcept {
        std::array<frame::WatchedDictionary, kReDependencyCount> entries{};
        for (int dependency = 0; dependency < kReDependencyCount; ++dependency) {
            entries[dependency] = {&re_dependencies[dependency], &re_state};
        }
        return entries;
    }

    PyObject* name(ReName which) const noexcept { return names[static_cast<int>(which)]; }
};

// The names' table, created with the module's own strings into the cache's slots.
inline constexpr frame::StringEntry kReNameTable[] = {
    RE_SEARCH_NAMES(FRAME_IDENTIFIER_ENTRY)
    {nullptr, 0, 0},
};

constexpr frame::StringTable name_table(ReSearchCache& caches) noexcept {
    return {kReNameTable, caches.names};
}

// Watches, from the module's import on, the dictionaries the search of
// `re_module` rests on, so that the first call can take their versions
// at once (see frame::watch_from_start).
void watch_dependencies_from_start(const ReSearchCache& caches, PyObject* re_module) noexcept;

// `search` of the object bound as re: a new reference, or null with an error
// set.  `genuine` tells whether it is the host's own re.search, unchanged, so
// that search_without_call may stand in for calling it.
PyObject* search_function_of(ReSearchCache& caches, PyObject* re_module, bool& genuine) noexcept;

// Whether `re_module` is the exact module the cache was filled for, its
// search the genuine one, unchanged, and every dictionary it rests on as it
// was at the fill: search_function_of would then find that search without
// running Python code and report it genuine.  Reads the cache alone.
bool serves_genuine_search(const ReSearchCache& caches, PyObject* re_module) noexcept;

// A plain literal: `\.` and ASCII letters and digits, nothing else, in an
// exact str.  Its unescaped text is then written to `text` (which has room
// for the pattern) and its length to `length`.
bool literal_text(PyObject* pattern, Py_UCS1* text, Py_ssize_t& length) noexcept;

// What search_without_call returns when the search must be called after all.
inline constexpr int kOrdinaryCall = 2;

// The search for the genuine, unchanged re.search, an exact-str pattern and
// an exact-str string: 1 when the pattern is found, 0 when not, -1 with an
// error set, or kOrdinaryCall.
int search_without_call(ReSearchCache& caches, PyObject* pattern, PyObject* url) noexcept;

}  // namespace realm
