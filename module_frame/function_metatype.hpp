// The metatype of the function-object type: `type`, except that it reads the
// type's own __module__ and __doc__ as `type` reads them for a class that
// defines neither.
#pragma once

#include <Python.h>

namespace frame {

// The metatype's spec, named after the function-object type whose qualified
// name is `type_name`, with "_type" after it.  One per extension, which
// defines one module.
PyType_Spec* function_metatype_spec(const char* type_name) noexcept;

}  // namespace frame
