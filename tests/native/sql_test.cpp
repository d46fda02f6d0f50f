// The SQL service over real SQLite files in a temporary directory.
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "shell/plugins/sql.h"
#include "tests/native/support/temp_tree.h"

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Response;
using shell::SqlPlugin;
using namespace std::string_literals;

namespace {

using TempDir = fern_test::TempTree;

using Method = void (SqlPlugin::*)(const json &, shell::Reply);

// The file's journal mode, read from outside the service (pages may not ask for it).
std::string journal_mode_of(const fs::path &file) {
  sqlite3 *raw = nullptr;
  std::string mode;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      mode = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(raw);
  return mode;
}

// Starts a command; the future settles when its reply arrives (from any thread).
std::future<Response> start(SqlPlugin &sql, Method method, json args) {
  auto promise = std::make_shared<std::promise<Response>>();
  auto future = promise->get_future();
  (sql.*method)(args, [promise](Response r) { promise->set_value(std::move(r)); });
  return future;
}

Response call(SqlPlugin &sql, Method method, json args) {
  auto f = start(sql, method, std::move(args));
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Response::fail("no reply in time");
  return f.get();
}

class Sql : public ::testing::Test {
protected:
  TempDir root;
  fs::path dir = root.path / "config" / "com.fernpath.app";  // missing until the first load
  fs::path exports = root.path / "it's data";
  SqlPlugin sql{dir.string(), [this](const std::string &p) { return p.starts_with(exports.string() + "/"); }};
  const std::string db = "sqlite:fern-path.db";

  Response load(const std::string &name) { return call(sql, &SqlPlugin::load, {{"db", name}}); }
  Response select(const std::string &q, json values = json::array()) {
    return call(sql, &SqlPlugin::select, {{"db", db}, {"query", q}, {"values", values}});
  }
  Response execute(const std::string &q, json values = json::array()) {
    return call(sql, &SqlPlugin::execute, {{"db", db}, {"query", q}, {"values", values}});
  }
  // The JSON a page would receive.
  static std::string text(const Response &r) {
    return r.kind == Response::Kind::error ? "error: " + r.error : r.value.dump();
  }
  void SetUp() override { ASSERT_EQ(text(load(db)), "\"sqlite:fern-path.db\""); }
};

TEST_F(Sql, LoadCreatesThePrivateDirectoryAndTheFileWithWalAndFullSync) {
  EXPECT_TRUE(fs::exists(dir / "fern-path.db"));
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The pages may not read these settings; the journal mode is the file's own.
  EXPECT_EQ(journal_mode_of(dir / "fern-path.db"), "wal");
}

TEST_F(Sql, SelectAnswersRowsInColumnOrderWithTheirTypes) {
  EXPECT_EQ(text(select("SELECT 1 AS one, NULL AS nil, 'x' AS letter, 2.5 AS half")),
            R"([{"one":1,"nil":null,"letter":"x","half":2.5}])");
  // A repeated name keeps its first place and takes the last value.
  EXPECT_EQ(text(select("SELECT 1 AS b, 2 AS a, 3 AS b")), R"([{"b":3,"a":2}])");
  EXPECT_EQ(text(select("SELECT x'00ff10' AS bytes, 'caf' || 'é' AS word")), R"([{"bytes":[0,255,16],"word":"café"}])");
  EXPECT_EQ(text(select("SELECT 1 WHERE 0")), "[]");
}

TEST_F(Sql, ExecuteAnswersRowsAffectedAndTheConnectionsLastInsertId) {
  EXPECT_EQ(text(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")), "[0,0]");
  EXPECT_EQ(text(execute("INSERT INTO t (name) VALUES (?)", {"a"})), "[1,1]");
  EXPECT_EQ(text(execute("INSERT INTO t (name) VALUES ('b'), ('c')")), "[2,3]");
  EXPECT_EQ(text(execute("UPDATE t SET name = name || name")), "[3,3]");
  EXPECT_EQ(text(execute("DELETE FROM t WHERE id = ?", {1})), "[1,3]");
  EXPECT_EQ(text(execute("UPDATE t SET name = 'z' WHERE id = 99")), "[0,3]");
  // A statement that changes nothing does not repeat the last statement's count.
  EXPECT_EQ(text(execute("CREATE INDEX t_name ON t (name)")), "[0,3]");
  EXPECT_EQ(text(select("SELECT id, name FROM t ORDER BY id")), R"([{"id":2,"name":"bb"},{"id":3,"name":"cc"}])");
}

TEST_F(Sql, ABusyConnectionSendsTheNextStatementToAnotherThatKnowsNoInsertId) {
  ASSERT_EQ(text(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")), "[0,0]");
  ASSERT_EQ(text(execute("INSERT INTO t (v) VALUES (1)")), "[1,1]");
  // Keep the first connection busy; what arrives meanwhile goes elsewhere.
  auto slow = start(sql, &SqlPlugin::select,
                    {{"db", db},
                     {"query", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000000) "
                               "SELECT count(*) AS c FROM n"},
                     {"values", json::array()}});
  auto id = start(sql, &SqlPlugin::select, {{"db", db}, {"query", "SELECT last_insert_rowid() AS id"}});
  auto update = start(sql, &SqlPlugin::execute, {{"db", db}, {"query", "UPDATE t SET v = 2"}});
  EXPECT_EQ(text(id.get()), R"([{"id":0}])");
  EXPECT_EQ(text(update.get()), "[1,0]");
  EXPECT_EQ(text(slow.get()), R"([{"c":3000000}])");
}

TEST_F(Sql, BindsNumbersAsDoublesAndOtherJsonAsItsText) {
  ASSERT_EQ(text(execute("CREATE TABLE b (t TEXT, i INTEGER, r REAL, x)")), "[0,0]");
  ASSERT_EQ(text(execute("INSERT INTO b VALUES (?, ?, ?, ?)", {5, 5, 5, 5})), "[1,1]");
  // Each value's JSON type is its storage class: text, integer, real.
  EXPECT_EQ(text(select("SELECT t, i, r, x FROM b")), R"([{"t":"5.0","i":5,"r":5.0,"x":5.0}])");
  EXPECT_EQ(text(select("SELECT count(*) AS n FROM b WHERE i = ?", {5})), R"([{"n":1}])");

  struct Case {
    json value;
    const char *stored;
  };
  const Case cases[] = {
      {nullptr, R"([{"v":null}])"},
      {"text", R"([{"v":"text"}])"},
      {2.5, R"([{"v":2.5}])"},
      {true, R"([{"v":"true"}])"},
      {false, R"([{"v":"false"}])"},
      {json::array({1, "a"}), R"([{"v":"[1,\"a\"]"}])"},
      {json{{"a", 1}}, R"([{"v":"{\"a\":1}"}])"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(text(select("SELECT ? AS v", {c.value})), c.stored) << c.value.dump();

  ASSERT_EQ(text(execute("CREATE TABLE many (n INTEGER)")), "[0,1]");
  ASSERT_EQ(text(execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40) "
                         "INSERT INTO many SELECT i FROM s")),
            "[40,40]");
  const Response page = select("SELECT n FROM many ORDER BY n LIMIT ? OFFSET ?", {30, 0});
  ASSERT_EQ(page.kind, Response::Kind::json) << page.error;
  EXPECT_EQ(page.value.size(), 30u);
  EXPECT_EQ(text(select("SELECT count(*) AS n FROM (SELECT n FROM many LIMIT ? OFFSET ?)", {30, 30})), R"([{"n":10}])");
}

TEST_F(Sql, FailuresAnswerSqlitesCodeAndMessageAndChangeNothing) {
  ASSERT_EQ(text(execute("CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)")), "[0,0]");
  ASSERT_EQ(text(execute("INSERT INTO u (name) VALUES ('a')")), "[1,1]");
  struct Case {
    const char *query;
    json values;
    const char *error;
  };
  const Case cases[] = {
      {"SELEC 1", json::array(), R"(error: error returned from database: (code: 1) near "SELEC": syntax error)"},
      {"SELECT * FROM missing", json::array(), "error: error returned from database: (code: 1) no such table: missing"},
      {"INSERT INTO u (name) VALUES (?)", {nullptr},
       "error: error returned from database: (code: 1299) NOT NULL constraint failed: u.name"},
      {"INSERT INTO u (name) VALUES (?)", {"a"},
       "error: error returned from database: (code: 2067) UNIQUE constraint failed: u.name"},
      {"INSERT INTO u (name) VALUES (?)", {"b", "c"}, "error: error returned from database: (code: 25) column index out of range"},
      {"INSERT INTO u (name) VALUES ('x'), (NULL)", json::array(),
       "error: error returned from database: (code: 1299) NOT NULL constraint failed: u.name"},
      {"ATTACH ? AS other", {"/tmp/elsewhere.db"}, "error: error returned from database: (code: 23) not authorized"},
      {"INSERT INTO u (name) VALUES ('y'); DELETE FROM u", json::array(),
       "error: the query holds more than one statement; send one per call"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(execute(c.query, c.values)), c.error) << c.query;
  EXPECT_EQ(text(select("SELECT name FROM u")), R"([{"name":"a"}])");

  EXPECT_EQ(text(call(sql, &SqlPlugin::select, {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}})),
            "error: database sqlite:other.db not loaded");
  EXPECT_EQ(text(call(sql, &SqlPlugin::close, {{"db", "sqlite:other.db"}})), "error: database sqlite:other.db not loaded");
}

TEST_F(Sql, StatementsCannotReachNativePointersOrRewriteTheSchema) {
  ASSERT_EQ(text(execute("CREATE TABLE t (v)")), "[0,0]");
  const std::string denied_function =
      "error: error returned from database: (code: 1) not authorized to use function: fts3_tokenizer";
  struct Case {
    const char *query;
    std::string answer;
  };
  const Case cases[] = {
      // One argument answers a tokenizer's address; two register one at any address.
      {"SELECT fts3_tokenizer('simple') AS p", denied_function},
      {"SELECT fts3_tokenizer('evil', x'4141414141414141')", denied_function},
      {"CREATE VIRTUAL TABLE f USING fts3(tokenize=evil)",
       "error: error returned from database: (code: 1) unknown tokenizer: evil"},
      {"PRAGMA trusted_schema = 1",
       "error: error returned from database: (code: 23) PRAGMA trusted_schema with an argument is not open to the "
       "app's pages"},
      {"PRAGMA writable_schema = 1",
       "error: error returned from database: (code: 23) PRAGMA writable_schema with an argument is not open to the "
       "app's pages"},
      {"UPDATE sqlite_master SET sql = 'CREATE TABLE t (v, w)' WHERE name = 't'",
       "error: error returned from database: (code: 1) table sqlite_master may not be modified"},
      {"SELECT load_extension('/nonexistent/x.so')",
       "error: error returned from database: (code: 1) not authorized to use function: load_extension"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(select(c.query)), c.answer) << c.query;
  // The connection is as good as before.
  EXPECT_EQ(text(execute("INSERT INTO t VALUES (1)")), "[1,1]");
  EXPECT_EQ(text(select("SELECT sql FROM sqlite_master WHERE name = 't'")), R"x([{"sql":"CREATE TABLE t (v)"}])x");
}

TEST_F(Sql, TextTravelsByteForByteAndQueryTextMayNotHoldANul) {
  ASSERT_EQ(text(execute("CREATE TABLE t (v TEXT)")), "[0,0]");
  const std::string with_nul = "a\0b\0"s;
  ASSERT_EQ(text(execute("INSERT INTO t VALUES (?)", {with_nul})), "[1,1]");
  const Response back = select("SELECT v, length(CAST(v AS BLOB)) AS n FROM t");
  ASSERT_EQ(back.kind, Response::Kind::json) << back.error;
  EXPECT_EQ(back.value[0]["v"].get<std::string>(), with_nul);
  EXPECT_EQ(back.value[0]["n"], 4);

  // SQLite would end the text at the NUL and run only the SELECT.
  EXPECT_EQ(text(select("SELECT 8 AS x\0; DELETE FROM t"s)),
            "error: the query holds a NUL character; SQL text cannot contain one");
  EXPECT_EQ(text(execute("DELETE FROM t\0"s)),
            "error: the query holds a NUL character; SQL text cannot contain one");
  EXPECT_EQ(text(select("SELECT count(*) AS n FROM t")), R"([{"n":1}])");
}

TEST_F(Sql, LoadTakesOnlyAPlainFileName) {
  for (const char *bad : {"fern-path.db", "sqlite:", "sqlite:.", "sqlite:..", "sqlite:../escape.db",
                          "sqlite:/tmp/abs.db", "sqlite:sub/x.db"})
    EXPECT_EQ(text(load(bad)), "error: invalid database name "s + bad + ": expected \"sqlite:\" and a file name");
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.db"));
  // Never a URI: the name is a file beside the others, options and all.
  ASSERT_EQ(text(load("sqlite:file:x.db?mode=memory")), "\"sqlite:file:x.db?mode=memory\"");
  EXPECT_TRUE(fs::exists(dir / "file:x.db?mode=memory"));
}

// A file that cannot be opened fails the load with SQLite's own words, and
// leaves the name unloaded.
TEST_F(Sql, LoadOfAFileThatIsNoDatabaseFails) {
  std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  EXPECT_EQ(text(load("sqlite:junk.db")), "error: error returned from database: (code: 26) file is not a database");
  EXPECT_EQ(
      text(call(sql, &SqlPlugin::select, {{"db", "sqlite:junk.db"}, {"query", "SELECT 1"}, {"values", json::array()}})),
      "error: database sqlite:junk.db not loaded");
}

TEST_F(Sql, ASecondLoadReplacesThePoolAndCloseWorksWithOrWithoutAName) {
  ASSERT_EQ(text(execute("CREATE TABLE t (v)")), "[0,0]");
  ASSERT_EQ(text(execute("INSERT INTO t VALUES (1)")), "[1,1]");
  ASSERT_EQ(text(load(db)), "\"sqlite:fern-path.db\"");
  EXPECT_EQ(text(select("SELECT v FROM t")), R"([{"v":1}])");

  EXPECT_EQ(text(call(sql, &SqlPlugin::close, {{"db", db}})), "true");
  EXPECT_EQ(text(select("SELECT 1")), "error: attempted to acquire a connection on a closed pool");
  // Closed means the file is free: the staged-import swap renames over it.
  EXPECT_FALSE(fs::exists(dir / "fern-path.db-wal"));
  ASSERT_EQ(text(load(db)), "\"sqlite:fern-path.db\"");
  EXPECT_EQ(text(select("SELECT v FROM t")), R"([{"v":1}])");
  EXPECT_EQ(text(call(sql, &SqlPlugin::close, json::object())), "true");
  EXPECT_EQ(text(select("SELECT 1")), "error: attempted to acquire a connection on a closed pool");
}

TEST(SqlClose, WithNothingLoadedAnswersTrue) {
  TempDir root;
  SqlPlugin sql(root.path.string(), nullptr);
  EXPECT_EQ(call(sql, &SqlPlugin::close, json::object()).value, true);
}

TEST_F(Sql, ConcurrentWritesFromManyCallersAllLand) {
  ASSERT_EQ(text(execute("CREATE TABLE w (id INTEGER PRIMARY KEY, caller INTEGER, n INTEGER)")), "[0,0]");
  constexpr int kCallers = 8, kEach = 40;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::future<Response>>> answers(kCallers);
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        answers[c].push_back(start(sql, &SqlPlugin::execute,
                                   {{"db", db}, {"query", "INSERT INTO w (caller, n) VALUES (?, ?)"}, {"values", {c, i}}}));
    });
  for (auto &t : callers) t.join();
  std::set<long long> ids;
  for (auto &list : answers)
    for (auto &f : list) {
      const Response r = f.get();
      ASSERT_EQ(r.kind, Response::Kind::json) << r.error;
      EXPECT_EQ(r.value[0], 1);
      ids.insert(r.value[1].get<long long>());
    }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCallers * kEach));
  EXPECT_EQ(text(select("SELECT count(*) AS n, count(DISTINCT caller) AS c FROM w")), R"([{"n":320,"c":8}])");
}

// Several services (one per process in real life) open one new file at once:
// each must wait for the others to switch it to WAL, not fail.
TEST(SqlStart, ServicesOpeningOneNewFileAtOnceAllOpenIt) {
  TempDir root;
  constexpr int kServices = 4;
  for (int round = 0; round < 25; ++round) {
    const std::string name = "sqlite:race-" + std::to_string(round) + ".db";
    std::vector<std::unique_ptr<SqlPlugin>> services;
    for (int i = 0; i < kServices; ++i) services.push_back(std::make_unique<SqlPlugin>(root.path.string(), nullptr));
    std::vector<Response> answers(kServices, Response::fail("no answer"));
    std::vector<std::thread> loaders;
    for (int i = 0; i < kServices; ++i)
      loaders.emplace_back([&, i] { answers[i] = call(*services[i], &SqlPlugin::load, {{"db", name}}); });
    for (auto &t : loaders) t.join();
    for (const auto &r : answers) ASSERT_EQ(r.kind, Response::Kind::json) << "round " << round << ": " << r.error;
  }
}

TEST(SqlOrder, OneConnectionRunsItsStatementsInArrivalOrder) {
  TempDir root;
  SqlPlugin sql(root.path.string(), nullptr, 1);
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", "sqlite:o.db"}}).kind, Response::Kind::json);
  ASSERT_EQ(call(sql, &SqlPlugin::execute, {{"db", "sqlite:o.db"}, {"query", "CREATE TABLE o (n)"}}).kind,
            Response::Kind::json);
  std::vector<std::future<Response>> pending;
  for (int i = 0; i < 200; ++i)
    pending.push_back(start(sql, &SqlPlugin::execute,
                            {{"db", "sqlite:o.db"}, {"query", "INSERT INTO o VALUES (?)"}, {"values", {i}}}));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(pending[i].get().value[1], i + 1);
}

TEST_F(Sql, ForeignKeysAreDeclarationsOnly) {
  ASSERT_EQ(text(execute("CREATE TABLE p (id INTEGER PRIMARY KEY)")), "[0,0]");
  ASSERT_EQ(text(execute("CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p(id) ON DELETE CASCADE)")),
            "[0,0]");
  EXPECT_EQ(text(execute("INSERT INTO c (p_id) VALUES (42)")), "[1,1]");
  ASSERT_EQ(text(execute("INSERT INTO p (id) VALUES (7)")), "[1,7]");
  ASSERT_EQ(text(execute("INSERT INTO c (p_id) VALUES (7)")), "[1,2]");
  EXPECT_EQ(text(execute("DELETE FROM p WHERE id = 7")), "[1,2]");
  EXPECT_EQ(text(select("SELECT count(*) AS n FROM c")), R"([{"n":2}])");
}

TEST_F(Sql, VacuumIntoWritesACopyOnlyIntoTheAllowedPlaces) {
  ASSERT_EQ(text(execute("CREATE TABLE t (v)")), "[0,0]");
  ASSERT_EQ(text(execute("INSERT INTO t VALUES ('kept')")), "[1,1]");
  fs::create_directories(exports);
  const std::string inside = (exports / "export-1.db").string();
  std::string quoted;  // as the export writes it: a literal, quotes doubled
  for (char c : inside) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  EXPECT_EQ(text(execute("VACUUM INTO '" + quoted + "'")), "[0,1]");
  ASSERT_TRUE(fs::exists(inside));

  SqlPlugin reader(exports.string(), nullptr);
  ASSERT_EQ(call(reader, &SqlPlugin::load, {{"db", "sqlite:export-1.db"}}).kind, Response::Kind::json);
  EXPECT_EQ(text(call(reader, &SqlPlugin::select, {{"db", "sqlite:export-1.db"}, {"query", "SELECT v FROM t"}})),
            R"([{"v":"kept"}])");

  // ATTACH is no way to write there: only the copy that VACUUM INTO makes while it runs is let in.
  for (const auto &[query, values] : std::vector<std::pair<std::string, json>>{
           {"ATTACH '" + quoted.substr(0, quoted.rfind('/')) + "/attached.db' AS other", json::array()},
           {"ATTACH ? AS other", {(exports / "attached.db").string()}},
       }) {
    EXPECT_EQ(text(execute(query, values)), "error: error returned from database: (code: 23) not authorized") << query;
    EXPECT_FALSE(fs::exists(exports / "attached.db")) << query;
  }

  // A relative path lands in the working directory: make that one of ours, so a copy let
  // through by mistake is found here and removed with the folder, not left for later runs.
  const fs::path cwd = root.path / "cwd";
  fs::create_directories(cwd);
  struct InDirectory {
    fs::path before = fs::current_path();
    explicit InDirectory(const fs::path &dir) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(before); }
  } in_cwd(cwd);
  for (const std::string &outside : {(root.path / "elsewhere.db").string(), exports.string() + "-x/copy.db",
                                     std::string("relative.db"), "file:" + exports.string() + "/uri.db"}) {
    EXPECT_EQ(text(execute("VACUUM INTO ?", {outside})),
              "error: error returned from database: (code: 23) authorization denied")
        << outside;
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(Sql, ATransactionLeftOpenByOneCallDoesNotHoldTheOthersUp) {
  ASSERT_EQ(text(execute("CREATE TABLE t (v)")), "[0,0]");
  EXPECT_EQ(text(execute("BEGIN")), "[0,0]");
  EXPECT_EQ(text(execute("INSERT INTO t VALUES (1)")), "[1,1]");
  ASSERT_EQ(text(call(sql, &SqlPlugin::close, json::object())), "true");
  ASSERT_EQ(text(load(db)), "\"sqlite:fern-path.db\"");
  EXPECT_EQ(text(select("SELECT count(*) AS n FROM t")), R"([{"n":1}])");
}

constexpr const char *kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST(SqlTimeLimit, AStatementPastItsTimeIsStoppedAndChangesNothing) {
  TempDir root;
  SqlPlugin sql(root.path.string(), nullptr, 2, {.statement = std::chrono::milliseconds(200)});
  const json db = "sqlite:t.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  ASSERT_EQ(call(sql, &SqlPlugin::execute, {{"db", db}, {"query", "CREATE TABLE t (x)"}}).kind, Response::Kind::json);
  const std::string stopped =
      "error returned from database: (code: 9) the statement took too long and was stopped after 0.2 seconds";
  for (const char *query : {kEndless, "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                      "SELECT x FROM c"}) {
    const Response r = call(sql, &SqlPlugin::execute, {{"db", db}, {"query", query}});
    EXPECT_EQ(r.error, stopped) << query;
  }
  EXPECT_EQ(call(sql, &SqlPlugin::select, {{"db", db}, {"query", "SELECT count(*) AS n FROM t"}}).value.dump(),
            R"([{"n":0}])");
}

TEST(SqlTimeLimit, WholeFileStatementsGetTheLongerTime) {
  TempDir root;
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((root.path / "big.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE t (v TEXT); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           "WHERE x < 200000) INSERT INTO t SELECT hex(randomblob(16)) FROM c",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // Far too little for anything that looks at 200,000 rows, but the copy and the checks.
  SqlPlugin sql(root.path.string(), [&](const std::string &p) { return p.starts_with(root.path.string() + "/"); }, 1,
                {.statement = std::chrono::milliseconds(1)});
  const json db = "sqlite:big.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  const auto run = [&](const std::string &query, json values = json::array()) {
    const Response r = call(sql, &SqlPlugin::execute, {{"db", db}, {"query", query}, {"values", values}});
    return r.kind == Response::Kind::error ? r.error : std::string("ok");
  };
  EXPECT_EQ(run("VACUUM INTO ?", {(root.path / "copy.db").string()}), "ok");
  EXPECT_EQ(run(" /* copy */ vacuum main INTO '" + (root.path / "it''s.db").string() + "' ;"), "ok");
  EXPECT_EQ(run("PRAGMA quick_check"), "ok");
  const std::string stopped =
      "error returned from database: (code: 9) the statement took too long and was stopped after 0.001 seconds";
  EXPECT_EQ(run("SELECT count(*) FROM (SELECT v FROM t ORDER BY v)"), stopped);
}

// A target worked out by a query would have the copy's long time for itself.
TEST(SqlTimeLimit, AVacuumIntoAComputedTargetGetsTheStatementsTime) {
  TempDir root;
  SqlPlugin sql(root.path.string(), [&](const std::string &p) { return p.starts_with(root.path.string() + "/"); }, 1,
                {.statement = std::chrono::milliseconds(100), .whole_file = std::chrono::minutes(1)});
  const json db = "sqlite:v.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  const Response r = call(sql, &SqlPlugin::execute,
                          {{"db", db}, {"query", "VACUUM INTO (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                                 "FROM c) SELECT count(*) FROM c)"}});
  EXPECT_EQ(r.error,
            "error returned from database: (code: 9) the statement took too long and was stopped after 0.1 seconds");
}

TEST(SqlTimeLimit, ClosingAPoolStopsWhatRunsThereAndStillRunsWhatIsQueued) {
  using Method = void (SqlPlugin::*)(const json &, shell::Reply);
  struct Case {
    const char *name;
    Method method;
    json args;
  };
  const Case cases[] = {
      {"a second load (a reload)", &SqlPlugin::load, {{"db", "sqlite:c.db"}}},
      {"close by name", &SqlPlugin::close, {{"db", "sqlite:c.db"}}},
      {"close all", &SqlPlugin::close, json::object()},
  };
  for (const auto &c : cases) {
    TempDir root;
    // One connection, so the insert queues behind the endless statement.
    SqlPlugin sql(root.path.string(), nullptr, 1, {.statement = std::chrono::minutes(5), .closing = std::chrono::milliseconds(100)});
    const json db = "sqlite:c.db";
    ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
    ASSERT_EQ(call(sql, &SqlPlugin::execute, {{"db", db}, {"query", "CREATE TABLE t (x)"}}).kind, Response::Kind::json);
    auto endless = start(sql, &SqlPlugin::select, {{"db", db}, {"query", kEndless}});
    auto queued = start(sql, &SqlPlugin::execute, {{"db", db}, {"query", "INSERT INTO t VALUES (1)"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto closing = start(sql, c.method, c.args);
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(closing.get().kind, Response::Kind::json) << c.name;
    ASSERT_EQ(endless.wait_for(std::chrono::seconds(1)), std::future_status::ready) << c.name;
    EXPECT_EQ(endless.get().error,
              "error returned from database: (code: 9) the statement was stopped because the database was closed")
        << c.name;
    EXPECT_EQ(queued.get().value.dump(), "[1,1]") << c.name;
  }
}

// The attack's call: in one step, out of reach of the progress handler, it ran for minutes.
constexpr const char *kLongInstr =
    "SELECT instr(printf('%.*c', 60000000, 'a'), printf('%.*c', 100000, 'a') || 'b') AS i";
// `n` LIKE calls in one row, each as costly as one call may be: a long value
// (half the longest, so that the row of two still fits) against the longest
// pattern that the call's bound then admits, each character of the text tried
// against the pattern. The row is materialized so that SQLite cannot work out
// one call for all.
std::string likes_in_one_row(int n) {
  std::string sql = "WITH p(a, b) AS MATERIALIZED (SELECT ?1, ?2) SELECT ";
  for (int i = 0; i < n; ++i) sql += i ? " OR a LIKE b" : "a LIKE b";
  return sql + " AS m FROM p";
}
const json slowest_admitted_values() {
  const int text = SqlPlugin::kMaxValueBytes / 2;
  const auto pattern = static_cast<std::size_t>(SqlPlugin::kMaxLikeWork / text);
  return {std::string(text, 'a'), "%" + std::string(pattern - 2, 'a') + "b"};
}
// The slowest statement of such calls the time limit tests below use.
const std::string kSlowestAdmitted = likes_in_one_row(300);

// Built-ins the pages' list leaves out, at their costliest: two objects that
// json_patch merges key against key (seconds in one call), and a path that
// json_set follows one call deeper per step (past the thread's stack).
std::string many_keys(char lead) {
  std::string out = "{";
  for (int i = 0; i < 45000; ++i) out += std::string(i ? "," : "") + "\"" + lead + std::to_string(i) + "\":1";
  return out + "}";
}
std::string deep_path() {
  std::string out = "$";
  for (int i = 0; i < 200000; ++i) out += ".a";
  return out;
}

// The threads that run statements, as the kernel lists them.
int sql_threads() {
  int n = 0;
  for (const auto &task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "sql-connection") ++n;
  }
  return n;
}

// Whether a statement thread is on a core or waiting for one (state R): a
// statement is running, not just a connection waiting for work.
bool a_statement_runs() {
  for (const auto &task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "sql-connection") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'R') return true;
  }
  return false;
}

// Waits (up to `limit`) until the service counts no statement thread, then
// checks the kernel agrees; a thread that has counted itself out may still be
// on its way out for a moment, so that last look waits for it to go.
bool sql_threads_end_within(std::chrono::seconds limit) {
  if (!SqlPlugin::workers_end_within(limit)) return false;
  for (const auto end = std::chrono::steady_clock::now() + limit; sql_threads() != 0;) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Starts the slowest admitted statement and waits until it is on a core.
std::future<Response> start_slowest(SqlPlugin &sql, const json &db) {
  auto slow = start(sql, &SqlPlugin::select, {{"db", db}, {"query", kSlowestAdmitted}, {"values", slowest_admitted_values()}});
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !a_statement_runs() && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  return slow;
}

// Closes through `closer` and waits for its answer, or without one ends the plugin (the exit).
void close_or_end(std::unique_ptr<SqlPlugin> &sql, Method closer, const json &args) {
  if (!closer) return sql.reset();
  auto closing = start(*sql, closer, args);
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(Sql, OneValueIsBoundedSoNoFunctionCallOutrunsTheTimeLimit) {
  const std::string too_big =
      "error: error returned from database: (code: 18) string or blob too big (one value may hold at most 512 KiB)";
  const std::string big_text(SqlPlugin::kMaxValueBytes + 1, 'x');
  struct Case {
    std::string query;
    json values;
    std::string answer;
  };
  const Case cases[] = {
      // A page may not call instr or printf at all.
      {kLongInstr, json::array(),
       "error: error returned from database: (code: 1) not authorized to use function: instr"},
      {"SELECT ? || ? AS b", {big_text.substr(2), "xyz"}, too_big},
      {"SELECT length(?) AS n", {big_text}, too_big},
      {"SELECT length(?) AS n", {big_text.substr(1)}, R"([{"n":524288}])"},
      {"SELECT 'abc' LIKE ? AS m",
       {"%" + std::string(SqlPlugin::kMaxLikePattern, 'a')},
       "error: error returned from database: (code: 1) LIKE or GLOB pattern too complex"},
      {"SELECT 'abc' LIKE ? AS m", {"%" + std::string(SqlPlugin::kMaxLikePattern - 2, 'a') + "%"}, R"([{"m":0}])"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(select(c.query, c.values)), c.answer) << c.query.substr(0, 60);

  // A bank page of 500 rows with long texts, as the sync binds it, still goes in whole.
  ASSERT_EQ(text(execute("CREATE TABLE tx (id TEXT, name TEXT, merchant TEXT, category TEXT)")), "[0,0]");
  json page = json::array();
  for (int i = 0; i < 500; ++i)
    page.push_back({"transaction-" + std::to_string(i) + std::string(20, 'x'), std::string(200, 'n'),
                    std::string(60, 'm'), R"(["Food and Drink","Restaurants","Coffee Shop"])"});
  ASSERT_LT(page.dump().size(), static_cast<std::size_t>(SqlPlugin::kMaxValueBytes));
  EXPECT_EQ(text(execute("INSERT INTO tx SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3 FROM json_each(?)",
                         {page.dump()})),
            "[500,500]");
}

TEST_F(Sql, AnAnswerPastItsBudgetIsStoppedWithAClearError) {
  const std::string stopped = "error: error returned from database: (code: 18) the statement's answer passed 128 MiB "
                              "and was stopped; ask for fewer rows or smaller values";
  // Blobs cross as arrays of numbers: 20 of 500,000 bytes are past the budget.
  EXPECT_EQ(text(select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
                        "SELECT CAST(? AS BLOB) AS b FROM c",
                        {std::string(500000, '\0')})),
            stopped);
  EXPECT_EQ(text(select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
                        "SELECT ? AS t FROM c",
                        {std::string(500000, 't')})),
            stopped);
  // A history of 100,000 transaction rows in one answer is well inside it.
  const Response all = select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                              "SELECT x AS id, x AS account_id, '2026-01-01' AS date, 'COFFEE SHOP 1234 SEATTLE WA' AS "
                              "name, 'Coffee Shop' AS merchant_name, x * 1.25 AS amount, NULL AS budget_category_id, "
                              "0 AS is_income, 0 AS untracked, 'txn-0000000000000000000000000' AS plaid_transaction_id, "
                              "'2026-01-01T00:00:00.000Z' AS created_at, NULL AS deleted_at FROM c");
  ASSERT_EQ(all.kind, Response::Kind::json) << all.error;
  EXPECT_EQ(all.value.size(), 100000u);
}

// Keep in step with what client/public/js sends: the import check's quick_check and
// the table_info that the migrations and the import check read.
TEST_F(Sql, PagesMayUseOnlyThePragmasTheAppUses) {
  ASSERT_EQ(text(execute("CREATE TABLE transactions (id INTEGER PRIMARY KEY, original_date TEXT)")), "[0,0]");
  const auto refused = [](const std::string &what) {
    return "error: error returned from database: (code: 23) PRAGMA " + what + " is not open to the app's pages";
  };
  struct Case {
    const char *query;
    std::string answer;
  };
  const Case cases[] = {
      {"PRAGMA quick_check", R"([{"quick_check":"ok"}])"},
      {"SELECT 1 AS present FROM pragma_table_info('transactions') WHERE name = 'original_date'",
       R"([{"present":1}])"},
      {"SELECT m.name AS tbl, p.name AS col FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = "
       "'table' ORDER BY p.cid",
       R"([{"tbl":"transactions","col":"id"},{"tbl":"transactions","col":"original_date"}])"},
      {"PRAGMA temp_store_directory = '/etc'", refused("temp_store_directory with an argument")},
      {"PRAGMA temp_store_directory = '/nonexistent'", refused("temp_store_directory with an argument")},
      {"PRAGMA journal_mode = MEMORY", refused("journal_mode with an argument")},
      {"PRAGMA main.journal_mode = DELETE", refused("journal_mode with an argument")},
      {"SELECT * FROM pragma_journal_mode", refused("journal_mode")},
      {"PRAGMA locking_mode = EXCLUSIVE", refused("locking_mode with an argument")},
      {"PRAGMA mmap_size = 1073741824", refused("mmap_size with an argument")},
      {"PRAGMA soft_heap_limit = 1", refused("soft_heap_limit with an argument")},
      {"PRAGMA hard_heap_limit = 1", refused("hard_heap_limit with an argument")},
      {"PRAGMA synchronous = OFF", refused("synchronous with an argument")},
      {"PRAGMA journal_mode", refused("journal_mode")},
      {"PRAGMA quick_check(1)", refused("quick_check with an argument")},
      {"PRAGMA integrity_check", refused("integrity_check")},
  };
  for (const auto &c : cases) EXPECT_EQ(text(select(c.query)), c.answer) << c.query;
  // Nothing of it stuck: the file is still in WAL.
  EXPECT_EQ(journal_mode_of(dir / "fern-path.db"), "wal");
}

// A statement inside one function call cannot be stopped until the call
// returns: closing and the exit do not wait for it past their grace, and its
// worker ends soon after rather than running on.
TEST(SqlTimeLimit, ClosingEndsAfterItsGraceWhileAFunctionCallRuns) {
  const Method closers[] = {&SqlPlugin::close, nullptr};  // close all, then the plugin's end (the exit)
  for (const Method closer : closers) {
    TempDir root;
    auto sql = std::make_unique<SqlPlugin>(root.path.string(), nullptr, 1,
                                           SqlPlugin::TimeLimits{.closing = std::chrono::milliseconds(1)});
    const json db = "sqlite:c.db";
    ASSERT_EQ(call(*sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
    // Close only once the call is under way.
    auto slow = start_slowest(*sql, db);
    ASSERT_TRUE(a_statement_runs()) << "the slow call never began";
    close_or_end(sql, closer, json::object());
    // It ends on its own, and its connection and thread with it.
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(sql_threads_end_within(std::chrono::seconds(30))) << (closer ? "close" : "exit");
  }
}

// The app's own SQL, and what SQLite runs for it, still works; anything else a
// page calls is refused before it runs.
TEST_F(Sql, PagesMayCallOnlyTheFunctionsTheAppUses) {
  ASSERT_EQ(text(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, date TEXT)")), "[0,0]");
  ASSERT_EQ(text(execute("ALTER TABLE t ADD COLUMN original_date TEXT")), "[0,0]");
  ASSERT_EQ(text(execute("INSERT INTO t (name, amount, date) SELECT value ->> 0, value ->> 1, datetime('now') "
                         "FROM json_each(?)",
                         {R"([["Coffee", 2.5], ["Rent", 1000]])"})),
            "[2,2]");
  EXPECT_EQ(
      text(select("SELECT count(*) AS n, sum(amount) AS s, total(amount) AS t, round(max(amount), 1) AS hi, "
                  "min(id) AS lo, coalesce(NULL, 'x') AS c, nullif('', '') AS e, substr('2026-01-02', 1, 7) AS m, "
                  "length(name) AS l, last_insert_rowid() AS r, strftime('%Y', '2026-01-02') AS y "
                  "FROM t WHERE name LIKE ?",
                  {"%off%"})),
      R"([{"n":1,"s":2.5,"t":2.5,"hi":2.5,"lo":1,"c":"x","e":null,"m":"2026-01","l":6,"r":2,"y":"2026"}])");

  // A view is judged where it is used.
  ASSERT_EQ(text(execute("CREATE VIEW w AS SELECT hex(name) AS h FROM t")), "[0,2]");
  // A DEFAULT's functions run without the authorizer seeing them.
  ASSERT_EQ(text(execute("CREATE TABLE dt (v DEFAULT (typeof(1)))")), "[0,2]");
  ASSERT_EQ(text(execute("CREATE TABLE ds (v DEFAULT (json_set('{}', '" + deep_path() + "', 1)))")), "[0,2]");
  const auto not_open = [](const char *name) {
    return "error: error returned from database: (code: 1) "s + name + "() is not open to the app's pages";
  };
  const std::string x(200000, 'a');
  const std::string y = std::string(40000, 'b') + "a";
  const auto refused = [](const char *name) {
    return "error: error returned from database: (code: 1) not authorized to use function: "s + name;
  };
  struct Case {
    const char *query;
    json values;
    std::string answer;
  };
  const Case cases[] = {
      // The attack's call: minutes of work in one step, were it let in.
      {"SELECT trim(?, ?) AS t", {x, y}, refused("trim")},
      {"SELECT ltrim(?, ?) AS t", {x, y}, refused("ltrim")},
      {"SELECT replace(?, ?, '') AS t", {x, y}, refused("replace")},
      {"SELECT instr(?, ?) AS t", {x, y}, refused("instr")},
      {"SELECT ? GLOB ? AS g", {x, "*a"}, refused("GLOB")},
      {"SELECT typeof(1) AS t", json::array(), refused("typeof")},
      {"SELECT zeroblob(10) AS z", json::array(), refused("zeroblob")},
      {"SELECT randomblob(10) AS z", json::array(), refused("randomblob")},
      {"SELECT char(65) AS c", json::array(), refused("char")},
      {"SELECT format('%d', 1) AS f", json::array(), refused("format")},
      {"SELECT printf('%.*c', 2000000000, 'a') AS p", json::array(),
       "error: error returned from database: (code: 1) printf() is not open to the app's pages"},
      {"CREATE TABLE c (v TEXT CHECK (trim(v) <> ''))", json::array(), refused("trim")},
      {"SELECT h FROM w", json::array(), refused("hex")},
      {"INSERT INTO dt DEFAULT VALUES", json::array(), not_open("typeof")},
      {"INSERT INTO ds DEFAULT VALUES", json::array(), not_open("json_set")},
  };
  for (const auto &c : cases) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(text(select(c.query, c.values)), c.answer) << c.query;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.query;
  }
}

// A file made elsewhere keeps its own expressions (a CHECK, a generated column),
// which SQLite runs without asking: the costly functions in them are our own,
// which answer as SQLite's do and refuse work past one call's bound.
TEST(SqlFunctions, ExpressionsKeptInAFilesSchemaAreBoundedToo) {
  TempDir root;
  const fs::path file = root.path / "made.db";
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE g (a, b, c, "
                           "t AS (trim(a, b)), l AS (ltrim(a, b)), r AS (rtrim(a, b)), s AS (trim(a)), "
                           "i AS (instr(a, b)), p AS (replace(a, b, c)));"
                           "CREATE TABLE k (a, b, CHECK (trim(a, b) IS NOT NULL));"
                           "CREATE TABLE jp (a, b, CHECK (json_patch(a, b) IS NOT NULL));"
                           "CREATE TABLE js (a, j AS (json_set('{}', a, 1)));"
                           "CREATE TABLE kg (a, b, CHECK (a GLOB b))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  SqlPlugin sql(root.path.string(), nullptr, 1, {.statement = std::chrono::seconds(10)});
  const json db = "sqlite:made.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  const auto run = [&](Method m, const std::string &q, json values = json::array()) {
    const Response r = call(sql, m, {{"db", db}, {"query", q}, {"values", values}});
    return r.kind == Response::Kind::error ? "error: " + r.error : r.value.dump();
  };

  // Ordinary and odd arguments: the answers match SQLite's own functions.
  const json rows = json::array({
      json::array({"  padded  ", nullptr, "x"}),
      json::array({"xxhixx", "x", "y"}),
      json::array({"ééaéé", "é", "e"}),
      json::array({"abcabc", "", "z"}),
      json::array({"abcabc", "bc", "Z"}),
      json::array({"", "a", "b"}),
      json::array({"aaa", "aa", "b"}),
      json::array({"naïve café", "é", "e"}),
      json::array({"hello", "lo", ""}),
      json::array({12345, 3, 9}),
  });
  for (const auto &row : rows)
    ASSERT_EQ(run(&SqlPlugin::execute, "INSERT INTO g (a, b, c) VALUES (?, ?, ?)", row).rfind("[1,", 0), 0u);
  ASSERT_EQ(run(&SqlPlugin::execute, "INSERT INTO g (a, b, c) VALUES (x'61626361', x'63', 'q')"), "[1,11]");
  ASSERT_EQ(run(&SqlPlugin::execute, "INSERT INTO g (a, b, c) VALUES (x'61626361', 'c', 'q')"), "[1,12]");
  const std::string columns = "SELECT t, l, r, s, i, p FROM g ORDER BY rowid";
  const std::string ours = run(&SqlPlugin::select, columns);
  std::string theirs;
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, columns.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    json all = json::array();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      json row = json::object();
      for (int i = 0; i < 6; ++i) {
        const char *name = sqlite3_column_name(stmt, i);
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        case SQLITE_INTEGER:
          row[name] = sqlite3_column_int64(stmt, i);
          break;
        default:
          row[name] = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
        }
      }
      all.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    theirs = all.dump();
  }
  ASSERT_NE(ours.rfind("error", 0), 0u) << ours;
  EXPECT_EQ(json::parse(ours), json::parse(theirs));

  // The attack's arguments: refused at once instead of minutes in one step.
  const std::string x(200000, 'a');
  const std::string y = std::string(40000, 'b') + "a";
  const auto too_much = [](const char *name) {
    return "error: error returned from database: (code: 1) "s + name +
           "() was given more than one call may work through; use shorter values";
  };
  struct Case {
    std::string query;
    json values;
    std::string answer;
  };
  const Case cases[] = {
      {"INSERT INTO k VALUES (?, ?)", {x, y}, too_much("trim")},
      {"INSERT INTO g (a, b, c) VALUES (?, ?, '')", {x, y}, too_much("trim")},
      // What the bounded copies do not cover is refused outright.
      {"INSERT INTO jp VALUES (?, ?)", {many_keys('a'), many_keys('b')},
       "error: error returned from database: (code: 1) json_patch() is not open to the app's pages"},
      {"INSERT INTO js (a) VALUES (?)", {deep_path()},
       "error: error returned from database: (code: 1) json_set() is not open to the app's pages"},
      {"INSERT INTO kg VALUES (?, ?)", {std::string(SqlPlugin::kMaxValueBytes - 1, 'a'), "*[" + std::string(996, 'b') + "]"},
       "error: error returned from database: (code: 1) glob() is not open to the app's pages"},
  };
  for (const auto &c : cases) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(&SqlPlugin::execute, c.query, c.values), c.answer) << c.query;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.query;
  }
  // Nothing of it stuck, and a call within the bound still goes in.
  EXPECT_EQ(run(&SqlPlugin::execute, "INSERT INTO k VALUES (?, ?)", {std::string(1000, 'a'), "ba"}), "[1,1]");
}

// One load, the attack's statement, then close: the program is idle again.
TEST(SqlFunctions, NoWorkerRunsOnAfterClose) {
  TempDir root;
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((root.path / "k.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE k (a, b, CHECK (trim(a, b) IS NOT NULL))", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  SqlPlugin sql(root.path.string(), nullptr, 1, {.closing = std::chrono::milliseconds(100)});
  const json db = "sqlite:k.db";
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
    auto attack = start(sql, &SqlPlugin::execute,
                        {{"db", db},
                         {"query", "INSERT INTO k VALUES (?, ?)"},
                         {"values", {std::string(200000, 'a'), std::string(40000, 'b') + "a"}}});
    ASSERT_EQ(call(sql, &SqlPlugin::close, {{"db", db}}).kind, Response::Kind::json);
    EXPECT_TRUE(sql_threads_end_within(std::chrono::seconds(10))) << "round " << round;
    ASSERT_EQ(attack.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(attack.get().kind, Response::Kind::error);
  }
}

// Each call is within its own bound, but one row may hold any number of them,
// all inside steps that the progress handler never reaches.
TEST(SqlTimeLimit, ManyBoundedCallsInOneRowStopAtTheStatementsTime) {
  TempDir root;
  SqlPlugin sql(root.path.string(), nullptr, 1, {.statement = std::chrono::seconds(1)});
  const json db = "sqlite:m.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  const Response one =
      call(sql, &SqlPlugin::select, {{"db", db}, {"query", likes_in_one_row(1)}, {"values", slowest_admitted_values()}});
  EXPECT_EQ(one.value.dump(), R"([{"m":0}])") << one.error;
  // Every call worked through would take twenty times the limit or more.
  auto many = start(sql, &SqlPlugin::select, {{"db", db}, {"query", kSlowestAdmitted}, {"values", slowest_admitted_values()}});
  ASSERT_EQ(many.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(many.get().error,
            "error returned from database: (code: 9) the statement took too long and was stopped after 1 second");
}

// Closing stops such a row at its next call: a statement stopped at close
// leaves no thread working on.
TEST(SqlFunctions, NoWorkerRunsOnAfterCloseStopsARowOfManyCalls) {
  const Method closers[] = {&SqlPlugin::close, nullptr};  // close by name, then the plugin's end (the exit)
  for (const Method closer : closers) {
    TempDir root;
    auto sql = std::make_unique<SqlPlugin>(root.path.string(), nullptr, 1,
                                           SqlPlugin::TimeLimits{.statement = std::chrono::minutes(5),
                                                                 .closing = std::chrono::milliseconds(100)});
    const json db = "sqlite:c.db";
    ASSERT_EQ(call(*sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
    auto many = start_slowest(*sql, db);
    ASSERT_TRUE(a_statement_runs()) << "the calls never began";
    close_or_end(sql, closer, {{"db", db}});
    EXPECT_TRUE(sql_threads_end_within(std::chrono::seconds(3))) << (closer ? "close" : "exit");
    ASSERT_EQ(many.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(many.get().error,
              "error returned from database: (code: 9) the statement was stopped because the database was closed");
  }
}

// A statement waiting for a lock that another process holds is past the
// reach of the progress handler and of an interrupt: closing must end the
// wait too, or the statement commits after its pool has closed (into a file
// that an import swap has already replaced).
TEST(SqlTimeLimit, ClosingEndsAStatementWaitingForALock) {
  TempDir root;
  SqlPlugin sql(root.path.string(), nullptr, 1,
                {.statement = std::chrono::minutes(5), .closing = std::chrono::milliseconds(100)});
  const json db = "sqlite:w.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  ASSERT_EQ(call(sql, &SqlPlugin::execute, {{"db", db}, {"query", "CREATE TABLE t (x)"}}).kind, Response::Kind::json);
  sqlite3 *holder = nullptr;
  ASSERT_EQ(sqlite3_open((root.path / "w.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto waiting = start(sql, &SqlPlugin::execute, {{"db", db}, {"query", "INSERT INTO t VALUES (1)"}});
  // Close only once the insert is waiting (a lock wait sleeps, so its thread is not running).
  ASSERT_NE(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
  ASSERT_EQ(call(sql, &SqlPlugin::close, {{"db", db}}).kind, Response::Kind::json);
  // The lock wait alone would last five seconds.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error,
            "error returned from database: (code: 9) the statement was stopped because the database was closed");
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(sql_threads_end_within(std::chrono::seconds(10)));
  sqlite3_stmt *count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(holder, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0);
  sqlite3_finalize(count);
  sqlite3_close(holder);
}

// The most this process has held in memory since the last reset.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Each bounded function on its own, by each road a call reaches it: a file's
// generated column, a file's CHECK, and a DEFAULT that a page wrote (pages may
// not call them by name). Past its bound a call is refused before it works.
TEST(SqlFunctions, EachBoundedFunctionAloneRefusesWorkPastItsBoundOnEveryRoad) {
  const auto too_much = [](const char *name) {
    return "error: error returned from database: (code: 1) "s + name +
           "() was given more than one call may work through; use shorter values";
  };
  const std::string too_big =
      "error: error returned from database: (code: 18) string or blob too big (one value may hold at most 512 KiB)";
  const std::string x(200000, 'a');
  const std::string y = std::string(40000, 'b') + "a";
  struct Fn {
    const char *name;
    const char *expr;  // over $a, $b and $c
    std::string a, b, c;
    std::string answer;
  };
  const Fn fns[] = {
      {"instr", "instr($a, $b)", x, y, "", too_much("instr")},
      // Every place in the text starts a match that fails only at its end.
      {"replace", "replace($a, $b, $c)", x, std::string(40000, 'a') + "b", "", too_much("replace")},
      // Little to look for, each match replaced by a long text: an answer of
      // 128 MiB, far past what one value may hold, is never built.
      {"replace's answer", "replace($a, $b, $c)", std::string(65536, 'a'), "a", std::string(2048, 'x'), too_big},
      {"like", "$a LIKE $b", x, "%" + std::string(998, 'a') + "b", "", too_much("like")},
  };
  const auto with = [](std::string expr, const std::string &a, const std::string &b, const std::string &c) {
    for (const auto &[name, value] : {std::pair{"$a", a}, {"$b", b}, {"$c", c}})
      for (auto at = expr.find(name); at != std::string::npos; at = expr.find(name, at + value.size()))
        expr.replace(at, 2, value);
    return expr;
  };

  TempDir root;
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((root.path / "roads.db").c_str(), &raw), SQLITE_OK);
    std::string schema;
    for (std::size_t i = 0; i < std::size(fns); ++i) {
      const std::string expr = with(fns[i].expr, "a", "b", "c");
      schema += "CREATE TABLE g" + std::to_string(i) + " (a, b, c, v AS (" + expr + "));";
      schema += "CREATE TABLE k" + std::to_string(i) + " (a, b, c, CHECK ((" + expr + ") IS NOT NULL));";
    }
    ASSERT_EQ(sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  SqlPlugin sql(root.path.string(), nullptr, 1);
  const json db = "sqlite:roads.db";
  ASSERT_EQ(call(sql, &SqlPlugin::load, {{"db", db}}).kind, Response::Kind::json);
  const auto run = [&](const std::string &q, json values = json::array()) {
    const Response r = call(sql, &SqlPlugin::execute, {{"db", db}, {"query", q}, {"values", values}});
    return r.kind == Response::Kind::error ? "error: " + r.error : r.value.dump();
  };
  for (std::size_t i = 0; i < std::size(fns); ++i) {
    const Fn &f = fns[i];
    const std::string n = std::to_string(i);
    const auto quoted = [](const std::string &s) { return "'" + s + "'"; };
    ASSERT_EQ(run("CREATE TABLE d" + n + " (v DEFAULT (" + with(f.expr, quoted(f.a), quoted(f.b), quoted(f.c)) + "))"),
              "[0,0]");
    const json values = {f.a, f.b, f.c};
    const std::pair<const char *, std::string> roads[] = {
        {"a generated column", "INSERT INTO g" + n + " (a, b, c) VALUES (?, ?, ?)"},
        {"a CHECK", "INSERT INTO k" + n + " VALUES (?, ?, ?)"},
        {"a page's DEFAULT", "INSERT INTO d" + n + " DEFAULT VALUES"},
    };
    for (const auto &[road, query] : roads) {
      reset_peak();
      const long before = peak_kib();
      EXPECT_EQ(run(query, query.find('?') == std::string::npos ? json::array() : values), f.answer)
          << f.name << " in " << road;
      EXPECT_LT(peak_kib() - before, 64 * 1024) << f.name << " in " << road;
    }
  }
}

// Our LIKE answers as SQLite's own, case, wildcards, escapes and odd values included.
TEST_F(Sql, LikeAnswersAsSqlitesOwn) {
  struct Case {
    json text, pattern, escape;
  };
  const Case cases[] = {
      {"abc", "a%", nullptr},  {"ABC", "a_c", nullptr},     {"abc", "%B%", nullptr},   {"abc", "", nullptr},
      {"", "%", nullptr},      {"a%c", "a\\%c", "\\"},      {"abc", "a\\%c", "\\"},    {"a_c", "a#_c", "#"},
      {"é", "É", nullptr},     {"naïve", "na_ve", nullptr}, {12345, "123%", nullptr},  {nullptr, "%", nullptr},
      {"abc", nullptr, nullptr}, {"abc", "a%", "xy"},       {"abc", "a%", ""},         {"a", "a", "é"},
  };
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  for (const auto &c : cases) {
    const bool escaped = !c.escape.is_null();
    const std::string query = escaped ? "SELECT ?1 LIKE ?2 ESCAPE ?3 AS m" : "SELECT ?1 LIKE ?2 AS m";
    const json values = escaped ? json{c.text, c.pattern, c.escape} : json{c.text, c.pattern};
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, query.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    int index = 1;
    for (const auto &v : values) {
      if (v.is_null()) sqlite3_bind_null(stmt, index++);
      else if (v.is_string()) sqlite3_bind_text(stmt, index++, v.get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_double(stmt, index++, v.get<double>());
    }
    std::string theirs;
    if (sqlite3_step(stmt) == SQLITE_ROW)
      theirs = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? R"([{"m":null}])"
                                                            : R"([{"m":)" + std::to_string(sqlite3_column_int(stmt, 0)) + "}]";
    else
      theirs = "error: error returned from database: (code: 1) "s + sqlite3_errmsg(raw);
    sqlite3_finalize(stmt);
    EXPECT_EQ(text(select(query, values)), theirs) << values.dump();
  }
  sqlite3_close(raw);
}

// The real program: its pages open the database through the bridge and migrate it.
TEST(SqlProgram, ThePagesCreateAndMigrateTheDatabaseFile) {
  if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  TempDir home;
  g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  home.use_in(l);
  g_subprocess_launcher_set_child_setup(l, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) p = g_subprocess_launcher_spawn(l, &error, "dbus-run-session", "--", FERN_PATH_BIN, nullptr);
  ASSERT_TRUE(p) << error->message;

  const fs::path dir = home.config / "com.fernpath.app";
  const fs::path file = dir / "fern-path.db";
  int migrations = 0;
  std::string journal;
  for (int i = 0; i < 300 && migrations == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(file)) continue;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM schema_migrations", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        migrations = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        journal = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  kill(-static_cast<pid_t>(std::stoi(g_subprocess_get_identifier(p))), SIGTERM);
  g_subprocess_wait(p, nullptr, nullptr);
  EXPECT_GT(migrations, 0);
  EXPECT_EQ(journal, "wal");
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
