// `return name(argument, ...)` for a module-level name that may hold one of
// the module's own functions: ours runs its body in place of the call, which
// would only bind the arguments and run it; anything else is called.
#pragma once

#include <Python.h>

#include "module_frame/function_object.hpp"
#include "module_frame/owned_ref.hpp"
#include "module_frame/python_semantics/global_lookup.hpp"

namespace frame {

// Calls the value of module global `slot` of `state`'s namespace with
// positional `args`: a new
// reference, or null with an error set.  `own` is the description of the
// module function that `run_own(args...)` runs the body of, as a call of
// that function would (with its traceback entries); it runs under the same
// recursion guard as the vector call.  Nothing a caller can reach changes
// what calling our own function does (see is_function_of).
template <auto run_own, int kGlobals, typename... Arguments>
PyObject* call_global(const FunctionModuleState& state, ModuleGlobals<kGlobals>& globals, int slot,
                      const FunctionDescription* own, Arguments... arguments) noexcept {
    OwnedRef callable = OwnedRef::steal(globals.load(slot));
    if (!callable) {
        return nullptr;
    }
    if (is_function_of(state, callable.get(), own)) {
        return guarded_call([&] { return run_own(arguments...); });
    }
    PyObject* const args[] = {arguments...};
    return call_function(state, callable.get(), args, sizeof...(Arguments));
}

}  // namespace frame
