// Module internals shared with the tests and the fuzz target.
#pragma once

#include <cstddef>

#include "render/render.h"

namespace tovelmark {

// Turns what a module printed into a result: a JSON object reply may name
// its own type, otherwise the configured output type applies. The reply is
// `length` bytes and ends early at a NUL byte.
void module_reply_result(DocContext* ctx, const char* name, const char* output_type, const char* reply, size_t length,
                         ExpansionResult* result);

}  // namespace tovelmark
