// MessagesHandler: the "imessage" bridge actions.
//
// The page asks through quorvelNative.imessage for access, the chat list, one
// chat, pages of messages, an attachment's picture and delivery receipts; "openSettings" shows the person the folder where
// the copy of a Mac's Messages folder belongs.
//
// Guarantees:
// - One answer per message, on the main thread. The handler never throws to
//   the dispatcher.
// - Every action but "openSettings" runs on a worker thread of its own, with
//   its inputs copied; the main thread only reads the fields and later
//   answers, so a large page never stalls the window.
// - Each request opens the database afresh (a permission granted in the
//   meantime counts) and reads the address book afresh, and only after the
//   chats were read: a database failure never costs an address-book read.
// - The page sees two error texts only: "noAccess" when the database is
//   refused or missing (for "access" that is the value "denied"), and
//   "Messages couldn’t be read." for everything else; the reader's own texts
//   stay inside.
// - Reply values are the records' JSON text parsed back into a tree, so the
//   page gets plain objects and every string in them is valid UTF-8.
// - GTK-free: GLib/GIO only, so it runs in tests on a plain GLib main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Reply.h"
#include "messages/AddressBook.h"
#include "web/BridgeContext.h"
#include "web/Dispatcher.h"

namespace quorvel::web {

inline constexpr const char* kNoAccess = "noAccess";
inline constexpr const char* kMessagesUnreadable = "Messages couldn’t be read.";
inline constexpr std::int64_t kDefaultMessagesLimit = 200;
inline constexpr std::int64_t kLargestMessagesLimit = 2000;

// The fields of one "imessage" message, read with the defaults: a field of the
// wrong type counts as missing.
struct MessagesRequest {
  std::optional<std::string> action;
  std::optional<std::string> chat;
  std::optional<double> since;
  std::int64_t limit = kDefaultMessagesLimit;
  // "attachment": the message's guid, the attachment's position (0 when
  // missing or not a whole number of 0 or more) and the wanted size.
  std::optional<std::string> message;
  std::optional<std::string> attachment;  // or the attachment's own guid
  std::int64_t index = 0;
  int size = 2048;
  // "receipts": the guids asked about (strings only, the first 2000).
  std::vector<std::string> guids;

  static MessagesRequest from(const core::Json& message);
};

// `limit`: an integral number clamped to 1...2000; anything else is 200.
std::int64_t messagesLimit(const core::Json& message);

// What one request answers: a value, or an error text for the page.
struct MessagesOutcome {
  std::optional<core::Json> value;
  std::optional<std::string> error;
};

class MessagesHandler {
 public:
  struct Options {
    // The database; empty means messages::defaultDatabasePath() at each
    // request. "openSettings" opens the folder that holds it.
    std::string databasePath;
    // The address book; none means messages::defaultAddressBookSources() at
    // each request.
    std::optional<messages::AddressBookSources> contacts;
    // Opens a file:// URI in the desktop's default handler; none means
    // g_app_info_launch_default_for_uri_async. Its success is not checked.
    std::function<void(const std::string& uri)> openUri;
  };

  MessagesHandler();  // the application's defaults
  explicit MessagesHandler(Options options);

  // The dispatcher's entry point; main thread.
  void operator()(const core::Json& message, core::Reply reply, BridgeContext& context) const;

  // Runs one request to its outcome on the calling thread (the worker's body;
  // blocking). Never throws.
  MessagesOutcome run(const MessagesRequest& request) const;

  std::string databasePath() const;
  messages::AddressBookSources contactSources() const;

 private:
  void openSettings() const;

  Options options_;
};

// Registers a MessagesHandler with the application's defaults for "imessage".
void registerMessagesHandler(Dispatcher& dispatcher = Dispatcher::shared());

}  // namespace quorvel::web
