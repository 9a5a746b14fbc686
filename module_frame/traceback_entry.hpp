// Traceback entries: the frame a failure adds to the traceback of its
// exception, naming the module's source path and the failing line, with the
// cache of the code objects those frames carry.
#pragma once

#include <Python.h>

#include "module_frame/module_state.hpp"

namespace frame {

// Adds one entry (function name, line, source path) to the traceback of the
// pending exception.  If the entry cannot be made, the error of making it is
// raised instead, with the pending exception as its context.  The function
// name must be static text: the code-object cache keeps the pointer.
void add_traceback_entry(ModuleState& state, const char* function_name, int line,
                         const char* source_path) noexcept;

}  // namespace frame
