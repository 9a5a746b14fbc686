// re.search(pattern, string) as a module body calls it, without the call
// when it may be left out: the object bound as re is an exact module whose
// search is the host's own, unchanged, and every dictionary that search
// reads is watched, each name its code can read there bound as when first
// seen.  The pattern is then searched for directly (a plain literal) or
// with the compiled form that an ordinary call of re.search used for it.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

#include "module_frame/string_table.hpp"
#include "module_frame/python_semantics/truth.hpp"
#include "module_frame/python_semantics/watched_lookup.hpp"

namespace frame {

// A function's call-relevant attributes when a cache was filled.  Strong
// references, so that an identical attribute later means an unchanged one.
struct FunctionSnapshot {
    static constexpr int kReferenceCount = 4;
    PyObject* function = nullptr;
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;

    // Fills an empty snapshot (see hand_over).
    void take(PyObject* new_function) noexcept {
        function = Py_NewRef(new_function);
        take_attributes();
    }
    // Adds the attributes of the function already held.
    void take_attributes() noexcept {
        code = Py_NewRef(PyFunction_GET_CODE(function));
        defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(function));
        kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(function));
    }
    // Leaves the snapshot empty, its references to `released`.
    template <int kCapacity>
    void hand_over(ReleasedAfterRefill<kCapacity>& released) noexcept {
        released.take(function);
        released.take(code);
        released.take(defaults);
        released.take(kwdefaults);
    }
    // Attributes were taken and one of them has changed since.
    bool changed_since_taken() const noexcept { return code && !unchanged(); }
    // __code__, __defaults__ and __kwdefaults__ are still the ones taken.
    bool unchanged() const noexcept {
        return PyFunction_GET_CODE(function) == code &&
               PyFunction_GET_DEFAULTS(function) == defaults &&
               PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
    }
};

// The names the search reads, written once as X(key, "text") rows: they
// yield ReName and kReNameTable.
#define FRAME_RE_SEARCH_NAMES(NAME)            \
    NAME(kSearch, "search")              \
    NAME(kCompileHelper, "_compile")     \
    NAME(kPatternType, "Pattern")        \
    NAME(kDunderFile, "__file__")        \
    NAME(kCompiler, "_compiler")         \
    NAME(kParser, "_parser")             \
    NAME(kSre, "_sre")                   \
    NAME(kCompiledCache, "_cache2")

enum class ReName : int { FRAME_RE_SEARCH_NAMES(FRAME_STRING_KEY) kCount };

// Dictionaries whose changes can alter what re.search does: re's namespace,
// those of the modules it compiles with, and its functions' built-ins.
enum ReDependency : int { kReNamespace, kCompilerNamespace, kParserNamespace, kSreNamespace,
                          kReBuiltins, kReDependencyCount };

// A name that re.search's chain of code can read, with what each dependency
// bound it to at the first look (strong references; null: unbound).  re's
// namespace is read by search and _compile alone: its value is taken only
// for their names, the first ones recorded.
struct ChainBinding {
    PyObject* name;
    PyObject* values[kReDependencyCount];
};

// The names that re.search's chain can read and what they were bound to at
// the first look at a genuine chain.  The first look takes only the module,
// the two codes and the dictionaries; the walk of the chain's functions and
// the bindings of their names follow over the next calls (advance_baseline),
// a few at a time, from the dictionaries as first seen: they are watched,
// and the first event of any of them completes the baseline before its
// change is made.  What it holds is kept for good, but for the dictionaries
// and the table of names, held only while it is made.
struct ReBaseline {
    enum class Progress : unsigned char { kNone, kMaking, kComplete, kLost };
    // What the making walks: the code of search and _compile, then the
    // namespaces of _compiler and _parser.
    enum Walk : int { kChainCode, kCompilerFunctions, kParserFunctions, kWalked };
    Progress progress = Progress::kNone;
    PyObject* module = nullptr;  // strong references
    PyObject* search_code = nullptr;
    PyObject* compile_code = nullptr;
    ChainBinding* chain = nullptr;  // a PyMem block
    int chain_count = 0;
    int chain_capacity = 0;
    int re_name_count = 0;  // the names of search and _compile, first in `chain`

    // While it is made: the dictionaries as first seen (strong references,
    // released by the first call after it is complete) and their versions,
    // and where the making stands.
    PyObject* dependencies[kReDependencyCount] = {};
    DictVersion versions[kReDependencyCount];
    // Registered with the dictionaries, so that they stay watched (a host
    // without tags stops watching a dictionary no cache serves).
    CacheState untouched = CacheState::kUnknown;
    std::uint16_t* name_slots = nullptr;  // open addressing over chain indexes + 1; 0: free
    int slot_mask = 0;
    int walk = kChainCode;
    Py_ssize_t walk_position = 0;  // that of the namespace entry walked
    int entry_done = 0;            // names of it that earlier steps went through
    int bound_count = 0;  // chain entries whose values are taken
};

// What is known of re.search.  The watcher resets re_state on a change of
// any of re_dependencies (the module registers watched()); the state stands
// only while re's namespace, and all of them when search_is_genuine, keep
// the versions they had at the fill.
struct ReSearch {
    // Interned, with their hashes stored, by the exec step (strong references).
    PyObject* names[static_cast<int>(ReName::kCount)] = {};

    // re.search of an exact module bound as re (strong references).
    CacheState re_state = CacheState::kUnknown;
    unsigned refills = 0;  // counts the times the cache was emptied
    PyObject* re_module = nullptr;
    PyObject* re_dependencies[kReDependencyCount] = {};  // strong references
    DictVersion dependency_versions[kReDependencyCount];
    FunctionSnapshot search;
    // Set when search is the host's own re.search, whose whole body is
    // `_compile(pattern, flags).search(string)`, and _compile is re's own.
    bool search_is_genuine = false;
    FunctionSnapshot compile_helper;
    PyObject* pattern_type = nullptr;
    PyObject* pattern_search = nullptr;  // the search method descriptor of pattern_type
    // What the first look at a genuine chain saw, which later refills compare with.
    ReBaseline baseline;
    // Pattern text (exact str) to its unescaped text (exact str) when it is a
    // plain literal, or else to the compiled pattern that an ordinary call of
    // re.search used for it.  Filled only while re_state is kValid and
    // emptied with it.
    PyObject* patterns = nullptr;

    // The entry of every dependency, for the module's WatchedDictionary list,
    // and those of the dictionaries a baseline in the making reads.
    constexpr std::array<WatchedDictionary, 2 * kReDependencyCount> watched() noexcept {
        std::array<WatchedDictionary, 2 * kReDependencyCount> entries{};
        for (int dependency = 0; dependency < kReDependencyCount; ++dependency) {
            entries[dependency] = {&re_dependencies[dependency], &re_state};
            entries[kReDependencyCount + dependency] = {&baseline.dependencies[dependency],
                                                        &baseline.untouched};
        }
        return entries;
    }

    PyObject* name(ReName which) const noexcept { return names[static_cast<int>(which)]; }
};

// The names' table, created with the module's own strings into the cache's slots.
inline constexpr StringEntry kReNameTable[] = {
    FRAME_RE_SEARCH_NAMES(FRAME_IDENTIFIER_ENTRY)
    {nullptr, 0, 0},
};

constexpr StringTable name_table(ReSearch& caches) noexcept {
    return {kReNameTable, caches.names};
}

// Watches, from the module's import on, the dictionaries the search of
// `re_module` rests on, so that the first call can take their versions
// at once (see watch_from_start).
void watch_dependencies_from_start(const ReSearch& caches, PyObject* re_module) noexcept;

// `search` of the object bound as re: a new reference, or null with an error
// set.  `genuine` tells whether it is the host's own re.search, unchanged, so
// that search_without_call may stand in for calling it.
PyObject* search_function_of(ReSearch& caches, PyObject* re_module, bool& genuine) noexcept;

// compiled.search(string) for a compiled pattern of the host's type, through
// the type's own search: its truth, run with no Python code.
Truth search_compiled(const ReSearch& caches, PyObject* compiled, PyObject* string) noexcept;

// Whether `re_module` is the exact module the cache was filled for, its
// search the genuine one, unchanged, and every dictionary it rests on as it
// was at the fill: search_function_of would then find that search without
// running Python code and report it genuine.  Reads the cache alone.
bool serves_genuine_search(const ReSearch& caches, PyObject* re_module) noexcept;

// Takes a few more steps of a baseline in the making; every call of the
// walk starts with it.  Runs no Python code unless it releases what the
// making held, once the baseline is complete.
void advance_baseline_slowly(ReSearch& caches) noexcept;
inline void advance_baseline(ReSearch& caches) noexcept {
    if (caches.baseline.dependencies[kReNamespace]) [[unlikely]] {
        advance_baseline_slowly(caches);
    }
}

// A plain literal, in an exact str: printable ASCII characters that re reads
// as themselves (no metacharacter, or a backslash before one that is no
// letter or digit), nothing else.  Its unescaped text is then written to
// `text` (which has room for the pattern) and its length to `length`.
bool literal_text(PyObject* pattern, Py_UCS1* text, Py_ssize_t& length) noexcept;

// What the search gave without the call, or that it must be called after all.
enum class SearchWithoutCall : unsigned char { kNotFound, kFound, kRaised, kCallNeeded };

// The search for the genuine, unchanged re.search, an exact-str pattern and
// an exact-str string.
SearchWithoutCall search_without_call(ReSearch& caches, PyObject* pattern, PyObject* string) noexcept;

// The compiled pattern that a call of re.search has just used for `pattern`,
// left in re's own cache, while the cache serves the genuine re.search of
// `re_module`: a new reference, or null with no error set.
PyObject* compiled_pattern_left_by_call(ReSearch& caches, PyObject* re_module,
                                        PyObject* pattern) noexcept;

}  // namespace frame
