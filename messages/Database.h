// One read-only SQLite connection to a Messages database.
//
// Guarantees:
// - The file is opened through a "file:" URI with "?mode=ro" and the path
//   percent-encoded, so spaces, '?', '#' and '%' in a path still name that file,
//   and nothing is ever written to it.
// - Opening proves the file readable with a first read; a refusal at the open
//   or at that read is `noAccess` (SQLite codes 3, 14, 23), anything else
//   `unreadable` with SQLite's message.
// - Every statement is prepared from fixed text, every value is bound to a
//   placeholder, and the statement is finalized before a result or an error
//   leaves `query`. Nothing is cached between queries.
// - The connection is closed with sqlite3_close_v2 when the Database dies.
// - The connection keeps SQLite's default settings; the file is not mapped
//   into memory, so a file replaced in place under a reader fails a query
//   instead of raising SIGBUS.
// A Database belongs to one task at a time; it is movable, not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::messages {

// One result row while a query runs; valid only inside the row reader.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  // NULL reads as 0.
  std::int64_t integer(int column) const;
  // NULL is no value; ill-formed UTF-8 is replaced with U+FFFD.
  std::optional<std::string> text(int column) const;
  // NULL or a zero-length blob is no value.
  std::optional<std::string> blob(int column) const;
  bool isNull(int column) const;
  // The value is stored as an integer (not NULL, real, text or blob).
  bool isInteger(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class Database {
 public:
  // A value bound to one `?` placeholder.
  using Value = std::variant<std::int64_t, std::string>;
  using RowReader = std::function<void(const Row&)>;

  // Opens `path` read-only and proves it readable; throws MessagesReaderError.
  static Database open(const std::string& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs `sql` with `values` bound in order (first value to placeholder 1)
  // and calls `reader` once per row. An exception from `reader` finalizes the
  // statement and propagates; SQLite failures throw MessagesReaderError.
  void query(std::string_view sql, const std::vector<Value>& values, const RowReader& reader) const;

  // Column names of `table`; empty when the table does not exist.
  std::set<std::string> tableColumns(const std::string& table) const;

  sqlite3* handle() const noexcept { return handle_; }

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

// The URI that opens `path` read-only: "file:" + the absolute, standardised
// path percent-encoded + "?mode=ro". Relative paths are taken from the
// current directory.
std::string readOnlyURI(const std::string& path);

// `path` made absolute and standardised: "." and ".." segments and repeated
// slashes removed, symbolic links left alone.
std::string standardizedPath(const std::string& path);

// `path` standardised with symbolic links resolved. The part of the path that
// does not exist is kept as written after the resolved part that does.
std::string resolvedPath(const std::string& path);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text);

}  // namespace quorvel::messages
