/*
 * Binds gettext to the bundle's catalogs, looks up texts in them, lists the person's languages and
 * fills numbered placeholders. Lookups depend on initTranslations having set the locale and bound
 * the domain. formatText needs neither and takes any pattern, translated or not.
 */
#include "core/Translations.h"

#include <glib.h>
#include <glib/gi18n.h>
#include <libintl.h>

#include <algorithm>
#include <clocale>

#include "core/Paths.h"

namespace quorvel::core {

std::string localeDir() { return bundleDir() + "/share/locale"; }

void initTranslations() {
  std::setlocale(LC_ALL, "");
  bindtextdomain(kTextDomain, localeDir().c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  textdomain(kTextDomain);
}

std::string translated(const std::string& text) {
  return text.empty() ? text : std::string(dgettext(kTextDomain, text.c_str()));
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> tags;
  for (const char* const* name = g_get_language_names(); *name; ++name) {
    std::string n = *name;
    if (n == "C" || n == "POSIX" || n.empty()) continue;
    // de_DE.UTF-8@euro -> de-DE: no codeset, no modifier, a hyphen.
    n = n.substr(0, n.find_first_of(".@"));
    std::replace(n.begin(), n.end(), '_', '-');
    // GLib names one locale several ways, such as de_DE.UTF-8 and de_DE, which are equal once
    // stripped. The first keeps its place, so the order of preference holds.
    if (n.empty() || std::find(tags.begin(), tags.end(), n) != tags.end()) continue;
    tags.push_back(n);
  }
  return tags;
}

std::string formatText(const std::string& pattern, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      // One digit only: %12 is the first value followed by a 2. Inserted values are not scanned
      // again.
      if (next >= '1' && next <= '9' && static_cast<size_t>(next - '1') < values.size()) {
        out += values[next - '1'];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace quorvel::core
