// Translations of the shell's own words through gettext. The English text is
// the message id, so an untranslated string shows as written. Catalogs live in
// the bundle's share/locale, found from the running executable like
// Resources/, so a moved bundle keeps its translations.
#pragma once

#include <string>
#include <vector>

namespace quorvel::core {

inline constexpr const char* kTextDomain = "quorvel";

// Takes the locale from the environment (LANG, LC_ALL, LANGUAGE) and binds
// the text domain to <bundle>/share/locale with UTF-8 output. Call once,
// before any window or string is made.
void initTranslations();

// The folder the text domain is bound to: <bundle>/share/locale.
std::string localeDir();

// The process's languages as BCP 47 tags, most wanted first ("de-DE", "de"),
// from GLib's language names; C and POSIX are left out. Empty when the
// process runs in the C locale.
std::vector<std::string> preferredLanguages();

// A translated sentence with its values put in: %1, %2, … name the values by
// position, so a translation may order them as its language needs. "%%" is a
// percent sign; a number with no value stays as written.
std::string formatText(const std::string& pattern, const std::vector<std::string>& values);

// A sentence made elsewhere (marked there with N_, and kept English where it
// is passed on) in the person's language, or as written when the catalog
// lacks it. An empty text stays empty: gettext would answer with the header.
std::string translated(const std::string& text);

}  // namespace quorvel::core
