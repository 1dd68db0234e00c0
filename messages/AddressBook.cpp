#include "messages/AddressBook.h"

#include <libebook/libebook.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::messages {

using Person = ContactNames::Person;

namespace {

// ---- Splitting a file into cards -------------------------------------------

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalsIgnoringCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string_view trimmedRight(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The part of a content line before its value: group, name and parameters,
// up to the first colon outside a quoted parameter value.
std::string_view lineHead(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return line.substr(0, i);
  }
  return line;
}

std::string_view lineValue(std::string_view line) {
  auto head = lineHead(line);
  return head.size() < line.size() ? line.substr(head.size() + 1) : std::string_view{};
}

// The property name of a content line, without its group ("item1.TEL" is TEL).
std::string_view propertyName(std::string_view line) {
  auto head = lineHead(line);
  head = head.substr(0, std::min(head.find(';'), head.size()));
  auto dot = head.rfind('.');
  return dot == std::string_view::npos ? head : head.substr(dot + 1);
}

bool isQuotedPrintable(std::string_view line) {
  return containsIgnoringCase(lineHead(line), "QUOTED-PRINTABLE");
}

bool isCardBoundary(std::string_view line) {
  line = trimmedRight(line);
  return equalsIgnoringCase(line, "BEGIN:VCARD") || equalsIgnoringCase(line, "END:VCARD");
}

// Physical lines end in CRLF, LF or CR. Logical lines join folded lines (a
// line starting with a space or tab continues the previous one, minus that
// character) and quoted-printable soft breaks (a value ending in "=" continues
// on the next line). Soft breaks are joined here rather than left to the
// parser, which keeps the "=" and the line break when a soft break follows a
// plain character.
std::vector<std::string> logicalLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines;
  std::optional<std::string> current;
  // A soft break with nothing after it would make the parser read on into
  // the next line.
  auto finish = [&lines](std::string line) {
    if (!line.empty() && line.back() == '=' && isQuotedPrintable(line)) line.pop_back();
    lines.push_back(std::move(line));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(at, end - at);
    at = end;
    if (at < text.size()) at += (text.compare(at, 2, "\r\n") == 0) ? 2 : 1;

    // A card boundary is never a continuation, even after a stray "=" that
    // some exporters leave at the end of a quoted-printable value.
    if (current && !current->empty() && current->back() == '=' && isQuotedPrintable(*current) &&
        !isCardBoundary(physical)) {
      current->pop_back();
      current->append(physical);
    } else if (current && !physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
      current->append(physical.substr(1));
    } else {
      if (current) finish(std::move(*current));
      current = std::string(physical);
    }
  }
  if (current) finish(std::move(*current));
  return lines;
}

// A value in 8-bit text with a CHARSET parameter (old vCard 2.1 exports) is
// converted here: the parser checks UTF-8 before applying the charset, which
// turns every such byte into U+FFFD.
std::string recodedRawCharset(std::string line) {
  auto head = lineHead(line);
  if (head.size() == line.size()) return line;
  auto value = lineValue(line);
  if (g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return line;
  if (containsIgnoringCase(head, "QUOTED-PRINTABLE") || containsIgnoringCase(head, "BASE64") ||
      containsIgnoringCase(head, "ENCODING=B")) {
    return line;
  }
  // Find ";CHARSET=name" in the head.
  std::size_t param = std::string_view::npos;
  for (std::size_t i = 0; i + 9 <= head.size(); ++i) {
    if (equalsIgnoringCase(head.substr(i, 9), ";CHARSET=")) {
      param = i + 9;
      break;
    }
  }
  if (param == std::string_view::npos) return line;
  std::size_t paramEnd = std::min(head.find(';', param), head.size());
  std::string charset(head.substr(param, paramEnd - param));
  if (charset.empty()) return line;

  gsize written = 0;
  g_autofree gchar* converted = g_convert(value.data(), static_cast<gssize>(value.size()),
                                          "UTF-8", charset.c_str(), nullptr, &written, nullptr);
  if (!converted) return line;
  std::string out;
  out.append(head.substr(0, param));
  out.append("UTF-8");
  out.append(head.substr(paramEnd));
  out.push_back(':');
  out.append(converted, written);
  return out;
}

// Complete cards of `text`, each as CRLF-terminated logical lines. A BEGIN
// inside a card either opens an AGENT's nested card (skipped) or means the
// card before it never ended (dropped).
std::vector<std::string> splitCards(std::string_view text) {
  std::vector<std::string> cards;
  std::string card;
  bool inCard = false;
  int nested = 0;
  std::string previous;
  for (auto& line : logicalLines(text)) {
    auto bare = trimmedRight(line);
    bool begins = equalsIgnoringCase(bare, "BEGIN:VCARD");
    bool ends = equalsIgnoringCase(bare, "END:VCARD");
    if (nested > 0) {
      if (begins) ++nested;
      if (ends) --nested;
      continue;
    }
    if (begins) {
      if (inCard && equalsIgnoringCase(propertyName(previous), "AGENT") &&
          trimmedRight(lineValue(previous)).empty()) {
        nested = 1;
        continue;
      }
      card = "BEGIN:VCARD\r\n";
      inCard = true;
      previous.clear();
      continue;
    }
    if (!inCard) continue;
    if (ends) {
      card += "END:VCARD\r\n";
      cards.push_back(std::move(card));
      card.clear();
      inCard = false;
      continue;
    }
    if (trimmedRight(line).empty()) continue;
    previous = line;
    if (equalsIgnoringCase(propertyName(line), "AGENT") && trimmedRight(lineValue(line)).empty()) {
      continue;  // the nested card follows; the AGENT line itself carries nothing we read
    }
    card += recodedRawCharset(std::move(line));
    card += "\r\n";
  }
  return cards;
}

// ---- Contacts to persons ----------------------------------------------------

std::string cleanText(const char* text) {
  if (!text) return {};
  std::string out;
  if (g_utf8_validate(text, -1, nullptr)) {
    out = text;
  } else {
    g_autofree gchar* valid = g_utf8_make_valid(text, -1);
    out = valid;
  }
  auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

std::vector<std::string> textList(EContact* contact, EContactField field) {
  std::vector<std::string> out;
  auto* values = static_cast<GList*>(e_contact_get(contact, field));
  for (GList* item = values; item; item = item->next) {
    auto text = cleanText(static_cast<const char*>(item->data));
    if (!text.empty()) out.push_back(std::move(text));
  }
  g_list_free_full(values, g_free);
  return out;
}

std::string nameFromComponents(EContact* contact) {
  auto* components = static_cast<EContactName*>(e_contact_get(contact, E_CONTACT_NAME));
  if (!components) return {};
  g_autofree gchar* formatted = e_contact_name_to_string(components);
  std::string out = cleanText(formatted);
  e_contact_name_free(components);
  return out;
}

// Full name: FN, else the name built from N, else the organisation.
Person personFromContact(EContact* contact) {
  Person person;
  // The parser splits values at unescaped semicolons, which vCard 2.1 full
  // names may contain; joining them gives the name back as written.
  if (EVCardAttribute* fn = e_vcard_get_attribute(E_VCARD(contact), EVC_FN)) {
    std::string written;
    for (GList* part = e_vcard_attribute_get_values(fn); part; part = part->next) {
      if (part != e_vcard_attribute_get_values(fn)) written += ';';
      written += static_cast<const char*>(part->data);
    }
    person.name = cleanText(written.c_str());
  }
  if (person.name.empty()) person.name = nameFromComponents(contact);
  if (person.name.empty()) {
    person.name = cleanText(static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_ORG)));
  }
  person.shortName =
      cleanText(static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_NICKNAME)));
  if (person.shortName.empty()) {
    person.shortName =
        cleanText(static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_GIVEN_NAME)));
  }
  if (person.shortName.empty()) person.shortName = person.name;
  person.phones = textList(contact, E_CONTACT_TEL);
  person.emails = textList(contact, E_CONTACT_EMAIL);
  return person;
}

// ---- Evolution Data Server ----------------------------------------------------

// Without a session bus GDBus would try to autolaunch one (and leave a daemon
// behind); only an existing bus counts.
bool sessionBusExists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Shared between the caller and the reading thread, which may outlive the
// call when the service stops answering.
struct EvolutionRead {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  std::vector<Person> persons;
  GCancellable* cancellable = g_cancellable_new();

  ~EvolutionRead() { g_object_unref(cancellable); }
};

// The last read that ran past its limit. The service calls do not all honour
// cancellation, so such a read can stay blocked for a long time; while it does,
// later reads skip the service instead of each leaving another blocked thread
// behind and waiting out their own limit for nothing.
class StuckRead {
 public:
  void set(const std::shared_ptr<EvolutionRead>& read) {
    std::lock_guard lock(mutex_);
    read_ = read;
  }

  bool stillRunning() {
    std::shared_ptr<EvolutionRead> read;
    {
      std::lock_guard lock(mutex_);
      read = read_.lock();
    }
    if (!read) return false;
    std::lock_guard lock(read->mutex);
    return !read->done;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<EvolutionRead> read_;
};

StuckRead stuckRead;

constexpr guint32 noWaitForConnected = static_cast<guint32>(-1);
constexpr const char* everyContact = "(contains \"x-evolution-any-field\" \"\")";

std::vector<ESource*> orderedBooks(ESourceRegistry* registry) {
  GList* enabled = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
  std::vector<ESource*> books;
  for (GList* item = enabled; item; item = item->next) books.push_back(E_SOURCE(item->data));
  g_list_free(enabled);  // the references move into `books`
  g_autoptr(ESource) fallback = e_source_registry_ref_default_address_book(registry);
  std::stable_sort(books.begin(), books.end(), [fallback](ESource* a, ESource* b) {
    bool aDefault = fallback && e_source_equal(a, fallback);
    bool bDefault = fallback && e_source_equal(b, fallback);
    if (aDefault != bDefault) return aDefault;
    const char* aName = e_source_get_display_name(a);
    const char* bName = e_source_get_display_name(b);
    int order = g_strcmp0(aName, bName);
    if (order != 0) return order < 0;
    return g_strcmp0(e_source_get_uid(a), e_source_get_uid(b)) < 0;
  });
  return books;
}

// Whether the registry service is on the bus now. Asking for it by name would
// start it through D-Bus activation; the books are read only when it already
// runs (a desktop session starts it). Its name carries an interface version
// (…Sources5), hence the prefix.
bool registryRuns(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
  if (!bus) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::max<std::int64_t>(left.count(), 1)), cancellable, nullptr);
  if (!reply) return false;
  bool found = false;
  g_autoptr(GVariantIter) names = nullptr;
  const char* name = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (!found && g_variant_iter_next(names, "&s", &name)) {
    found = g_str_has_prefix(name, "org.gnome.evolution.dataserver.Sources");
  }
  return found;
}

void readBooks(EvolutionRead& state, std::chrono::steady_clock::time_point deadline) {
  if (!registryRuns(state.cancellable, deadline)) return;

  // Our own context, so the registry's signals never land on the caller's
  // (the application's main) context.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);

  ESourceRegistry* registry = e_source_registry_new_sync(state.cancellable, nullptr);
  if (registry) {
    for (ESource* book : orderedBooks(registry)) {
      if (!g_cancellable_is_cancelled(state.cancellable) &&
          std::chrono::steady_clock::now() < deadline) {
        // No waiting for a remote book to come online: its offline cache
        // has the names, and the wait for the connected state can block
        // past any limit when the notice of it is missed.
        EClient* client =
            e_book_client_connect_sync(book, noWaitForConnected, state.cancellable, nullptr);
        if (client) {
          GSList* contacts = nullptr;
          if (e_book_client_get_contacts_sync(E_BOOK_CLIENT(client), everyContact, &contacts,
                                              state.cancellable, nullptr)) {
            std::vector<Person> persons;
            for (GSList* item = contacts; item; item = item->next) {
              persons.push_back(personFromContact(E_CONTACT(item->data)));
            }
            std::lock_guard lock(state.mutex);
            if (!state.abandoned) {
              std::move(persons.begin(), persons.end(), std::back_inserter(state.persons));
            }
          }
          g_slist_free_full(contacts, g_object_unref);
          g_object_unref(client);
        }
      }
      g_object_unref(book);
    }
    g_object_unref(registry);
  }

  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

AddressBookSources defaultAddressBookSources() {
  AddressBookSources sources;
  sources.vcardFolder = std::filesystem::path(g_get_user_data_dir()) / "Quorvel" / "Contacts";
  return sources;
}

std::vector<Person> readVCardText(std::string_view text) {
  // The parser takes each card as a C string, so a NUL byte would end the
  // card there; a card that then ends inside a quoted-printable escape makes
  // the parser read past the end of its buffer. Real cards hold no NUL.
  std::string withoutNul;
  if (text.find('\0') != std::string_view::npos) {
    std::remove_copy(text.begin(), text.end(), std::back_inserter(withoutNul), '\0');
    text = withoutNul;
  }
  std::vector<Person> persons;
  for (const auto& card : splitCards(text)) {
    EContact* contact = e_contact_new_from_vcard(card.c_str());
    if (!contact) continue;
    persons.push_back(personFromContact(contact));
    g_object_unref(contact);  // this libebook declares no g_autoptr for EContact
  }
  return persons;
}

std::vector<Person> readVCardFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    auto extension = it->path().extension().string();
    if (!equalsIgnoringCase(extension, ".vcf")) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });

  std::vector<Person> persons;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    auto found = readVCardText(text);
    std::move(found.begin(), found.end(), std::back_inserter(persons));
  }
  return persons;
}

std::vector<Person> readEvolutionBooks(std::chrono::milliseconds timeLimit) {
  if (!sessionBusExists()) return {};
  if (stuckRead.stillRunning()) return {};
  auto state = std::make_shared<EvolutionRead>();
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::thread([state, deadline] {
    readBooks(*state, deadline);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
  }).detach();

  std::vector<Person> persons;
  bool finished = false;
  {
    std::unique_lock lock(state->mutex);
    finished = state->finished.wait_until(lock, deadline, [&] { return state->done; });
    // Past the limit keep the books read so far; the thread stops adding and
    // ends on its own once its current call returns.
    state->abandoned = true;
    persons = std::move(state->persons);
  }
  if (!finished) {
    g_cancellable_cancel(state->cancellable);
    stuckRead.set(state);
  }
  return persons;
}

ContactNames loadContactNames(const AddressBookSources& sources) {
  std::vector<Person> persons;
  if (!sources.vcardFolder.empty()) persons = readVCardFolder(sources.vcardFolder);
  if (sources.evolution) {
    auto books = readEvolutionBooks(sources.evolutionTimeLimit);
    std::move(books.begin(), books.end(), std::back_inserter(persons));
  }
  return ContactNames::fromPersons(std::move(persons));
}

ContactNames loadContactNames() { return loadContactNames(defaultAddressBookSources()); }

}  // namespace quorvel::messages
