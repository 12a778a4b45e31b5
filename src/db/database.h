// The database handle: one SQLite file holding everything Halcyra keeps between runs,
// reached through a pool of exactly one connection. Every statement, from any thread,
// waits until that connection is free; a transaction keeps it until it ends. Prepared
// statements are kept on the connection and reused.
//
// Database and DBTX calls are safe from any thread. A Tx belongs to the thread that
// began it; while it lives, other statements on the Database wait for it.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/function_ref.h"
#include "core/mutex.h"
#include "core/stop.h"
#include "core/thread_annotations.h"

struct sqlite3_stmt;

namespace db {

// A one-row query that matched nothing. Callers test for it with core::Is.
extern const core::Error kErrNoRows;
// The caller's stop signal fired before the statement could finish: the system's
// common stop error, core::kErrStopped.
extern const core::Error& kErrCancelled;
// The handle was closed.
extern const core::Error kErrClosed;

// Points in time the system binds are written in UTC in the long form
// "2025-01-31 09:05:00.25 +0000 UTC": the fraction has up to nine digits, trailing
// zeros (and a bare point) dropped. Stored times are compared as text, with each other
// and with SQLite's datetime('now'), which is why the zone is always UTC. 'now' is the
// Database's clock (see OpenDB), so bound times taken from that same clock and the
// times SQLite stamps lie on one timeline.
std::string FormatStoredTime(core::TimePoint t);

// Reads a stored time: the long form first (anything from " m=" on is ignored), then,
// after dropping one trailing "Z", date and time with an offset ("±hh:mm"), without an
// offset (UTC), date with hours and minutes, and the date alone; a space or "T" may
// separate date and time. Nothing when the text is none of these.
std::optional<core::TimePoint> ParseStoredTime(std::string_view text);

// One statement parameter: NULL, an integer, a real, text, or a point in time (bound as
// its long-form text). Text given as a view or an lvalue string is not copied: an Arg
// must not outlive the call it is passed to.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  template <std::integral T>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(const char* s) : v_(std::string_view(s)) {}
  Arg(std::string_view s) : v_(s) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  Arg(std::string&& s) : v_(std::move(s)) {}
  Arg(core::TimePoint t) : v_(FormatStoredTime(t)) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(nullptr) {
    if (v) *this = Arg(*v);
  }

  // Binds to parameter `index` (1-based); returns the SQLite result code.
  int Bind(sqlite3_stmt* stmt, int index) const;

 private:
  std::variant<std::monostate, int64_t, double, std::string_view, std::string> v_;
};

// The current row of a running query; valid only inside the visitor it is given to.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool IsNull(int col) const;
  int64_t Int(int col) const;  // NULL reads as 0
  double Real(int col) const;  // NULL reads as 0
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  // A point in time from a column declared DATETIME, DATE or TIMESTAMP. Fails for
  // NULL, for other columns, and for text that is no known time form.
  core::Result<core::TimePoint> Time(int col) const;
  // As Time, with NULL read as an absent value.
  core::Result<std::optional<core::TimePoint>> OptTime(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowVisitor = core::FunctionRef<core::Result<void>(const Row&)>;

// Anything that runs statements: the Database itself or a transaction. Every call takes
// a stop signal; a statement that is running when it fires is interrupted and the call
// returns kErrCancelled.
class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs a statement; any rows it returns are skipped.
  core::Result<void> Exec(std::stop_token stop, std::string_view sql,
                          std::initializer_list<Arg> args = {}) {
    return Run(std::move(stop), sql, Span(args), nullptr, -1, true).map([](int64_t) {});
  }
  // Calls `visit` for every row; the first error it returns ends the query.
  core::Result<void> Query(std::stop_token stop, std::string_view sql,
                           std::initializer_list<Arg> args, RowVisitor visit) {
    return Run(std::move(stop), sql, Span(args), &visit, -1, true).map([](int64_t) {});
  }
  // Calls `visit` for the first row only; kErrNoRows when there is none.
  core::Result<void> QueryRow(std::stop_token stop, std::string_view sql,
                              std::initializer_list<Arg> args, RowVisitor visit);
  // Compiles a statement and keeps it for later calls with the same text.
  core::Result<void> Prepare(std::stop_token stop, std::string_view sql) {
    return Run(std::move(stop), sql, {}, nullptr, 0, true).map([](int64_t) {});
  }
  // Runs a statement without keeping its compiled form (schema changes, one-off work).
  core::Result<void> ExecOnce(std::stop_token stop, std::string_view sql) {
    return Run(std::move(stop), sql, {}, nullptr, -1, false).map([](int64_t) {});
  }

  // The general form: binds `args`, steps through at most `max_rows` rows (all when
  // negative; 0 only compiles), visiting each when `visit` is set, and returns the
  // number of rows seen. `keep` keeps the compiled statement for reuse.
  virtual core::Result<int64_t> Run(std::stop_token stop, std::string_view sql,
                                    std::span<const Arg> args, const RowVisitor* visit,
                                    int64_t max_rows, bool keep) = 0;

 protected:
  static std::span<const Arg> Span(std::initializer_list<Arg> args) {
    return {args.begin(), args.size()};
  }
};

class Connection;
class FileLayer;
class Tx;

class Database final : public DBTX {
 public:
  // Prepares the handle for the file at `path` (an SQLite URI path: "file:" is put in
  // front), whose SQL reads the current time from `clock`; the clock must outlive the
  // handle. Nothing is opened yet; see OpenDB.
  Database(std::string path, core::Clock& clock);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Path() const { return path_; }

  core::Result<int64_t> Run(std::stop_token stop, std::string_view sql, std::span<const Arg> args,
                            const RowVisitor* visit, int64_t max_rows, bool keep) override
      EXCLUDES(mu_);

  // Begins a transaction, waiting for the connection. The transaction holds the
  // connection until it is committed, rolled back or destroyed (which rolls back).
  core::Result<std::unique_ptr<Tx>> Begin(std::stop_token stop) EXCLUDES(mu_);

  // Copies the write-ahead log back into the database file when it holds at least
  // `min_pages` pages; true when it did. The write queue calls this when it is idle.
  core::Result<bool> CheckpointIfLarge(std::stop_token stop, int min_pages) EXCLUDES(mu_);

  // Waits for the connection to be free, then closes it. Later calls fail with
  // kErrClosed. Closing twice is harmless. With a stop signal, the wait ends with
  // kErrCancelled (the handle stays open) when the signal fires first.
  core::Result<void> Close() EXCLUDES(mu_) { return Close(std::stop_token()); }
  core::Result<void> Close(std::stop_token stop) EXCLUDES(mu_);

 private:
  friend class Tx;

  // Takes the connection, opening it on first use; kErrCancelled when `stop` fires
  // while waiting, the open error when the file cannot be opened or set up.
  core::Result<Connection*> Acquire(std::stop_token stop) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

  // Constant after construction.
  const std::string path_;

  // State below is protected by mu_. The connection and the file layer themselves are
  // used without the lock by whoever holds the connection (busy_ set). Close takes both
  // out; the layer goes after the connection, which SQLite opened through it.
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<FileLayer> layer_ GUARDED_BY(mu_);
  std::unique_ptr<Connection> conn_ GUARDED_BY(mu_);
};

// A transaction on the single connection. Belongs to one thread.
class Tx final : public DBTX {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  core::Result<int64_t> Run(std::stop_token stop, std::string_view sql, std::span<const Arg> args,
                            const RowVisitor* visit, int64_t max_rows, bool keep) override;

  // Commits; on failure the transaction is rolled back. Either way it has ended and the
  // connection is free again.
  core::Result<void> Commit();
  core::Result<void> Rollback();

 private:
  friend class Database;
  Tx(Database& db, Connection* conn) : db_(db), conn_(conn) {}
  void End();

  Database& db_;
  Connection* conn_;  // null once ended
};

// Prepares the database handle for `path`, with the connection settings every new
// connection gets (write-ahead log, NORMAL sync, 5 s busy wait, foreign keys, memory
// temp store). The file is opened at once, or created readable and writable by its
// owner only; an existing file (and its -wal and -shm companions) is narrowed to
// owner-only once it has read as a database, since it holds the agent token. A file
// that cannot be opened or is not a database is refused unchanged, its mode included.
//
// SQLite's current time on this handle is `clock`'s: datetime('now') in a statement,
// and every column default built on it, reads clock.Now() (to the millisecond), so a
// manual or accelerated clock moves the database's 'now' with the rest of the system.
// The SQL texts need not change. The clock must outlive the handle.
//
// Errors read "open db: <path>: <cause>".
core::Result<std::unique_ptr<Database>> OpenDB(const std::string& path, core::Clock& clock);

}  // namespace db
