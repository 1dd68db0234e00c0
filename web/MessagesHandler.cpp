/*
 * Answers the page's "imessage" requests from the Messages database and the address book. The call
 * operator parses the JSON into a MessagesRequest on the calling thread, run does the reading on a
 * background thread and returns a MessagesOutcome with a value or an error, and the completion
 * passes that to the Reply. openSettings is the exception: it is handled and resolved at once.
 * Exceptions from reading end inside run, so the page gets one of a few fixed error texts and not
 * the details.
 */
#include "web/MessagesHandler.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "core/Background.h"
#include "core/DefaultApp.h"
#include "core/Log.h"
#include "messages/ContactNames.h"
#include "messages/ImportRecords.h"
#include "messages/MessagesReader.h"
#include "messages/MessagesReaderError.h"

namespace quorvel::web {
namespace {

using messages::MessagesReaderError;

// Null means that message is not an object or lacks the key. A key holding JSON null still gives a
// pointer, so callers check the type too. The pointer is into message and lives no longer than it.
const core::Json* field(const core::Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto found = message.find(key);
  return found == message.end() ? nullptr : &*found;
}

// A value of another type counts as absent; the number 5 is not turned into "5".
std::optional<std::string> stringField(const core::Json& message, const char* key) {
  const core::Json* value = field(message, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The records' JSON text parsed back: the tree the page gets holds exactly
// what the encoder wrote, invalid UTF-8 already repaired, so nothing on the
// main thread can fail to serialise it.
core::Json replyValue(const core::Json& encoded) {
  return core::Json::parse(messages::jsonText(encoded));
}

// Creates the folder (and missing parents) owner-only; an existing folder
// keeps its mode.
void ensurePrivateFolder(const std::string& folder) {
  std::error_code ignored;
  // With an error_code the check doesn't throw; a failed check counts as "not a folder" and mkdir
  // gets its try.
  if (std::filesystem::is_directory(folder, ignored)) return;
  const std::filesystem::path path(folder);
  // Parents come first, since mkdir creates one level. For /a/b/c with only /a present, the order
  // is /a/b, then /a/b/c. The root is its own parent, and the comparison ends the recursion there.
  if (path.has_parent_path() && path.parent_path() != path)
    ensurePrivateFolder(path.parent_path().string());
  // EEXIST is no failure: the folder may have appeared since the check.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    core::logShell(core::LogLevel::warning, "imessage", "can't create the Messages folder");
}

}  // namespace

std::int64_t messagesLimit(const core::Json& message) {
  const core::Json* value = field(message, "limit");
  if (value == nullptr || !value->is_number()) return kDefaultMessagesLimit;
  // Tested before the signed case because is_number_integer is also true for unsigned values. Read
  // as signed, 2^64 - 1 would turn into -1 and be clamped to 1; here it gives the largest limit.
  if (value->is_number_unsigned())
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(
        value->get<std::uint64_t>(), 1, static_cast<std::uint64_t>(kLargestMessagesLimit)));
  if (value->is_number_integer())
    return std::clamp<std::int64_t>(value->get<std::int64_t>(), 1, kLargestMessagesLimit);
  const double number = value->get<double>();
  // A fraction such as 2.5 gives the default, whereas whole numbers out of range, such as 0 or -5,
  // move to the nearest bound.
  if (!std::isfinite(number) || std::floor(number) != number) return kDefaultMessagesLimit;
  // Clamped while still a double, because casting something like 1e300 to an integer is undefined.
  return static_cast<std::int64_t>(std::clamp(number, 1.0, double(kLargestMessagesLimit)));
}

// Lenient by design of its checks: a field with a wrong type or an unusable value is left at its
// default and the request goes on. Whether a needed field is there is checked in run.
MessagesRequest MessagesRequest::from(const core::Json& message) {
  MessagesRequest request;
  request.action = stringField(message, "action");
  request.chat = stringField(message, "chat");
  if (const core::Json* since = field(message, "since"); since && since->is_number()) {
    const double value = since->get<double>();
    if (std::isfinite(value)) request.since = value;
  }
  request.limit = messagesLimit(message);
  request.message = stringField(message, "message");
  request.attachment = stringField(message, "attachment");
  if (const core::Json* index = field(message, "index"); index && index->is_number()) {
    const double value = index->get<double>();
    // Whole doubles such as 2.0 are accepted. The upper bound keeps the cast in range.
    if (std::isfinite(value) && std::floor(value) == value && value >= 0 && value < 1e6)
      request.index = static_cast<std::int64_t>(value);
  }
  if (const core::Json* size = field(message, "size"); size && size->is_number()) {
    const double value = size->get<double>();
    // A size below 1 is ignored, a large one is lowered to the maximum before the cast to int, and
    // a fraction is cut off.
    if (std::isfinite(value) && value >= 1)
      request.size = static_cast<int>(std::min(value, double(messages::kLargestAttachmentPicture)));
  }
  if (const core::Json* guids = field(message, "guids"); guids && guids->is_array()) {
    for (const auto& guid : *guids) {
      // The cap counts the strings taken, so entries of other types don't use it up. Further guids
      // are dropped without an error.
      if (request.guids.size() >= messages::kLargestReceiptRequest) break;
      if (guid.is_string()) request.guids.push_back(guid.get<std::string>());
    }
  }
  return request;
}

MessagesHandler::MessagesHandler() = default;

MessagesHandler::MessagesHandler(Options options) : options_(std::move(options)) {}

std::string MessagesHandler::databasePath() const {
  return options_.databasePath.empty() ? messages::defaultDatabasePath() : options_.databasePath;
}

messages::AddressBookSources MessagesHandler::contactSources() const {
  return options_.contacts ? *options_.contacts : messages::defaultAddressBookSources();
}

// Runs on a background thread, and each action opens its own reader, so calls share no connection.
// An unknown or missing action ends as an error like any other.
MessagesOutcome MessagesHandler::run(const MessagesRequest& request) const {
  MessagesOutcome outcome;
  try {
    const std::string action = request.action.value_or("");
    if (action == "access") {
      try {
        // Opening the database is the test itself. Lack of access is a normal answer here,
        // "denied"; other errors are rethrown to the outer catch.
        messages::MessagesReader reader(databasePath());
        outcome.value = "granted";
      } catch (const MessagesReaderError& error) {
        if (error.kind() != MessagesReaderError::Kind::noAccess) throw;
        outcome.value = "denied";
      }
    } else if (action == "chats") {
      // Once the database has opened (so access is granted), the address
      // book loads while the list is read; neither waits on the other.
      messages::MessagesReader reader(databasePath());
      // The sources are copied into the task on this thread, so it doesn't touch the handler. If
      // readChats throws, the future's destructor still waits for the task, and the error goes out
      // after that.
      auto names = std::async(std::launch::async, [sources = contactSources()] {
        return messages::loadContactNames(sources);
      });
      std::vector<messages::ImportChat> chats = reader.readChats(200);
      const messages::ContactNames contacts = names.get();
      if (!contacts.empty())
        for (auto& chat : chats) chat = contacts.applyNames(std::move(chat));
      outcome.value = replyValue(messages::toJson(chats));
    } else if (action == "chat") {
      if (!request.chat) throw MessagesReaderError::unreadable("No conversation");
      // The lambda's scope destroys the reader before the address book is loaded.
      std::optional<messages::ImportChat> chat = [&] {
        messages::MessagesReader reader(databasePath());
        return reader.readChat(*request.chat);
      }();
      if (!chat) {
        // An unknown conversation is a success with JSON null, not an error.
        outcome.value = nullptr;
      } else {
        const messages::ContactNames contacts = messages::loadContactNames(contactSources());
        if (!contacts.empty()) chat = contacts.applyNames(std::move(*chat));
        outcome.value = replyValue(messages::toJson(*chat));
      }
    } else if (action == "messages") {
      if (!request.chat) throw MessagesReaderError::unreadable("No conversation");
      messages::MessagesPage page = [&] {
        messages::MessagesReader reader(databasePath());
        return reader.readMessages(*request.chat, request.since, request.limit);
      }();
      outcome.value = replyValue(messages::toJson(page));
    } else if (action == "attachment") {
      if (!request.message && !request.attachment) throw MessagesReaderError::unreadable("No message");
      messages::MessagesReader reader(databasePath());
      // When both ids are given, message wins. index picks among that message's attachments and
      // plays no part in the lookup by guid.
      outcome.value = replyValue(messages::toJson(
          request.message ? reader.attachmentPicture(*request.message, request.index, request.size)
                          : reader.attachmentPictureByGuid(*request.attachment, request.size)));
    } else if (action == "receipts") {
      messages::MessagesReader reader(databasePath());
      outcome.value = replyValue(messages::toJson(reader.readReceipts(request.guids)));
    } else {
      throw MessagesReaderError::unreadable(kUnknownMessage);
    }
  } catch (const MessagesReaderError& error) {
    // Clears a value set before the throw, so an outcome never carries both.
    outcome.value.reset();
    outcome.error =
        error.kind() == MessagesReaderError::Kind::noAccess ? kNoAccess : kMessagesUnreadable;
  } catch (...) {
    outcome.value.reset();
    outcome.error = kMessagesUnreadable;
  }
  return outcome;
}

void MessagesHandler::openSettings() const {
  // Opens the folder that holds the database, not the file. It is created first if missing, so
  // that there is something to show.
  const std::string folder = std::filesystem::path(databasePath()).parent_path().string();
  ensurePrivateFolder(folder);
  g_autofree gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // The conversion fails for a path that isn't absolute, and then nothing is opened.
  if (uri == nullptr) return;
  const std::string text(uri);
  if (options_.openUri)
    options_.openUri(text);
  else
    core::openInDefaultApp(text);
}

void MessagesHandler::operator()(const core::Json& message, core::Reply reply,
                                 BridgeContext&) const {
  MessagesRequest request = MessagesRequest::from(message);
  if (request.action == "openSettings") {
    try {
      openSettings();
    } catch (...) {
      // Whether the folder opened is not the page's concern.
    }
    reply.resolve();
    return;
  }
  // The Reply is move-only and std::function wants copies: share it between
  // the worker and the closure it posts; only the main thread answers it.
  auto pending = std::make_shared<core::Reply>(std::move(reply));
  try {
    // The job takes copies of the handler and the request, so it doesn't depend on this object
    // living until it runs.
    core::runInBackground([self = *this, request = std::move(request)] { return self.run(request); },
                          [pending](MessagesOutcome outcome) {
                            // The error is looked at first. The last branch covers an outcome with
                            // neither part, so that the page still gets an answer.
                            if (outcome.error)
                              pending->reject(std::move(*outcome.error));
                            else if (outcome.value)
                              pending->resolve(std::move(*outcome.value));
                            else
                              pending->reject(kMessagesUnreadable);
                          });
  } catch (const std::system_error&) {
    // Reached when the background work can't be started. The closure got a copy of pending, so the
    // Reply is still here to be rejected.
    pending->reject(kMessagesUnreadable);
  }
}

void registerMessagesHandler(Dispatcher& dispatcher) {
  // Default options, so this handler reads the default database and address books.
  dispatcher.registerHandler("imessage", MessagesHandler());
}

}  // namespace quorvel::web
