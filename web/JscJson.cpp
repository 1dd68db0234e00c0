#include "web/JscJson.h"

#include <cmath>

namespace quorvel::web {
namespace {

// Deeper trees than any message the page sends; the limit keeps a runaway
// structure from exhausting the stack.
constexpr int kMaxDepth = 256;

bool skipped(JSCValue* value) {
  return jsc_value_is_undefined(value) || jsc_value_is_function(value);
}

core::Json walk(JSCValue* value, int depth) {
  if (jsc_value_is_null(value) || skipped(value)) return nullptr;
  if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) {
    double number = jsc_value_to_double(value);
    if (std::isfinite(number) && std::floor(number) == number &&
        std::fabs(number) <= 9007199254740992.0)
      return static_cast<std::int64_t>(number);
    if (!std::isfinite(number)) return nullptr;
    return number;
  }
  if (jsc_value_is_string(value)) {
    // As bytes, the UTF-8 text comes with its length: no pass to find the end
    // of a 40 MiB payload, and a U+0000 inside the string is kept.
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    return size ? std::string(static_cast<const char*>(data), size) : std::string();
  }
  if (depth >= kMaxDepth) return nullptr;
  if (jsc_value_is_array(value)) {
    core::Json array = core::Json::array();
    g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
    int count = length ? jsc_value_to_int32(length) : 0;
    for (int i = 0; i < count; ++i) {
      g_autoptr(JSCValue) item =
          jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
      array.push_back(item ? walk(item, depth + 1) : core::Json(nullptr));
    }
    return array;
  }
  if (jsc_value_is_object(value)) {
    core::Json object = core::Json::object();
    g_auto(GStrv) names = jsc_value_object_enumerate_properties(value);
    for (char** name = names; name && *name; ++name) {
      g_autoptr(JSCValue) member = jsc_value_object_get_property(value, *name);
      if (!member || skipped(member)) continue;
      object[*name] = walk(member, depth + 1);
    }
    return object;
  }
  return nullptr;
}

}  // namespace

core::Json jsonFromJsc(JSCValue* value) { return value ? walk(value, 0) : core::Json(nullptr); }

JSCValue* jscFromJson(JSCContext* context, const core::Json& json) {
  // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw.
  std::string text = json.dump(-1, ' ', false, core::Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  return value ? value : jsc_value_new_null(context);
}

}  // namespace quorvel::web
