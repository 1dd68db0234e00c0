// The Evolution Data Server side of address-book loading, against real
// services on a private session bus. Its own executable: the service client
// library leaks a little on every registry it creates, and matching that
// leak needs full stack unwinding, which the other tests need not pay for.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libebook/libebook.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "messages/AddressBook.h"
#include "tests/messages/ContactsTestSupport.h"

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// Inside libedataserver, on its own thread: part of the D-Bus object manager
// of each registry client stays behind.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:e_dbus_object_manager_client_new_for_bus_sync\n";
}

namespace quorvel::messages {
namespace {

using namespace quorvel::messages::contactstest;
using Person = ContactNames::Person;
using namespace std::chrono_literals;

// A private session bus for one test: dbus-daemon with the standard session
// configuration, so the Evolution services can be activated on it. With a
// home, the daemon and the services it starts use that home and in-memory
// settings. Everything it started is ended by PID.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(std::optional<fs::path> home = std::nullopt) {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    gchar** envp = g_get_environ();
    if (home) {
      envp = g_environ_setenv(envp, "HOME", home->c_str(), TRUE);
      envp = g_environ_setenv(envp, "XDG_CONFIG_HOME", (*home / ".config").c_str(), TRUE);
      envp = g_environ_setenv(envp, "XDG_DATA_HOME", (*home / ".local/share").c_str(), TRUE);
      envp = g_environ_setenv(envp, "XDG_CACHE_HOME", (*home / ".cache").c_str(), TRUE);
      envp = g_environ_setenv(envp, "GSETTINGS_BACKEND", "memory", TRUE);
    }
    gint out = -1;
    GError* error = nullptr;
    bool spawned =
        g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), envp,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                 nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error);
    g_strfreev(envp);
    if (!spawned) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    // Services the daemon starts inherit this pipe as their output; it stays
    // open while they run.
    output_ = out;
    address_ = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~PrivateSessionBus() {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      endServices(bus);
      // The process-wide session connection would otherwise end the test
      // process when its bus goes away.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
    if (output_ >= 0) close(output_);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  const std::string& address() const { return address_; }

  // Whether a well-known name starting with `prefix` is on the bus.
  static bool hasNameStartingWith(GDBusConnection* bus, const char* prefix) {
    for (const auto& name : wellKnownNames(bus)) {
      if (g_str_has_prefix(name.c_str(), prefix)) return true;
    }
    return false;
  }

 private:
  static GVariant* busCall(GDBusConnection* bus, const char* method, GVariant* args,
                           const char* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }

  static std::vector<std::string> wellKnownNames(GDBusConnection* bus) {
    std::vector<std::string> names;
    GVariant* reply = busCall(bus, "ListNames", nullptr, "(as)");
    if (!reply) return names;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':' && std::string_view(name) != "org.freedesktop.DBus") names.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return names;
  }

  // Services the daemon activated are its children, not ours: find them by
  // the names they own and end them by PID before the daemon goes.
  static void endServices(GDBusConnection* bus) {
    std::vector<guint32> pids;
    for (const auto& name : wellKnownNames(bus)) {
      GVariant* reply =
          busCall(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
      if (!reply) continue;
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      if (pid > 0 && pid != static_cast<guint32>(getpid()) &&
          std::find(pids.begin(), pids.end(), pid) == pids.end()) {
        pids.push_back(pid);
      }
    }
    for (guint32 pid : pids) kill(static_cast<pid_t>(pid), SIGTERM);
    for (guint32 pid : pids) {
      auto proc = fs::path("/proc") / std::to_string(pid);
      for (int i = 0; i < 600 && fs::exists(proc); ++i) g_usleep(50000);
    }
  }

  GPid pid_ = 0;
  int output_ = -1;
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

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(EvolutionBooks, AnAbsentServiceIsNotAnErrorAndIsNoticedWithoutWaiting) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  writeFile(dir / "people.vcf", oneCard("Anna Berg", "555 123 4567"));

  // The limit is far beyond what noticing the absence takes, so a read that
  // only ended at the limit would fail the bound below.
  auto start = std::chrono::steady_clock::now();
  auto names = loadContactNames({dir.path(), true, 120s});
  EXPECT_LT(secondsSince(start), 60.0);
  ASSERT_NE(names.lookup("+15551234567"), nullptr);
  EXPECT_EQ(names.lookup("+15551234567")->name, "Anna Berg");

  // Reading contacts did not start the service as a side effect.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(PrivateSessionBus::hasNameStartingWith(session, "org.gnome.evolution.dataserver."));
  g_object_unref(session);
}

// Adds a card to the service's built-in personal book.
void addToPersonalBook(ESourceRegistry* registry, const std::string& card) {
  ESource* book = e_source_registry_ref_builtin_address_book(registry);
  ASSERT_NE(book, nullptr);
  GError* error = nullptr;
  EClient* client = e_book_client_connect_sync(book, static_cast<guint32>(-1), nullptr, &error);
  g_object_unref(book);
  ASSERT_NE(client, nullptr) << error->message;
  EContact* contact = e_contact_new_from_vcard(card.c_str());
  bool added = e_book_client_add_contact_sync(E_BOOK_CLIENT(client), contact,
                                              E_BOOK_OPERATION_FLAG_NONE, nullptr, nullptr, &error);
  g_object_unref(contact);
  g_object_unref(client);
  ASSERT_TRUE(added) << error->message;
}

TEST(EvolutionBooks, ContactsOfARunningServiceComeAfterTheVCardFiles) {
  TempDir home;
  PrivateSessionBus bus(home.path());
  ASSERT_FALSE(bus.address().empty());
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);  // starts the service
  ASSERT_NE(registry, nullptr) << error->message;
  addToPersonalBook(registry,
                    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Online;Eve;;;\r\nFN:Eve Online\r\n"
                    "NICKNAME:Evie\r\nTEL:+1 555 777 8888\r\nEMAIL:Eve@Example.com\r\n"
                    "END:VCARD\r\n");
  addToPersonalBook(registry, oneCard("Shadow Copy", "+1 (555) 123-4567"));
  g_object_unref(registry);

  TempDir dir;
  writeFile(dir / "people.vcf", oneCard("Anna Berg", "555 123 4567"));

  auto books = readEvolutionBooks(120s);
  std::sort(books.begin(), books.end(),
            [](const Person& a, const Person& b) { return a.name < b.name; });
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0], (Person{"Eve Online", "Evie", {"+1 555 777 8888"}, {"Eve@Example.com"}}));
  EXPECT_EQ(books[1], (Person{"Shadow Copy", "Shadow Copy", {"+1 (555) 123-4567"}, {}}));

  auto names = loadContactNames({dir.path(), true, 120s});
  struct Case {
    const char* handle;
    const char* name;
  };
  const Case cases[] = {
      {"+15557778888", "Eve Online"},
      {"eve@example.com", "Eve Online"},
      {"+15551234567", "Anna Berg"},  // the file's card claimed the number first
  };
  for (const auto& c : cases) {
    const Person* found = names.lookup(c.handle);
    ASSERT_NE(found, nullptr) << c.handle;
    EXPECT_EQ(found->name, c.name) << c.handle;
  }
}

TEST(EvolutionBooks, AServiceThatNeverAnswersIsLeftAtTheTimeLimit) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  SilentService registry(bus.address(), "org.gnome.evolution.dataserver.Sources5");
  TempDir dir;
  writeFile(dir / "people.vcf", oneCard("Anna Berg", "555 123 4567"));

  auto start = std::chrono::steady_clock::now();
  auto names = loadContactNames({dir.path(), true, 2s});
  double took = secondsSince(start);
  // It did wait for the service (so the service was really asked) and gave
  // up at the limit, well before the bus's own 25-second call timeout.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 20.0);
  ASSERT_NE(names.lookup("5551234567"), nullptr);
  EXPECT_EQ(names.lookup("5551234567")->name, "Anna Berg");

  // While that read is still blocked, the next one skips the service at once
  // rather than waiting out its own (here much longer) limit.
  start = std::chrono::steady_clock::now();
  auto again = loadContactNames({dir.path(), true, 60s});
  EXPECT_LT(secondsSince(start), 10.0);
  EXPECT_NE(again.lookup("5551234567"), nullptr);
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
  writeFile(dir / "people.vcf", oneCard("Anna Berg", "555 123 4567"));
  EXPECT_NE(loadContactNames({dir.path(), true, 120s}).lookup("5551234567"), nullptr);

  if (address) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  if (runtime) setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
}
}  // namespace
}  // namespace quorvel::messages
