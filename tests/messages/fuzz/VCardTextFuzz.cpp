// libFuzzer target: card splitting and parsing on any bytes, then the index.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/AddressBook.h"

namespace {

bool validText(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::messages;
  auto persons = readVCardText(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& person : persons) {
    // Names reach the page as JSON strings, so they must be valid UTF-8.
    if (!validText(person.name) || !validText(person.shortName)) std::abort();
    if (!person.name.empty() && person.shortName.empty()) std::abort();
  }
  auto names = ContactNames::fromPersons(persons);
  for (const auto& person : persons) {
    if (person.name.empty()) continue;
    // Whoever claimed them first, a named person's own numbers and
    // addresses always find someone.
    for (const auto& phone : person.phones) {
      if (phone.find('@') == std::string::npos && !phoneKeys(phone).empty() &&
          !names.lookup(phone)) {
        std::abort();
      }
    }
    for (const auto& email : person.emails) {
      if (email.find('@') != std::string::npos && !names.lookup(email)) std::abort();
    }
  }
  return 0;
}
