/*
 * Builds script text and argument dictionaries for calls into the page. A command word is spliced
 * into script source only after the letters-only check, while an agent call's method and params
 * travel as GVariant strings and never become source.
 */
#include "web/PageScripts.h"

namespace quorvel::web {

// Validation comes first because the GLib stepping calls below assume valid UTF-8. "é" passes;
// "a1" and "a'b" fail.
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
  // Letters alone cannot close the quoted string, so the word needs no escaping.
  return "dispatchEvent(new CustomEvent('quorvel:command', { detail: '" + std::string(word) +
         "' }))";
}

namespace {
GVariant* callArguments(const std::string& method, const std::string& params,
                        const std::string* call) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "method", g_variant_new_string(method.c_str()));
  g_variant_builder_add(&builder, "{sv}", "params", g_variant_new_string(params.c_str()));
  // Without a number the key is left out altogether, not sent empty.
  if (call) g_variant_builder_add(&builder, "{sv}", "call", g_variant_new_string(call->c_str()));
  return g_variant_builder_end(&builder);
}
}  // namespace

GVariant* agentCallArguments(const std::string& method, const std::string& params) {
  return callArguments(method, params, nullptr);
}

GVariant* agentCallArguments(const std::string& method, const std::string& params,
                             std::uint64_t call) {
  // Sent as text because a JavaScript number is exact only up to 2^53.
  const std::string number = std::to_string(call);
  return callArguments(method, params, &number);
}

std::string cancelPageCallScript(std::uint64_t call) {
  return "window.quorvel?.cancel?.('" + std::to_string(call) + "')";
}

}  // namespace quorvel::web
