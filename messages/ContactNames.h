// Contact names for imported chats: an index of address-book persons keyed by
// normalised phone numbers and e-mail addresses, and the rule that gives chats
// titled by their handles a human title.
//
// Guarantees:
// - Pure and deterministic: no I/O, no global state; the same persons in the
//   same order always give the same index (loading lives in AddressBook.h).
// - The first person to claim a key keeps it; persons without a name never
//   enter the index, so they never match.
// - applyNames leaves a chat untouched (no `names`) when no handle matches, and
//   replaces only titles that were made from the handles.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "messages/ImportRecords.h"

namespace quorvel::messages {

// Zero, one or two phone keys ("p:" + digits), in order. Only the ASCII digits
// of `text` count; fewer than five digits give no key. Ten digits also give
// "p:1" + digits, eleven or more also "p:" + the last ten, so a local number
// and the same number with country code 1 share a key.
std::vector<std::string> phoneKeys(std::string_view text);

// "e:" + `text` without leading and trailing horizontal white space (tabs and
// Unicode space separators; line breaks stay), lower-cased by the Unicode
// default (locale-independent) full case mapping. `text` is UTF-8.
std::string emailKey(std::string_view text);

// What applyNames changes on a chat: the handle-to-full-name map and, when the
// chat was titled by its handles, the new title.
struct ChatNaming {
  std::map<std::string, std::string> names;
  std::optional<std::string> title;
};

struct ContactNames {
  // One address-book contact.
  struct Person {
    std::string name;                 // full name, or the organisation when there is none
    std::string shortName;            // nickname, else given name, else `name`
    std::vector<std::string> phones;  // as entered
    std::vector<std::string> emails;  // as entered

    bool operator==(const Person&) const = default;
  };

  // Normalised key ("p:…" or "e:…") to the person that claimed it first.
  std::unordered_map<std::string, std::shared_ptr<const Person>> byKey;

  // Builds the index, visiting persons in order: each phone's keys, then each
  // e-mail's key; persons with an empty name are skipped.
  static ContactNames fromPersons(std::vector<Person> persons);

  bool empty() const { return byKey.empty(); }

  // The person for a handle identifier: by e-mail key when the handle contains
  // "@", else by the first of its phone keys that is present.
  const Person* lookup(std::string_view handle) const;

  // The names and title applyNames would set for a chat with these handles and
  // this title; nothing when no handle matches.
  std::optional<ChatNaming> namingFor(const std::vector<std::string>& handles,
                                      std::string_view name) const;

  // Returns `chat` with `names` set and, for a chat titled by its handles
  // joined with ", ", a new `name`: the full name for one handle, else the
  // short names (unmatched handles as they are) joined with ", ". A chat with
  // no matching handle comes back unchanged (no `names`).
  ImportChat applyNames(ImportChat chat) const;
};

}  // namespace quorvel::messages
