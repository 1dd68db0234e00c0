/*
 * Turns phone numbers and e-mail addresses into string keys, maps those keys to persons and uses
 * the map to rename chats. Building the index and looking a handle up both go through phoneKeys
 * and emailKey, so a change to either function moves both sides together. applyNames asks
 * namingFor, which calls lookup once per handle.
 */
#include "messages/ContactNames.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorvel::messages {

namespace {

constexpr std::size_t minimumPhoneDigits = 5;
constexpr std::size_t nationalDigits = 10;

// Tabs and the space separators (Zs): white space that is not a line break.
bool isHorizontalSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::vector<std::string> phoneKeys(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::vector<std::string> keys;
  if (digits.size() < minimumPhoneDigits) return keys;
  keys.push_back("p:" + digits);
  // The second key bridges numbers with and without a prefix. "+44 20 7946 0958" has twelve digits
  // and "020 7946 0958" eleven, yet both also yield "p:2079460958".
  if (digits.size() > nationalDigits) {
    keys.push_back("p:" + digits.substr(digits.size() - nationalDigits));
  } else if (digits.size() == nationalDigits) {
    keys.push_back("p:1" + digits);
  }
  return keys;
}

std::string emailKey(std::string_view text) {
  auto address = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0;
  int32_t end = address.length();
  // Offsets count UTF-16 units while moveIndex32 steps by whole code points, so a surrogate pair
  // is not split. Text of spaces alone ends with begin equal to end and gives the bare key "e:".
  while (begin < end && isHorizontalSpace(address.char32At(begin))) {
    begin = address.moveIndex32(begin, 1);
  }
  while (end > begin) {
    int32_t last = address.moveIndex32(end, -1);
    if (!isHorizontalSpace(address.char32At(last))) break;
    end = last;
  }
  icu::UnicodeString trimmed(address, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  std::string key = "e:";
  trimmed.toUTF8String(key);
  return key;
}

ContactNames ContactNames::fromPersons(std::vector<Person> persons) {
  ContactNames index;
  for (auto& person : persons) {
    if (person.name.empty()) continue;
    // One person is shared by all its keys. try_emplace leaves an existing entry alone, which is
    // what lets the earlier person win.
    auto shared = std::make_shared<const Person>(std::move(person));
    for (const auto& phone : shared->phones) {
      for (auto& key : phoneKeys(phone)) index.byKey.try_emplace(std::move(key), shared);
    }
    for (const auto& email : shared->emails) index.byKey.try_emplace(emailKey(email), shared);
  }
  return index;
}

// The pointer belongs to the index and is valid only while its entry stays in byKey. A handle with
// "@" is not tried as a phone number.
const ContactNames::Person* ContactNames::lookup(std::string_view handle) const {
  if (handle.find('@') != std::string_view::npos) {
    auto found = byKey.find(emailKey(handle));
    return found == byKey.end() ? nullptr : found->second.get();
  }
  for (const auto& key : phoneKeys(handle)) {
    auto found = byKey.find(key);
    if (found != byKey.end()) return found->second.get();
  }
  return nullptr;
}

std::optional<ChatNaming> ContactNames::namingFor(const std::vector<std::string>& handles,
                                                  std::string_view name) const {
  ChatNaming naming;
  // Holds one entry per handle, null when unmatched, so that persons[i] pairs with handles[i] when
  // the title is built.
  std::vector<const Person*> persons;
  persons.reserve(handles.size());
  for (const auto& handle : handles) {
    const Person* person = lookup(handle);
    persons.push_back(person);
    if (person) naming.names.emplace(handle, person->name);
  }
  if (naming.names.empty()) return std::nullopt;

  // Only titles made from the handles are replaced; a chat the person named
  // keeps its title.
  if (name != listedTitle(handles)) return naming;
  // names is not empty here, so the single handle must be its key and at() cannot throw.
  if (handles.size() == 1) {
    naming.title = naming.names.at(handles.front());
    return naming;
  }
  std::vector<std::string> parts;
  parts.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const Person* person = persons[i];
    if (!person) {
      parts.push_back(handles[i]);
    } else {
      parts.push_back(person->shortName.empty() ? person->name : person->shortName);
    }
  }
  naming.title = listedTitle(parts);
  return naming;
}

ImportChat ContactNames::applyNames(ImportChat chat) const {
  auto naming = namingFor(chat.handles, chat.name);
  if (!naming) return chat;
  chat.names = std::move(naming->names);
  if (naming->title) chat.name = std::move(*naming->title);
  return chat;
}

}  // namespace quorvel::messages
