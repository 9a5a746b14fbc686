// The names the frame itself reads and writes: attributes of the import's
// spec, of the module and of code objects, the built-ins' module name, and
// linecache's.  Each module
// record holds them, interned, from its create step on.
//
// Interned and held rather than made for each use: the host's attribute
// cache keeps the name object of every lookup it serves, in a slot picked by
// that object's address, so a name made afresh at each failed import would
// be kept once more in every slot it happened to land in.
#pragma once

#include <Python.h>

#include "module_frame/string_table.hpp"

namespace frame {

#define FRAME_NAMES(IDENTIFIER)                                            \
    IDENTIFIER(name, "name")                                               \
    IDENTIFIER(loader, "loader")                                           \
    IDENTIFIER(origin, "origin")                                           \
    IDENTIFIER(parent, "parent")                                           \
    IDENTIFIER(submodule_search_locations, "submodule_search_locations")   \
    IDENTIFIER(dunder_loader, "__loader__")                                \
    IDENTIFIER(dunder_file, "__file__")                                    \
    IDENTIFIER(dunder_package, "__package__")                              \
    IDENTIFIER(dunder_path, "__path__")                                    \
    IDENTIFIER(dunder_builtins, "__builtins__")                            \
    IDENTIFIER(builtins, "builtins")                                       \
    IDENTIFIER(co_linetable, "co_linetable")                               \
    IDENTIFIER(linecache, "linecache")                                     \
    IDENTIFIER(cache, "cache")

enum class FrameName : int { FRAME_NAMES(FRAME_STRING_KEY) kCount };

inline constexpr int kFrameNameCount = static_cast<int>(FrameName::kCount);

inline constexpr StringEntry kFrameNameTable[] = {FRAME_NAMES(FRAME_IDENTIFIER_ENTRY){nullptr, 0, 0}};

}  // namespace frame
