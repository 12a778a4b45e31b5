#include "db/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "obs/log.h"

namespace db {

const core::Error kErrNoRows = core::Error::Fixed("no rows in result set");
const core::Error& kErrCancelled = core::kErrStopped;
const core::Error kErrClosed = core::Error::Fixed("database is closed");

namespace {

// The five statements every new connection runs before it is used.
constexpr const char* kConnectionSetup[] = {
    "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000",
    "PRAGMA foreign_keys = ON",  "PRAGMA temp_store = MEMORY",
};

// How often (in virtual machine steps) a running statement looks at its stop signal.
constexpr int kProgressSteps = 1000;

// Copying the write-ahead log back into the database file needs two disk flushes. The
// writer does it while it has nothing else to do (Database::CheckpointIfLarge); a commit
// does it itself only once the log has grown this far, so a burst of writes is not
// held up by flushes.
constexpr int kCommitCheckpointPages = 10000;

// ---------------------------------------------------------------------------------------
// The file layer. SQLite reaches files and the time through a VFS; each Database
// registers its own thin one over the platform's default layer, for two reasons:
//
// Owner-only files. The database holds the agent token, a bearer secret, so the file is
// created with mode 0600 before SQLite first opens it. An existing file and its
// companions are narrowed to 0600 once the connection has read the file as a database
// (Connection::Open): a file Halcyra refuses is left exactly as it was. SQLite gives the
// -wal and -shm files it creates the mode of the database file. The layer sees the real
// file name after URI decoding.
//
// The current time. datetime('now') and its kin ask the VFS for the time, so the layer
// answers from the Database's clock: stored stamps and comparisons with 'now' follow the
// same timeline as the rest of the system, a manual or accelerated one included.

// SQLite's current time is a Julian day number; this is the Unix epoch's, in ms.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000;
constexpr double kMsPerDay = 86400000.0;

// Every instance gets a name of its own; names are never reused within the process.
std::atomic<uint64_t> next_layer_number{1};

void RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) == 0600) return;
  if (::chmod(path.c_str(), 0600) != 0) {
    obs::Default().Warn("db: cannot restrict database file to its owner",
                        {{"path", path}, {"error", std::string(std::strerror(errno))}});
  }
}

// Starts SQLite once for the process; its result code.
int InitializeSQLite() {
  static const int rc = sqlite3_initialize();
  return rc;
}

}  // namespace

// One registered instance of the layer, owned by one Database. SQLite keeps a pointer to
// it from registration until it is unregistered, and every connection opened through it
// uses it until that connection is closed. Used by the holder of the Database's
// connection slot (or by Close, once nobody holds it).
class FileLayer {
 public:
  explicit FileLayer(core::Clock& clock)
      : clock_(clock),
        name_(fmt::format("halcyra-owner-only-{}", next_layer_number.fetch_add(1))) {}
  ~FileLayer() { Unregister(); }
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;

  const char* Name() const { return name_.c_str(); }

  // Makes the layer known to SQLite by Name(); harmless when it already is.
  core::Result<void> Register() {
    if (registered_) return core::Ok();
    if (int rc = InitializeSQLite(); rc != SQLITE_OK) {
      return core::Fail(core::Errorf("register file layer: {}", sqlite3_errstr(rc)));
    }
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return core::Fail("register file layer: no default file layer");
    vfs_ = Forwarding(base);
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    base_ = base;
    if (int rc = sqlite3_vfs_register(&vfs_, 0); rc != SQLITE_OK) {
      return core::Fail(core::Errorf("register file layer: {}", sqlite3_errstr(rc)));
    }
    registered_ = true;
    return core::Ok();
  }

  // Forgets the layer. Only once no connection opened through it remains.
  void Unregister() {
    if (!registered_) return;
    sqlite3_vfs_unregister(&vfs_);
    registered_ = false;
  }

 private:
  static FileLayer* Self(sqlite3_vfs* p) { return static_cast<FileLayer*>(p->pAppData); }
  static sqlite3_vfs* Base(sqlite3_vfs* p) { return Self(p)->base_; }

  sqlite3_int64 JulianMs() const {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
    return static_cast<sqlite3_int64>(ms.count()) + kUnixEpochJulianMs;
  }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
      std::string path(name);
      if ((flags & SQLITE_OPEN_CREATE) != 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
    }
    return Base(vfs)->xOpen(Base(vfs), name, file, flags, out_flags);
  }

  // The base layer's table with opening and the time replaced; everything else is the
  // base layer's own, called with the base layer.
  static sqlite3_vfs Forwarding(sqlite3_vfs* base) {
    sqlite3_vfs v = *base;
    v.pNext = nullptr;
    v.xOpen = &FileLayer::Open;
    v.xDelete = [](sqlite3_vfs* p, const char* n, int sync) {
      return Base(p)->xDelete(Base(p), n, sync);
    };
    v.xAccess = [](sqlite3_vfs* p, const char* n, int f, int* out) {
      return Base(p)->xAccess(Base(p), n, f, out);
    };
    v.xFullPathname = [](sqlite3_vfs* p, const char* n, int len, char* out) {
      return Base(p)->xFullPathname(Base(p), n, len, out);
    };
    v.xDlOpen = [](sqlite3_vfs* p, const char* n) { return Base(p)->xDlOpen(Base(p), n); };
    v.xDlError = [](sqlite3_vfs* p, int len, char* out) { Base(p)->xDlError(Base(p), len, out); };
    v.xDlSym = [](sqlite3_vfs* p, void* h, const char* s) {
      return Base(p)->xDlSym(Base(p), h, s);
    };
    v.xDlClose = [](sqlite3_vfs* p, void* h) { Base(p)->xDlClose(Base(p), h); };
    v.xRandomness = [](sqlite3_vfs* p, int n, char* out) {
      return Base(p)->xRandomness(Base(p), n, out);
    };
    v.xSleep = [](sqlite3_vfs* p, int us) { return Base(p)->xSleep(Base(p), us); };
    v.xCurrentTime = [](sqlite3_vfs* p, double* out) {
      *out = static_cast<double>(Self(p)->JulianMs()) / kMsPerDay;
      return SQLITE_OK;
    };
    v.xGetLastError = [](sqlite3_vfs* p, int n, char* out) {
      return Base(p)->xGetLastError(Base(p), n, out);
    };
    if (base->iVersion >= 2) {
      v.xCurrentTimeInt64 = [](sqlite3_vfs* p, sqlite3_int64* out) {
        *out = Self(p)->JulianMs();
        return SQLITE_OK;
      };
    }
    if (base->iVersion >= 3) {
      v.xSetSystemCall = [](sqlite3_vfs* p, const char* n, sqlite3_syscall_ptr f) {
        return Base(p)->xSetSystemCall(Base(p), n, f);
      };
      v.xGetSystemCall = [](sqlite3_vfs* p, const char* n) {
        return Base(p)->xGetSystemCall(Base(p), n);
      };
      v.xNextSystemCall = [](sqlite3_vfs* p, const char* n) {
        return Base(p)->xNextSystemCall(Base(p), n);
      };
    }
    return v;
  }

  core::Clock& clock_;
  const std::string name_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  bool registered_ = false;
};

// ---------------------------------------------------------------------------------------
// Connection: the one SQLite connection and its kept statements. Used by one thread at
// a time (the holder of the Database's connection).

class Connection {
 public:
  ~Connection() { (void)Close(); }

  // Finalizes the kept statements and closes the connection. False when SQLite could
  // not close it at once (a statement it knows of is still open): the connection is
  // then closed once that statement is finalized, and goes on using its file layer.
  bool Close() {
    if (db_ == nullptr) return true;
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    kept_.clear();
    sqlite3* db = std::exchange(db_, nullptr);
    if (sqlite3_close(db) == SQLITE_OK) return true;
    sqlite3_close_v2(db);
    return false;
  }

  // Opens the file at `path` through the registered file layer named `layer`, reads it
  // as a database, narrows it to its owner and applies the connection settings. Nothing
  // is written to a file that does not read as a database. Errors name the path and
  // SQLite's cause, with the system's reason where there is one.
  static core::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        const char* layer) {
    sqlite3* handle = nullptr;
    std::string dsn = "file:" + path;
    int rc = sqlite3_open_v2(
        dsn.c_str(), &handle,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, layer);
    std::unique_ptr<Connection> conn(new Connection(handle));
    if (rc != SQLITE_OK) return core::Fail(OpenError(path, handle, rc));
    sqlite3_extended_result_codes(handle, 1);
    // SQLite reads the file only when a statement needs it; reading the schema is the
    // first read, and fails on a file that is not a database before anything changes it.
    rc = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return core::Fail(OpenError(path, handle, rc));
    // Only the main file's real name is narrowed; a URI naming an in-memory or temporary
    // database has no file.
    if (const char* file = sqlite3_db_filename(handle, "main"); file != nullptr && *file) {
      RestrictToOwner(file);
      RestrictToOwner(std::string(file) + "-wal");
      RestrictToOwner(std::string(file) + "-shm");
    }
    for (const char* pragma : kConnectionSetup) {
      char* msg = nullptr;
      rc = sqlite3_exec(handle, pragma, nullptr, nullptr, &msg);
      if (rc != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return core::Fail(core::Errorf("{}: {}", pragma, text));
      }
    }
    sqlite3_progress_handler(handle, kProgressSteps, &Connection::Progress, conn.get());
    sqlite3_wal_hook(handle, &Connection::WalHook, conn.get());
    return conn;
  }

  static core::Error OpenError(const std::string& path, sqlite3* handle, int rc) {
    std::string cause = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (int sys = handle ? sqlite3_system_errno(handle) : 0; sys != 0) {
      cause += fmt::format(" ({})", std::strerror(sys));
    }
    return core::Errorf("{}: {}", path, cause);
  }

  core::Result<int64_t> Run(const std::stop_token& stop, std::string_view sql,
                            std::span<const Arg> args, const RowVisitor* visit, int64_t max_rows,
                            bool keep) {
    if (stop.stop_requested()) return core::Fail(kErrCancelled);
    auto stmt = Statement(sql, keep);
    if (!stmt) return core::Fail(stmt.error());
    sqlite3_stmt* s = *stmt;
    // Resets (and, for one-off statements, finalizes) on every way out.
    struct Done {
      sqlite3_stmt* S;
      bool Keep;
      ~Done() {
        if (Keep) {
          sqlite3_reset(S);
          sqlite3_clear_bindings(S);
        } else {
          sqlite3_finalize(S);
        }
      }
    } done{s, keep};

    if (max_rows == 0) return int64_t{0};
    int want = sqlite3_bind_parameter_count(s);
    if (static_cast<size_t>(want) != args.size()) {
      return core::Fail(core::Errorf("expected {} arguments, got {}", want, args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (int rc = args[i].Bind(s, static_cast<int>(i) + 1); rc != SQLITE_OK) {
        return core::Fail(core::Errorf("bind argument {}: {}", i + 1, sqlite3_errstr(rc)));
      }
    }

    stop_ = &stop;
    struct Unset {
      const std::stop_token** P;
      ~Unset() { *P = nullptr; }
    } unset{&stop_};
    int64_t rows = 0;
    while (max_rows < 0 || rows < max_rows) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return core::Fail(StepError(rc, stop));
      if (visit != nullptr) {
        if (auto r = (*visit)(Row(s)); !r) return core::Fail(r.error());
      }
      ++rows;
    }
    return rows;
  }

  // Log frames not yet copied back, as of the last commit (0 when unknown).
  int WalPages() const { return wal_pages_; }

  // Copies the log back into the database file without waiting for anyone.
  core::Result<void> Checkpoint() {
    int log = 0, done = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    if (rc != SQLITE_OK) return core::Fail(core::Error(sqlite3_errmsg(db_)));
    if (done >= log) wal_pages_ = 0;
    return core::Ok();
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  core::Result<sqlite3_stmt*> Statement(std::string_view sql, bool keep) {
    if (keep) {
      if (auto it = kept_.find(std::string(sql)); it != kept_.end()) return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return core::Fail(core::Error(sqlite3_errmsg(db_)));
    if (stmt == nullptr) return core::Fail(core::Error("empty statement"));
    if (keep) kept_.emplace(std::string(sql), stmt);
    return stmt;
  }

  core::Error StepError(int rc, const std::stop_token& stop) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT && stop.stop_requested()) return kErrCancelled;
    return core::Error(sqlite3_errmsg(db_));
  }

  static int WalHook(void* self, sqlite3* db, const char* name, int pages) {
    auto* conn = static_cast<Connection*>(self);
    conn->wal_pages_ = pages;
    if (pages >= kCommitCheckpointPages) {
      int log = 0, done = 0;
      if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
              SQLITE_OK &&
          done >= log) {
        conn->wal_pages_ = 0;
      }
    }
    return SQLITE_OK;
  }

  static int Progress(void* self) {
    const std::stop_token* stop = static_cast<Connection*>(self)->stop_;
    return stop != nullptr && stop->stop_requested() ? 1 : 0;
  }

  sqlite3* db_;  // null once closed
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
  const std::stop_token* stop_ = nullptr;  // the running statement's signal
  int wal_pages_ = 0;
};

// ---------------------------------------------------------------------------------------

int Arg::Bind(sqlite3_stmt* stmt, int index) const {
  struct Binder {
    sqlite3_stmt* S;
    int I;
    int operator()(std::monostate) const { return sqlite3_bind_null(S, I); }
    int operator()(int64_t v) const { return sqlite3_bind_int64(S, I, v); }
    int operator()(double v) const { return sqlite3_bind_double(S, I, v); }
    int operator()(std::string_view v) const {
      return sqlite3_bind_text64(S, I, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(S, I, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
  };
  return std::visit(Binder{stmt, index}, v_);
}

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

core::Result<core::TimePoint> Row::Time(int col) const {
  auto t = OptTime(col);
  if (!t) return core::Fail(t.error());
  if (!*t) {
    return core::Fail(core::Errorf("column {} ({}) is NULL, not a point in time", col,
                                   sqlite3_column_name(stmt_, col)));
  }
  return **t;
}

core::Result<std::optional<core::TimePoint>> Row::OptTime(int col) const {
  if (IsNull(col)) return std::optional<core::TimePoint>();
  const char* name = sqlite3_column_name(stmt_, col);
  const char* decl = sqlite3_column_decltype(stmt_, col);
  std::string type = decl ? decl : "";
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type != "DATETIME" && type != "DATE" && type != "TIMESTAMP") {
    return core::Fail(
        core::Errorf("column {} ({}) of type {:?} does not hold points in time", col, name, type));
  }
  std::string text = Text(col);
  if (auto t = ParseStoredTime(text)) return std::optional<core::TimePoint>(*t);
  return core::Fail(core::Errorf("column {} ({}): {:?} is not a point in time", col, name, text));
}

// ---------------------------------------------------------------------------------------

core::Result<void> DBTX::QueryRow(std::stop_token stop, std::string_view sql,
                                  std::initializer_list<Arg> args, RowVisitor visit) {
  auto rows = Run(std::move(stop), sql, Span(args), &visit, 1, true);
  if (!rows) return core::Fail(rows.error());
  if (*rows == 0) return core::Fail(kErrNoRows);
  return core::Ok();
}

Database::Database(std::string path, core::Clock& clock)
    : path_(std::move(path)), layer_(std::make_unique<FileLayer>(clock)) {}

Database::~Database() { (void)Close(); }

core::Result<Connection*> Database::Acquire(std::stop_token stop) {
  Connection* conn = nullptr;
  FileLayer* layer = nullptr;
  {
    core::MutexLock lock(mu_);
    bool free = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !busy_ || closed_; });
    if (closed_) return core::Fail(kErrClosed);
    if (!free) return core::Fail(kErrCancelled);
    busy_ = true;
    conn = conn_.get();
    layer = layer_.get();
  }
  if (conn != nullptr) return conn;
  // First use: open the file while holding the connection slot, not the lock.
  auto opened = [&]() -> core::Result<std::unique_ptr<Connection>> {
    if (auto r = layer->Register(); !r) return core::Fail(r.error());
    return Connection::Open(path_, layer->Name());
  }();
  core::MutexLock lock(mu_);
  if (!opened) {
    busy_ = false;
    cv_.notify_all();
    return core::Fail(opened.error());
  }
  conn_ = std::move(*opened);
  return conn_.get();
}

void Database::Release() {
  core::MutexLock lock(mu_);
  busy_ = false;
  cv_.notify_all();
}

core::Result<int64_t> Database::Run(std::stop_token stop, std::string_view sql,
                                    std::span<const Arg> args, const RowVisitor* visit,
                                    int64_t max_rows, bool keep) {
  auto conn = Acquire(stop);
  if (!conn) return core::Fail(conn.error());
  auto result = (*conn)->Run(stop, sql, args, visit, max_rows, keep);
  Release();
  return result;
}

core::Result<std::unique_ptr<Tx>> Database::Begin(std::stop_token stop) {
  auto conn = Acquire(stop);
  if (!conn) return core::Fail(conn.error());
  std::unique_ptr<Tx> tx(new Tx(*this, *conn));
  if (auto r = (*conn)->Run(stop, "BEGIN", {}, nullptr, -1, true); !r) {
    tx->conn_ = nullptr;
    Release();
    return core::Fail(r.error());
  }
  return tx;
}

core::Result<void> Database::Close(std::stop_token stop) {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<FileLayer> layer;
  {
    core::MutexLock lock(mu_);
    bool free = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !busy_ || closed_; });
    if (closed_) return core::Ok();
    if (!free) return core::Fail(kErrCancelled);
    closed_ = true;
    conn = std::move(conn_);
    layer = std::move(layer_);
    cv_.notify_all();
  }
  // Nobody can reach the connection or the layer any more.
  if (conn == nullptr || conn->Close()) return core::Ok();  // `layer` unregisters
  // SQLite still holds the connection open, and with it a pointer to the layer: the
  // layer stays registered, and allocated, for the rest of the process.
  (void)layer.release();
  obs::Default().Warn("db: connection left open after close; its file layer is kept",
                      {{"path", path_}});
  return core::Ok();
}

core::Result<bool> Database::CheckpointIfLarge(std::stop_token stop, int min_pages) {
  auto conn = Acquire(stop);
  if (!conn) return core::Fail(conn.error());
  core::Result<bool> result = false;
  if ((*conn)->WalPages() >= min_pages) {
    auto r = (*conn)->Checkpoint();
    result = r ? core::Result<bool>(true) : core::Result<bool>(core::Fail(r.error()));
  }
  Release();
  return result;
}

Tx::~Tx() { (void)Rollback(); }

core::Result<int64_t> Tx::Run(std::stop_token stop, std::string_view sql, std::span<const Arg> args,
                              const RowVisitor* visit, int64_t max_rows, bool keep) {
  if (conn_ == nullptr) return core::Fail("transaction has already ended");
  return conn_->Run(stop, sql, args, visit, max_rows, keep);
}

core::Result<void> Tx::Commit() {
  if (conn_ == nullptr) return core::Fail("transaction has already ended");
  auto r = conn_->Run({}, "COMMIT", {}, nullptr, -1, true);
  if (!r) {
    (void)conn_->Run({}, "ROLLBACK", {}, nullptr, -1, true);
    End();
    return core::Fail(r.error());
  }
  End();
  return core::Ok();
}

core::Result<void> Tx::Rollback() {
  if (conn_ == nullptr) return core::Ok();
  auto r = conn_->Run({}, "ROLLBACK", {}, nullptr, -1, true);
  End();
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

void Tx::End() {
  conn_ = nullptr;
  db_.Release();
}

core::Result<std::unique_ptr<Database>> OpenDB(const std::string& path, core::Clock& clock) {
  if (int rc = InitializeSQLite(); rc != SQLITE_OK) {
    return core::Fail(core::Errorf("open db: start SQLite: {}", sqlite3_errstr(rc)));
  }
  auto db = std::make_unique<Database>(path, clock);
  // The connection opens now, so a path that cannot be used fails here, under its name.
  if (auto opened = db->Exec(std::stop_token{}, "SELECT 1"); !opened) {
    return core::Fail(core::Wrap(opened.error(), "open db"));
  }
  return db;
}

}  // namespace db
