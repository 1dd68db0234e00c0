/*
 * Opens an SQLite file read-only and runs statements on it, handing each result row to a callback.
 * Database owns the connection, a Statement lives for one query, and a Row is a view of that
 * statement's current row, so it must not be kept after the callback returns. Failure codes from
 * open, prepare, bind and step go through classify and are thrown as MessagesReaderError. The path
 * functions work on text, apart from asking for the working directory and resolving links.
 */
#include "messages/Database.h"

#include <glib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "core/RandomBytes.h"
#include "messages/MessagesReaderError.h"

namespace quorvel::messages {

namespace {

// How long SQLite waits for another connection's lock. After that the step fails with SQLITE_BUSY,
// which classify turns into unreadable.
constexpr int busyTimeoutMilliseconds = 2000;

// SQLite's defaults, and no memory map in particular: when chat.db is
// replaced in place while a request reads it (cp over it, rsync --inplace),
// a read through the map past the new end of the file is SIGBUS, which kills
// the process instead of failing the one request.

// Codes 3 (SQLITE_PERM), 14 (SQLITE_CANTOPEN) and 23 (SQLITE_AUTH) are what a
// refused or missing file looks like; the rest is a damaged or foreign file.
MessagesReaderError classify(int code, sqlite3* db) {
  // The low byte is the primary code, so extended codes land in the same case: 526 & 0xff is 14,
  // SQLITE_CANTOPEN.
  switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return MessagesReaderError::noAccess();
    default:
      return MessagesReaderError::unreadable(db != nullptr ? sqlite3_errmsg(db)
                                                           : sqlite3_errstr(code));
  }
}

// Owns one prepared statement and finalizes it on every way out of the scope, including an
// exception thrown by a row callback.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    // The view need not end in a zero byte, but the length -1 makes SQLite read up to one, hence
    // the copy.
    const std::string text(sql);
    const int rc = sqlite3_prepare_v2(db, text.c_str(), -1, &statement_, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      throw classify(rc, db);
    }
    // Empty or comment-only SQL prepares without error but gives no statement.
    if (statement_ == nullptr) throw classify(SQLITE_MISUSE, db);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// Runs one statement of fixed text to its end, rows ignored.
void runToEnd(sqlite3* db, const std::string& sql) {
  Statement statement(db, sql);
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  if (step != SQLITE_DONE) throw classify(step, db);
}

}  // namespace

// NULL reads as 0 here, so callers for whom that differs must ask isNull first.
std::int64_t Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::string> Row::text(int column) const {
  // The text call comes before the byte count, because it may convert the value and the count must
  // be that of the converted text. SQLite's buffer lasts only until the next step, so the result
  // is a copy.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (bytes == nullptr) return std::nullopt;
  return validUTF8(
      std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))));
}

std::optional<std::string> Row::blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  // SQLite returns a null pointer for a zero-length blob too, so empty and NULL both come back as
  // nullopt.
  if (bytes == nullptr) return std::nullopt;
  const int size = sqlite3_column_bytes(statement_, column);
  if (size <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// Ask for the type before reading the value: after SQLite converts a column, its reported type is
// undefined.
bool Row::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

bool Row::isInteger(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

// Works on the text alone and follows no links: "/a/./b//../c" becomes "/a/c". A ".." at the root
// is dropped, and so is a trailing slash.
std::string standardizedPath(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    std::string cwd;
    if (char* here = getcwd(nullptr, 0)) {
      cwd = here;
      free(here);
    }
    absolute = cwd + "/" + absolute;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    std::string part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string resolvedPath(const std::string& path) {
  std::string standard = standardizedPath(path);
  // Walk back to the longest prefix that exists, resolve it, keep the rest.
  std::string head = standard;
  std::string tail;
  // Each round moves the last component of head to the front of tail. If "/link" points to "/data"
  // and "/link/new/x" does not exist, tail grows to "/new/x" and the result is "/data/new/x". Head
  // shrinks every time, so the loop ends at "/" at the latest.
  for (;;) {
    if (char* real = realpath(head.c_str(), nullptr)) {
      std::string out = real;
      free(real);
      if (!tail.empty()) out = (out == "/" ? "" : out) + tail;
      return standardizedPath(out);
    }
    if (head == "/" || head.empty()) return standard;
    const std::size_t slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string readOnlyURI(const std::string& path) {
  std::string uri = "file:";
  // Escaping keeps "?", "#" and "%" in a file name from being read as URI syntax: "/a b?.db"
  // becomes "file:/a%20b%3F.db?mode=ro". Slashes stay as separators.
  for (unsigned char c : standardizedPath(path)) {
    if (unreserved(c))
      uri += static_cast<char>(c);
    else
      uri += '%' + core::hexText(&c, 1, core::HexLetters::upper);
  }
  return uri + "?mode=ro";
}

std::string validUTF8(std::string_view text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
  // Invalid bytes are replaced by U+FFFD. GLib's buffer is freed on return, after its text has
  // been copied into the result.
  g_autofree gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return fixed;
}

Database Database::open(const std::string& path) {
  const std::string uri = readOnlyURI(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that must be closed. The error is built first, since
    // its message is read from that connection.
    MessagesReaderError error = db != nullptr ? classify(rc, db) : classify(rc, nullptr);
    if (db == nullptr && error.kind() == MessagesReaderError::Kind::unreadable)
      error = MessagesReaderError::unreadable("out of memory");
    sqlite3_close_v2(db);
    throw error;
  }
  if (db == nullptr) throw MessagesReaderError::unreadable("out of memory");
  // Ownership passes to database before the first read, so the connection is closed if that read
  // throws. The timeout is also set by then and covers that read.
  Database database(db);
  sqlite3_busy_timeout(db, busyTimeoutMilliseconds);

  // The open is lazy: a refused or foreign file shows only at the first read.
  runToEnd(db, "SELECT count(*) FROM sqlite_master");
  return database;
}

// The source is left with a null handle, which sqlite3_close_v2 ignores in its destructor.
Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(handle_); }

void Database::query(std::string_view sql, const std::vector<Value>& values,
                     const RowReader& reader) const {
  Statement statement(handle_, sql);
  sqlite3_stmt* stmt = statement.get();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers placeholders from 1. A surplus value fails with a range error, while a
    // placeholder without a value stays NULL.
    const int position = static_cast<int>(i + 1);
    int rc;
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      rc = sqlite3_bind_int64(stmt, position, *number);
    } else {
      rc = sqlite3_bind_text(stmt, position, std::get<std::string>(values[i]).c_str(), -1,
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw classify(rc, handle_);
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      // The reader may throw to stop early, as chatListRows does on a date that is no integer.
      reader(Row(stmt));
    } else if (rc == SQLITE_DONE) {
      return;
    } else {
      throw classify(rc, handle_);
    }
  }
}

std::set<std::string> Database::tableColumns(const std::string& table) const {
  std::set<std::string> columns;
  query("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& row) {
    if (auto name = row.text(0)) columns.insert(std::move(*name));
  });
  return columns;
}

}  // namespace quorvel::messages
