// Loading the address book: vCard files in the contacts folder, then the
// Evolution Data Server address books when that service runs.
//
// Guarantees:
// - Nothing throws and nothing is reported: a missing folder, an unreadable
//   file, a malformed card, a missing session bus or a missing service all
//   give fewer (or no) persons, and the rest are still read.
// - Order: vCard files by name (byte order), cards in file order, then the
//   Evolution books (the default book first, the others by name).
// - Bounded: the Evolution read gives up at its time limit; a service that
//   never answers cannot hold the caller longer than that, and while such a
//   read is still blocked later calls skip the service at once.
// - Blocking: call it off the main thread (the Messages requests run on
//   worker threads). Every call reads the sources afresh; nothing is cached.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "messages/ContactNames.h"

namespace quorvel::messages {

struct AddressBookSources {
  std::filesystem::path vcardFolder;  // empty: no vCard files
  bool evolution = true;
  std::chrono::milliseconds evolutionTimeLimit{10000};
};

// $XDG_DATA_HOME/Quorvel/Contacts and the Evolution books.
AddressBookSources defaultAddressBookSources();

// The persons of every card in `text` (vCard 2.1, 3.0 or 4.0, any number of
// cards). Cards are split on BEGIN:VCARD / END:VCARD lines (any case, folded
// lines unfolded); a card that never ends is dropped, as is a card nested in
// another's AGENT property.
std::vector<ContactNames::Person> readVCardText(std::string_view text);

// Every *.vcf file directly in `folder`, by file name.
std::vector<ContactNames::Person> readVCardFolder(const std::filesystem::path& folder);

// The persons of the enabled Evolution address books; none when there is no
// session bus or no running service, or while an earlier read that ran out
// of time is still blocked; only those read before `timeLimit` ran out.
std::vector<ContactNames::Person> readEvolutionBooks(std::chrono::milliseconds timeLimit);

// The index of every person from `sources`, in the order above.
ContactNames loadContactNames(const AddressBookSources& sources);
ContactNames loadContactNames();

}  // namespace quorvel::messages
