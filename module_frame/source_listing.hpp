// Source lines for the traceback entries: each module installs a plain-text
// listing of itself beside the extension, named like the last part of its
// source path.
#pragma once

#include <Python.h>

#include "module_frame/module_state.hpp"

namespace frame {

// Points linecache at the module's listing for `source_path` (the entries'
// file name, a str), when linecache is loaded and holds no lines for it yet.
// The entries' frames carry the module namespace as globals, and linecache
// asks that namespace's loader first; an extension's loader has no source,
// and linecache would then look no further.  Best effort: never raises,
// leaves the pending exception alone.
void offer_source_listing(const ModuleState& state, PyObject* source_path) noexcept;

// Registers the dictionaries the offer keeps what it found in; the exec step
// runs it before the module's statements.
void prepare_listing_offer(const ModuleState& state) noexcept;

}  // namespace frame
