#include "web/PageScripts.h"

namespace quorvel::web {

bool isCommandWord(std::string_view word) {
  if (!g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) return false;
  const char* end = word.data() + word.size();
  for (const char* p = word.data(); p < end; p = g_utf8_next_char(p)) {
    if (!g_unichar_isalpha(g_utf8_get_char(p))) return false;
  }
  return true;
}

std::optional<std::string> commandEventScript(std::string_view word) {
  if (!isCommandWord(word)) return std::nullopt;
  return "dispatchEvent(new CustomEvent('quorvel:command', { detail: '" + std::string(word) +
         "' }))";
}

GVariant* agentCallArguments(const std::string& method, const std::string& params, double call) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "method", g_variant_new_string(method.c_str()));
  g_variant_builder_add(&builder, "{sv}", "params", g_variant_new_string(params.c_str()));
  if (call != 0) g_variant_builder_add(&builder, "{sv}", "call", g_variant_new_double(call));
  return g_variant_builder_end(&builder);
}

}  // namespace quorvel::web
