// The scripts the shell runs in the page: the three window events and the
// agent call, plus the rule that keeps a command word safe to splice into its
// event script. No GTK here.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::web {

// True when every character of the UTF-8 word is a Unicode letter (an empty
// word qualifies). Invalid UTF-8 never qualifies.
bool isCommandWord(std::string_view word);

// The quorvel:command script for a word, or none when the word is not a
// command word.
std::optional<std::string> commandEventScript(std::string_view word);

inline constexpr const char* kActiveEventScript =
    "dispatchEvent(new CustomEvent('quorvel:active'))";
inline constexpr const char* kModelsEventScript =
    "dispatchEvent(new CustomEvent('quorvel:models'))";

// The body of the async function the agent server runs in the page, with the
// local names `method`, `params` (the wrapped JSON text {"p": ...}) and `call`
// (the call's number as text, which cancelPageCallScript names).
inline constexpr const char* kAgentCallScript =
    "if (!window.quorvel) return null; const r = await window.quorvel.call(method, "
    "JSON.parse(params).p, call); return JSON.stringify(r);";

// Tells the page that nobody waits for call `call` any more.
std::string cancelPageCallScript(std::uint64_t call);

// Focus on the page's first or last control that Tab reaches, for the
// keyboard coming into the page from the window's own buttons.
#define QUORVEL_TABBABLE                                                              \
  "[...document.querySelectorAll('a[href],button,input,select,textarea,[tabindex]')]" \
  ".filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0)"
inline constexpr const char* kFocusFirstScript =
    "(() => { const all = " QUORVEL_TABBABLE "; all[0]?.focus(); })()";
inline constexpr const char* kFocusLastScript =
    "(() => { const all = " QUORVEL_TABBABLE "; all[all.length - 1]?.focus(); })()";
#undef QUORVEL_TABBABLE
// The same for a client that takes progress lines: the page's call gets a
// fourth argument, progress(line), which posts {type: "agent", action:
// "progress", call, line} to the bridge (`call`, the call's number, routes it
// back to the waiting client).
inline constexpr const char* kAgentCallWithProgressScript =
    "if (!window.quorvel) return null; const progress = (line) => "
    "window.webkit.messageHandlers.quorvel.postMessage({ type: 'agent', action: 'progress', call: Number(call), "
    "line: String(line) }).catch(() => {}); const r = await window.quorvel.call(method, "
    "JSON.parse(params).p, call, progress); return JSON.stringify(r);";

// The launch-check probe: how many elements the page rendered into #root.
inline constexpr const char* kRootCountScript =
    "document.getElementById('root')?.childElementCount ?? 0";

// The arguments of the agent call as the a{sv} dictionary that
// webkit_web_view_call_async_javascript_function needs (anything else makes it
// log a critical and never call back). Returns a floating reference.
GVariant* agentCallArguments(const std::string& method, const std::string& params);
// The same with the call's number as `call`.
GVariant* agentCallArguments(const std::string& method, const std::string& params,
                             std::uint64_t call);

// Run at quit: the page writes every edit it has not stored yet; resolves
// once they are stored.
inline constexpr const char* kSavePendingScript =
    "if (window.quorvel?.save) await window.quorvel.save(); return true;";

}  // namespace quorvel::web
