/*
 * Records the development backend's traffic in a SQLite database and reads it back. Store::Open
 * opens or creates the file, switches it to WAL journaling and either creates the four tables or
 * checks that the reports table exists. Each Record method takes the store's mutex and inserts one
 * row; RecordReport writes a report and its optional sample inside one transaction. DumpJSON reads
 * every table back under one read transaction into an ordered JSON object and derives a verdicts
 * list from answered discovery reports; FormatDump renders that object as indented text. The
 * single connection is opened without SQLite's own mutex, so mutex_ serialises all use of db_.
 */
#include "tools/devbackend/store.h"

#include <sqlite3.h>

#include <sstream>

#include "tools/devbackend/util.h"

namespace devbackend {

namespace {

using ojson = nlohmann::ordered_json;

// Every table uses CREATE TABLE IF NOT EXISTS, so running it on an existing database keeps its
// rows. samples.report_seq links each sample to its report row. form_keys and keys hold JSON
// arrays. report_data_json holds report_data re-dumped compactly, and stays NULL when it does not
// parse. requests.access_token_ok may be NULL because some routes do not check the token.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  method TEXT NOT NULL,
  route TEXT NOT NULL,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  status INTEGER NOT NULL,
  access_token_ok INTEGER
);
CREATE TABLE IF NOT EXISTS reports (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  route TEXT NOT NULL,
  encoding TEXT NOT NULL,
  form_keys TEXT NOT NULL,
  report_type TEXT,
  report_data TEXT,
  user_token TEXT,
  version TEXT,
  mid TEXT,
  format TEXT,
  access_token_ok INTEGER NOT NULL,
  report_data_json TEXT,
  status INTEGER NOT NULL,
  error_code INTEGER NOT NULL,
  answer_status INTEGER,
  action TEXT,
  qzid TEXT,
  sample_id TEXT
);
CREATE TABLE IF NOT EXISTS samples (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  report_seq INTEGER NOT NULL REFERENCES reports(seq),
  time TEXT NOT NULL,
  file_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  content_md5 TEXT,
  data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS session_queries (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  token TEXT NOT NULL,
  query TEXT NOT NULL,
  keys TEXT NOT NULL,
  fields TEXT,
  access_token_ok INTEGER NOT NULL,
  status INTEGER NOT NULL,
  scan_state TEXT
);
)sql";

// Appends SQLite's latest error text for db to a caller label, giving a message such as "database:
// <sqlite message>".
std::string dbError(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

// One prepared statement; binds by position starting at 1.
class statement {
 public:
  // When prepare fails, stmt_ stays null and ok() turns false. Callers test ok() before binding or
  // stepping; sqlite3_finalize on a null pointer is a harmless no-op.
  statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes. Arguments are often temporaries, such as the
  // keysText result, that die before step() runs.
  statement& text(std::string_view value) {
    sqlite3_bind_text(stmt_, next_++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  statement& text(const std::string& value) { return text(std::string_view(value)); }
  // A nullopt binds NULL but still advances the position, so the values bound after it keep their
  // placeholders.
  statement& text(const std::optional<std::string>& value) {
    if (value) return text(std::string_view(*value));
    sqlite3_bind_null(stmt_, next_++);
    return *this;
  }
  statement& integer(int64_t value) {
    sqlite3_bind_int64(stmt_, next_++, value);
    return *this;
  }
  statement& integer(const std::optional<int64_t>& value) {
    if (value) return integer(*value);
    sqlite3_bind_null(stmt_, next_++);
    return *this;
  }
  // SQLITE_STATIC lets SQLite read the bytes in place without copying. The caller's buffer must
  // therefore stay alive until step() has run.
  statement& blob(std::string_view value) {
    sqlite3_bind_blob64(stmt_, next_++, value.data(), value.size(), SQLITE_STATIC);
    return *this;
  }
  // SQLITE_DONE for a write, SQLITE_ROW while rows come.
  int step() { return sqlite3_step(stmt_); }

  // The NULL check comes first, so a NULL column maps to nullopt rather than an empty string. The
  // length comes from column_bytes, so embedded zero bytes are kept.
  std::optional<std::string> columnText(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const unsigned char* value = sqlite3_column_text(stmt_, i);
    return std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  std::optional<int64_t> columnInt(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  // The next placeholder to bind. Each bind call advances it, so the calls must follow the order
  // of the ? marks in the SQL.
  int next_ = 1;
};

// These helpers map a NULL column to JSON null. flagOrNull turns a stored 0 or 1 into false or
// true.
ojson textOrNull(const std::optional<std::string>& value) { return value ? ojson(*value) : ojson(nullptr); }
ojson intOrNull(const std::optional<int64_t>& value) { return value ? ojson(*value) : ojson(nullptr); }
ojson flagOrNull(const std::optional<int64_t>& value) { return value ? ojson(*value != 0) : ojson(nullptr); }

// Parses without exceptions and returns null for absent or invalid JSON, never a discarded value.
ojson parseOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  ojson value = ojson::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? ojson(nullptr) : value;
}

// Writes the keys as a compact JSON array, for example {"a","b"} becomes ["a","b"]. The replace
// handler substitutes invalid UTF-8 instead of throwing.
std::string keysText(const std::vector<std::string>& keys) {
  return ojson(keys).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // Without create, a missing file fails to open. NOMUTEX leaves all locking to mutex_.
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A null handle here means SQLite could not allocate one. sqlite3_close accepts null, so the
    // close call is correct in both cases.
    std::string message = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return base::Fail(message);
  }
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to 5000 ms for locks held by other connections to the same file before reporting the
  // database as busy.
  sqlite3_busy_timeout(db, 5000);
  {
    // No other task has the store yet; the lock is what exec asks for.
    base::MutexLock lock(store->mutex_);
    // WAL lets readers of the file see committed rows while a write is in progress.
    // synchronous=NORMAL syncs less often than the default mode.
    if (auto ok = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !ok) {
      return std::unexpected(ok.error());
    }
    if (create) {
      if (auto ok = store->exec(kSchema); !ok) return std::unexpected(ok.error());
    } else {
      // Only preparing this statement matters. The prepare fails when there is no reports table
      // with a seq column, and LIMIT 0 means it reads nothing.
      statement probe(db, "SELECT seq FROM reports LIMIT 0");
      if (!probe.ok()) return base::Fail(path + " is not a development backend database");
    }
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Runs one or more SQL statements, separated by semicolons. The error text prefers SQLite's own
// message and falls back to the connection's latest error. The message is freed before the text is
// returned.
base::Status Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return base::Fail("database: " + text);
  }
  return {};
}

// Takes the time at insert. A nullopt accessTokenOK is stored as NULL, for routes that do not
// check the token.
base::Status Store::RecordRequest(const RequestRecord& record) {
  base::MutexLock lock(mutex_);
  statement insert(db_,
                   "INSERT INTO requests (time, method, route, name, query, status, access_token_ok) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return base::Fail(dbError(db_, "database"));
  insert.text(NowISO8601()).text(record.method).text(record.route).text(record.name).text(record.maskedQuery);
  insert.integer(record.status);
  insert.integer(record.accessTokenOK ? std::optional<int64_t>(*record.accessTokenOK ? 1 : 0) : std::nullopt);
  if (insert.step() != SQLITE_DONE) return base::Fail(dbError(db_, "database"));
  return {};
}

// Parsing and hashing run before the lock is taken, which keeps the locked stretch short. dataJSON
// stays nullopt when there is no data or it is not JSON. contentMD5 is bound as NULL when
// GunzipMd5Hex yields none.
base::Result<int64_t> Store::RecordReport(const ReportRecord& record, const std::optional<SampleRecord>& sample) {
  std::optional<std::string> dataJSON;
  if (record.reportData) {
    ojson data = ojson::parse(*record.reportData, nullptr, /*allow_exceptions=*/false);
    if (!data.is_discarded()) dataJSON = data.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  std::string time = NowISO8601();
  std::optional<std::string> md5, contentMD5;
  if (sample) {
    md5 = Md5Hex(sample->bytes);
    contentMD5 = GunzipMd5Hex(sample->bytes);
  }

  base::MutexLock lock(mutex_);
  // BEGIN IMMEDIATE takes the write lock at once. The report row and its sample row then commit
  // together, or the rollback below removes both.
  if (auto ok = exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  // Every failure after BEGIN goes through this lambda, so no transaction is left open on the
  // shared connection.
  auto rollback = [&](std::string message) -> base::Result<int64_t> {
    mutex_.AssertHeld();  // called only in this function's locked stretch
    exec("ROLLBACK");
    return base::Fail(std::move(message));
  };
  statement insert(db_,
                   "INSERT INTO reports (time, route, encoding, form_keys, report_type, report_data, user_token, "
                   "version, mid, format, access_token_ok, report_data_json, status, error_code, answer_status, "
                   "action, qzid, sample_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return rollback(dbError(db_, "database"));
  insert.text(time).text(record.route).text(record.encoding).text(keysText(record.formKeys));
  insert.text(record.reportType).text(record.reportData).text(record.userToken).text(record.version);
  insert.text(record.mid).text(record.format).integer(record.accessTokenOK ? 1 : 0).text(dataJSON);
  insert.integer(record.status).integer(record.errorCode);
  // The answer columns are either all set or all NULL. DumpJSON tests the action column to tell
  // whether an answer exists. qzid is stored as its decimal text.
  if (record.answer) {
    insert.integer(record.answer->status ? 1 : 0).text(std::string_view(record.answer->action));
    insert.text(std::to_string(record.answer->qzid)).text(std::string_view(record.answer->sampleID));
  } else {
    insert.integer(std::nullopt).text(std::nullopt).text(std::nullopt).text(std::nullopt);
  }
  if (insert.step() != SQLITE_DONE) return rollback(dbError(db_, "database"));
  // This is the new report's seq. It is still the latest rowid because mutex_ keeps other inserts
  // on this connection out. It is returned to the caller and tied to the sample through
  // report_seq.
  int64_t seq = sqlite3_last_insert_rowid(db_);
  if (sample) {
    statement add(db_,
                  "INSERT INTO samples (report_seq, time, file_name, content_type, size, md5, content_md5, data) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!add.ok()) return rollback(dbError(db_, "database"));
    add.integer(seq).text(time).text(sample->fileName).text(sample->contentType);
    add.integer(static_cast<int64_t>(sample->bytes.size())).text(md5).text(contentMD5).blob(sample->bytes);
    if (add.step() != SQLITE_DONE) return rollback(dbError(db_, "database"));
  }
  // If COMMIT fails, the transaction is rolled back and the commit error is returned.
  if (auto ok = exec("COMMIT"); !ok) return rollback(ok.error().message());
  return seq;
}

base::Status Store::RecordSessionQuery(const SessionQueryRecord& record) {
  base::MutexLock lock(mutex_);
  statement insert(db_,
                   "INSERT INTO session_queries (time, token, query, keys, fields, access_token_ok, status, "
                   "scan_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return base::Fail(dbError(db_, "database"));
  insert.text(NowISO8601()).text(record.token).text(record.maskedQuery).text(keysText(record.keys));
  insert.text(record.fields).integer(record.accessTokenOK ? 1 : 0).integer(record.status).text(record.scanState);
  if (insert.step() != SQLITE_DONE) return base::Fail(dbError(db_, "database"));
  return {};
}

// A deferred BEGIN makes the four SELECTs read one consistent snapshot, even while another
// connection writes to the file.
base::Result<nlohmann::ordered_json> Store::DumpJSON() {
  base::MutexLock lock(mutex_);
  if (auto ok = exec("BEGIN"); !ok) return std::unexpected(ok.error());
  auto failed = [&]() -> base::Result<nlohmann::ordered_json> {
    mutex_.AssertHeld();  // called only in this function's locked stretch
    std::string message = dbError(db_, "database");
    exec("ROLLBACK");
    return base::Fail(message);
  };
  ojson dump = ojson::object();

  ojson requests = ojson::array();
  {
    statement q(db_, "SELECT seq, time, method, route, name, query, status, access_token_ok FROM requests ORDER BY seq");
    if (!q.ok()) return failed();
    while (q.step() == SQLITE_ROW) {
      // The columns dereferenced directly are NOT NULL in the schema. Only access_token_ok may be
      // NULL here.
      requests.push_back({{"seq", *q.columnInt(0)}, {"time", *q.columnText(1)}, {"method", *q.columnText(2)},
                          {"route", *q.columnText(3)}, {"name", *q.columnText(4)}, {"query", *q.columnText(5)},
                          {"status", *q.columnInt(6)}, {"access_token_ok", flagOrNull(q.columnInt(7))}});
    }
  }

  ojson reports = ojson::array();
  ojson verdicts = ojson::array();
  {
    // LEFT JOIN keeps reports that have no sample; for those, s.seq is NULL and sample_seq becomes
    // null. RecordReport adds at most one sample per report, so each report gives one row.
    statement q(db_,
                "SELECT r.seq, r.time, r.route, r.encoding, r.form_keys, r.report_type, r.report_data, r.user_token, "
                "r.version, r.mid, r.format, r.access_token_ok, r.report_data_json, r.status, r.error_code, "
                "r.answer_status, r.action, r.qzid, r.sample_id, s.seq FROM reports r "
                "LEFT JOIN samples s ON s.report_seq = r.seq ORDER BY r.seq");
    if (!q.ok()) return failed();
    while (q.step() == SQLITE_ROW) {
      ojson data = parseOrNull(q.columnText(12));
      ojson answer = nullptr;
      // The action column doubles as the flag that an answer was stored, since RecordReport writes
      // all answer columns together.
      if (q.columnText(16)) {
        answer = {{"status", *q.columnInt(15) != 0}, {"action", *q.columnText(16)}, {"qzid", *q.columnText(17)},
                  {"sample_id", *q.columnText(18)}};
      }
      ojson report = {{"seq", *q.columnInt(0)},
                      {"time", *q.columnText(1)},
                      {"route", *q.columnText(2)},
                      {"encoding", *q.columnText(3)},
                      {"form_keys", parseOrNull(q.columnText(4))},
                      {"report_type", textOrNull(q.columnText(5))},
                      {"report_data", textOrNull(q.columnText(6))},
                      {"user_token", textOrNull(q.columnText(7))},
                      {"version", textOrNull(q.columnText(8))},
                      {"mid", textOrNull(q.columnText(9))},
                      {"format", textOrNull(q.columnText(10))},
                      {"access_token_ok", *q.columnInt(11) != 0},
                      {"data", data},
                      {"status", *q.columnInt(13)},
                      {"error_code", *q.columnInt(14)},
                      {"answer", answer},
                      {"sample_seq", intOrNull(q.columnInt(19))}};
      // A verdict entry is made only for answered SCANNER_DATA reports whose data has EventType
      // DISCOVERED. A NULL report_type compares unequal here. When Hashes is missing, the empty
      // object makes md5 and sha256 null. report["seq"] is read before report is moved below.
      if (!answer.is_null() && q.columnText(5) == "SCANNER_DATA" && MemberText(data, "EventType") == "DISCOVERED") {
        ojson hashes = FindMember(data, "Hashes") ? *FindMember(data, "Hashes") : ojson::object();
        verdicts.push_back({{"report_seq", report["seq"]},
                            {"file_name", textOrNull(MemberText(data, "FileName"))},
                            {"md5", textOrNull(MemberText(hashes, "MD5"))},
                            {"sha256", textOrNull(MemberText(hashes, "SHA256"))},
                            {"status", answer["status"]},
                            {"action", answer["action"]},
                            {"qzid", answer["qzid"]},
                            {"sample_id", answer["sample_id"]}});
      }
      reports.push_back(std::move(report));
    }
  }

  ojson samples = ojson::array();
  {
    statement q(db_,
                "SELECT seq, report_seq, time, file_name, content_type, size, md5, content_md5 FROM samples "
                "ORDER BY seq");
    if (!q.ok()) return failed();
    while (q.step() == SQLITE_ROW) {
      samples.push_back({{"seq", *q.columnInt(0)}, {"report_seq", *q.columnInt(1)}, {"time", *q.columnText(2)},
                         {"file_name", *q.columnText(3)}, {"content_type", *q.columnText(4)},
                         {"size", *q.columnInt(5)}, {"md5", *q.columnText(6)},
                         {"content_md5", textOrNull(q.columnText(7))}});
    }
  }

  ojson sessions = ojson::array();
  {
    statement q(db_,
                "SELECT seq, time, token, query, keys, fields, access_token_ok, status, scan_state FROM "
                "session_queries ORDER BY seq");
    if (!q.ok()) return failed();
    while (q.step() == SQLITE_ROW) {
      sessions.push_back({{"seq", *q.columnInt(0)}, {"time", *q.columnText(1)}, {"token", *q.columnText(2)},
                          {"query", *q.columnText(3)}, {"keys", parseOrNull(q.columnText(4))},
                          {"fields", textOrNull(q.columnText(5))}, {"access_token_ok", *q.columnInt(6) != 0},
                          {"status", *q.columnInt(7)}, {"scan_state", textOrNull(q.columnText(8))}});
    }
  }
  // Ends the read transaction that the snapshot was taken under.
  exec("COMMIT");

  dump["requests"] = std::move(requests);
  dump["reports"] = std::move(reports);
  dump["verdicts"] = std::move(verdicts);
  dump["samples"] = std::move(samples);
  dump["session_queries"] = std::move(sessions);
  return dump;
}

// Expects the object shape that DumpJSON builds. show prints strings without quotes and every
// other value as compact JSON, so a null prints as null and true prints as true.
std::string FormatDump(const nlohmann::ordered_json& dump) {
  auto show = [](const ojson& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  };
  std::ostringstream out;
  out << "requests (" << dump["requests"].size() << "):\n";
  for (const ojson& r : dump["requests"]) {
    out << "  #" << r["seq"] << " " << show(r["time"]) << " " << show(r["method"]) << " " << show(r["route"]);
    // An empty name or query is left out of the line.
    if (!r["name"].get<std::string>().empty()) out << " " << show(r["name"]);
    if (!r["query"].get<std::string>().empty()) out << " ?" << show(r["query"]);
    out << " -> " << r["status"];
    // Nothing is printed when the token was not checked (null) or when it matched. Only false adds
    // the note.
    if (!r["access_token_ok"].is_null()) out << (r["access_token_ok"].get<bool>() ? "" : " (bad access_token)");
    out << "\n";
  }
  out << "reports (" << dump["reports"].size() << "):\n";
  for (const ojson& r : dump["reports"]) {
    out << "  #" << r["seq"] << " " << show(r["time"]) << " " << show(r["report_type"]) << " (" << show(r["encoding"])
        << ") user_token=" << show(r["user_token"]) << " version=" << show(r["version"]) << " mid=" << show(r["mid"])
        << " format=" << show(r["format"]) << " access_token_ok=" << show(r["access_token_ok"]) << "\n";
    out << "      keys: " << show(r["form_keys"]) << "\n";
    // Pretty-prints data with 2-space indentation. Every line after the first gets eight extra
    // spaces, so the nested lines stay inside the report's block.
    if (!r["data"].is_null()) {
      std::string pretty = r["data"].dump(2, ' ', false, ojson::error_handler_t::replace);
      std::string indented;
      for (char c : pretty) {
        indented += c;
        if (c == '\n') indented += "        ";
      }
      out << "      data: " << indented << "\n";
    } else {
      // Reached when report_data was absent or not valid JSON; show prints null for the absent
      // case.
      out << "      report_data (not JSON): " << show(r["report_data"]) << "\n";
    }
    out << "      answered: status " << r["status"] << ", error_code " << r["error_code"];
    if (!r["answer"].is_null()) {
      out << ", action " << show(r["answer"]["action"]) << ", qzid " << show(r["answer"]["qzid"]) << ", status "
          << show(r["answer"]["status"]);
      // sample_id is printed only when it is non-empty.
      if (!r["answer"]["sample_id"].get<std::string>().empty()) out << ", sample_id " << show(r["answer"]["sample_id"]);
    }
    out << "\n";
  }
  out << "verdicts (" << dump["verdicts"].size() << "):\n";
  for (const ojson& v : dump["verdicts"]) {
    out << "  report #" << v["report_seq"] << " " << show(v["file_name"]) << " md5 " << show(v["md5"]) << " -> "
        << show(v["action"]) << " qzid " << show(v["qzid"]) << "\n";
  }
  out << "samples (" << dump["samples"].size() << "):\n";
  for (const ojson& s : dump["samples"]) {
    out << "  #" << s["seq"] << " report #" << s["report_seq"] << " " << show(s["file_name"]) << " " << s["size"]
        << " bytes md5 " << show(s["md5"]) << " content md5 " << show(s["content_md5"]) << "\n";
  }
  out << "session queries (" << dump["session_queries"].size() << "):\n";
  for (const ojson& q : dump["session_queries"]) {
    out << "  #" << q["seq"] << " " << show(q["time"]) << " token=" << show(q["token"]) << " ?" << show(q["query"])
        << " -> " << q["status"];
    if (!q["scan_state"].is_null()) out << " scan_state " << show(q["scan_state"]);
    // access_token_ok is NOT NULL in session_queries, so get<bool> always has a value to read.
    if (!q["access_token_ok"].get<bool>()) out << " (bad access_token)";
    out << "\n";
  }
  return out.str();
}

}  // namespace devbackend
