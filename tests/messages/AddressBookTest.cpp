#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "messages/AddressBook.h"

namespace quorvel::messages {
namespace {

namespace fs = std::filesystem;
using Person = ContactNames::Person;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-contacts-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> namesOf(const std::vector<Person>& persons) {
  std::vector<std::string> names;
  for (const auto& person : persons) names.push_back(person.name);
  return names;
}

TEST(VCardText, ReadsNamesPhonesAndAddressesOfEveryVersion) {
  struct Case {
    const char* what;
    std::string card;
    Person person;
  };
  const Case cases[] = {
      {"2.1 quoted-printable UTF-8 with soft breaks after plain and encoded characters",
       "BEGIN:VCARD\r\nVERSION:2.1\r\n"
       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BC=\r\nrgen;;;\r\n"
       "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=\r\n=C3=BCller\r\n"
       "TEL;CELL;PREF:+1 (555) 123-4567\r\nTEL;HOME:555 000 1111\r\n"
       "EMAIL;INTERNET:juergen@example.de\r\nEND:VCARD\r\n",
       {"J\u00FCrgen M\u00FCller",
        "J\u00FCrgen",
        {"+1 (555) 123-4567", "555 000 1111"},
        {"juergen@example.de"}}},
      {"2.1 bare QUOTED-PRINTABLE in ISO-8859-1 with LF line ends",
       "BEGIN:VCARD\nVERSION:2.1\nFN;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:Ren=E9e Lef=\nebvre\n"
       "END:VCARD\n",
       {"Ren\u00E9e Lefebvre", "Ren\u00E9e Lefebvre", {}, {}}},
      {"2.1 8-bit text with a CHARSET parameter",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:Lef\xE8vre;Ren\xE9"
       "e\r\n"
       "END:VCARD\r\n",
       {"Ren\u00E9e Lef\u00E8vre", "Ren\u00E9e", {}, {}}},
      {"3.0 folded lines, grouped properties, escapes and a nickname",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Berg;Anna;;;\r\nFN:Anna\r\n  Berg\r\n"
       "NICKNAME:Annie\r\nitem1.TEL;type=pref:555 0001\r\nitem1.X-ABLabel:_$!<Mobile>!$_\r\n"
       "item2.EMAIL;type=INTERNET:anna@exa\r\n mple.com\r\nTEL;type=WORK:555\\,123\r\n"
       "END:VCARD\r\n",
       {"Anna Berg", "Annie", {"555 0001", "555,123"}, {"anna@example.com"}}},
      {"4.0 without FN: the name is built from N",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Doe;John;Quincy;Dr.;Jr.\r\n"
       "TEL;VALUE=uri;TYPE=cell:tel:+1-555-555-0100\r\nEND:VCARD\r\n",
       {"Dr. John Quincy Doe Jr.", "John", {"tel:+1-555-555-0100"}, {}}},
      {"no personal name: the organisation",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nORG:Acme\\, Inc.;Sales\r\nTEL:555 000 9999\r\n"
       "END:VCARD\r\n",
       {"Acme, Inc.", "Acme, Inc.", {"555 000 9999"}, {}}},
      {"neither name nor organisation",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL:555 000 8888\r\nEMAIL:nobody@example.com\r\n"
       "END:VCARD\r\n",
       {"", "", {"555 000 8888"}, {"nobody@example.com"}}},
      {"CR line ends and white space around values",
       "BEGIN:VCARD\rVERSION:3.0\rFN:  Zoe Quinn \rEMAIL: Zoe@Example.com \rEND:VCARD\r",
       {"Zoe Quinn", "Zoe Quinn", {}, {"Zoe@Example.com"}}},
  };
  for (const auto& c : cases) {
    auto persons = readVCardText(c.card);
    ASSERT_EQ(persons.size(), 1u) << c.what;
    EXPECT_EQ(persons[0].name, c.person.name) << c.what;
    EXPECT_EQ(persons[0].shortName, c.person.shortName) << c.what;
    EXPECT_EQ(persons[0].phones, c.person.phones) << c.what;
    EXPECT_EQ(persons[0].emails, c.person.emails) << c.what;
  }
}

TEST(VCardText, SplitsManyCardsAndSkipsMalformedOnes) {
  const std::string text =
      "\xEF\xBB\xBF"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:One\r\nEND:VCARD\r\n"
      "stray text between cards\r\n"
      "begin:vcard\nversion:3.0\nfn:Two\nend:vcard\n"
      // Never ends: dropped, and the card after it is still read.
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Unfinished\r\nTEL:555 111 2222\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Three\r\nEND:VCARD\r\n"
      // A folded BEGIN line and an AGENT's nested card, whose name is not this card's.
      "BEGIN:VCA\r\n RD\r\nVERSION:2.1\r\nFN:Four\r\nAGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\n"
      "FN:Assistant\r\nEND:VCARD\r\nTEL:555 333 4444\r\nEnd:VCard   \r\n"
      // Lines the parser cannot read do not cost the card its name.
      "BEGIN:VCARD\r\nVERSION:3.0\r\n:::\r\n;;bad;;\r\nFN:Five\r\nEND:VCARD\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Truncated at the end of the file";
  auto persons = readVCardText(text);
  EXPECT_EQ(namesOf(persons), (std::vector<std::string>{"One", "Two", "Three", "Four", "Five"}));
  ASSERT_EQ(persons.size(), 5u);
  EXPECT_EQ(persons[3].phones, (std::vector<std::string>{"555 333 4444"}));
}

TEST(VCardText, NothingToReadGivesNoPersons) {
  for (const char* text : {"", "garbage\n:::\n", "END:VCARD\r\n", "BEGIN:VCARD\r\nFN:x\r\n"}) {
    EXPECT_TRUE(readVCardText(text).empty()) << text;
  }
}

TEST(VCardFolder, ReadsVcfFilesInNameOrderAndFirstClaimerWins) {
  TempDir dir;
  auto card = [](const char* name, const char* tel) {
    return std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + name + "\r\nTEL:" + tel +
           "\r\nEND:VCARD\r\n";
  };
  writeFile(dir.path() / "b.vcf", card("From b", "555 123 4567") + card("Also b", "555 000 0002"));
  writeFile(dir.path() / "B.vcf", card("From B", "+1 555 123 4567"));
  writeFile(dir.path() / "c.VCF", card("From c", "555 000 0003"));
  writeFile(dir.path() / "a.txt", card("Not a card file", "555 000 0004"));
  writeFile(dir.path() / "d.vcf.bak", card("Not a card file either", "555 000 0005"));
  writeFile(dir.path() / "e.vcf",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL:555 000 0006\r\nEND:VCARD\r\n");
  fs::create_directory(dir.path() / "f.vcf");
  writeFile(dir.path() / "f.vcf" / "inner.vcf", card("Nested folder", "555 000 0007"));

  auto persons = readVCardFolder(dir.path());
  EXPECT_EQ(namesOf(persons),
            (std::vector<std::string>{"From B", "From b", "Also b", "From c", ""}));

  auto names = loadContactNames({dir.path(), false, 1s});
  struct Case {
    const char* handle;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"+15551234567", "From B"},  // B.vcf sorts before b.vcf
      {"5550000002", "Also b"},     {"5550000003", "From c"},     {"5550000004", std::nullopt},
      {"5550000005", std::nullopt}, {"5550000006", std::nullopt},  // a card without any name
      {"5550000007", std::nullopt},
  };
  for (const auto& c : cases) {
    const Person* found = names.lookup(c.handle);
    EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, c.name) << c.handle;
  }
}

TEST(VCardFolder, AMissingOrUnreadableFolderGivesNoPersons) {
  TempDir dir;
  EXPECT_TRUE(readVCardFolder(dir.path() / "absent").empty());
  writeFile(dir.path() / "file", "not a folder");
  EXPECT_TRUE(readVCardFolder(dir.path() / "file").empty());
  EXPECT_TRUE(loadContactNames({dir.path() / "absent", false, 1s}).empty());
}

// A private session bus for one test: dbus-daemon with the standard session
// configuration, so the Evolution services are known but (on this machine)
// not installed. Ended by its PID.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    address_ = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~PrivateSessionBus() {
    // The process-wide session connection would otherwise end the test
    // process when its bus goes away.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// Owns a bus name on its own connection and never answers a method call.
class SilentService {
 public:
  SilentService(const std::string& address, const char* name) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) {
      ADD_FAILURE() << "no connection to the private bus";
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    EXPECT_EQ(result, 1u) << "could not own " << name;
    filter_ = g_dbus_connection_add_filter(connection_, dropCalls, nullptr, nullptr);
  }

  ~SilentService() {
    if (!connection_) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

 private:
  static GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
};

std::string oneCard(const char* name, const char* tel) {
  return std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + name + "\r\nTEL:" + tel +
         "\r\nEND:VCARD\r\n";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(EvolutionBooks, AnAbsentServiceIsNotAnErrorAndIsNoticedWithoutWaiting) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  writeFile(dir.path() / "people.vcf", oneCard("Anna Berg", "555 123 4567"));

  // The limit is far beyond what noticing the absence takes, so a read that
  // only ended at the limit would fail the bound below.
  auto start = std::chrono::steady_clock::now();
  auto names = loadContactNames({dir.path(), true, 120s});
  EXPECT_LT(secondsSince(start), 60.0);
  ASSERT_NE(names.lookup("+15551234567"), nullptr);
  EXPECT_EQ(names.lookup("+15551234567")->name, "Anna Berg");
}

TEST(EvolutionBooks, AServiceThatNeverAnswersIsLeftAtTheTimeLimit) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  SilentService registry(bus.address(), "org.gnome.evolution.dataserver.Sources5");
  TempDir dir;
  writeFile(dir.path() / "people.vcf", oneCard("Anna Berg", "555 123 4567"));

  auto start = std::chrono::steady_clock::now();
  auto names = loadContactNames({dir.path(), true, 2s});
  double took = secondsSince(start);
  // It did wait for the service (so the service was really asked) and gave
  // up at the limit, well before the bus's own 25-second call timeout.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 20.0);
  ASSERT_NE(names.lookup("5551234567"), nullptr);
  EXPECT_EQ(names.lookup("5551234567")->name, "Anna Berg");
}

TEST(EvolutionBooks, NoSessionBusMeansNoBooks) {
  const char* savedAddress = getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* savedRuntime = getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> address, runtime;
  if (savedAddress) address = savedAddress;
  if (savedRuntime) runtime = savedRuntime;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");

  EXPECT_TRUE(readEvolutionBooks(120s).empty());
  TempDir dir;
  writeFile(dir.path() / "people.vcf", oneCard("Anna Berg", "555 123 4567"));
  EXPECT_NE(loadContactNames({dir.path(), true, 120s}).lookup("5551234567"), nullptr);

  if (address) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  if (runtime) setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
}

}  // namespace
}  // namespace quorvel::messages
