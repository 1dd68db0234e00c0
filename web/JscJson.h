// JSON trees across the bridge.
//
// In: a message arrives as a JSCValue; it is turned into a JSON tree by
// walking it (objects, arrays, numbers, booleans, strings read directly),
// never through JSON text, which costs several times as much for the large
// base64 payloads of saves. Out: replies become JSCValues through
// jsc_value_new_from_json.
#pragma once

#include <jsc/jsc.h>

#include "core/Reply.h"

namespace quorvel::web {

// Walks the value. undefined and functions become null at the top and in
// arrays and are left out of objects; integral numbers within ±2^53 become
// integers, other numbers doubles.
core::Json jsonFromJsc(JSCValue* value);

// A new value in context (transfer full).
JSCValue* jscFromJson(JSCContext* context, const core::Json& json);

}  // namespace quorvel::web
