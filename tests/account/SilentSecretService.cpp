// Owns the Secret Service's bus name and never answers a call: a keyring that
// hangs (a prompt nobody sees, a wedged daemon). Writes "ready" to descriptor
// 3 once the name is owned.
#include <gio/gio.h>
#include <unistd.h>

namespace {

GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;  // swallowed: no reply is ever sent
  }
  return message;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
  g_dbus_connection_add_filter(bus, dropCalls, nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        if (::write(3, "ready\n", 6) < 0) _exit(1);
      },
      [](GDBusConnection*, const gchar*, gpointer) { _exit(1); }, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
