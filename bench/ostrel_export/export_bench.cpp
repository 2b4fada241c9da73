// Export and import of a whole database beside SQLite's own text dump, in one run: N documents of
// about 1 KB in one collection, and the same ids and bodies in a SQLite table (id primary key,
// body text). Rows: the database's plain export beside `sqlite3 .dump`, its import into a fresh
// database beside `sqlite3 .read` of that dump into a fresh file, and the zipped export/import
// (deflate and AES-256) beside the same peers. Repetitions() rounds, each side's outputs made
// afresh in each; rows (bench/common/rows.h) of seconds.
//
//   ostrel_export_bench [--docs N]     (default 1000000, 10000 when quick)
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "bench/common/timing.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/docs/open.h"

namespace {

namespace fs = std::filesystem;
using ostrel::db::docs::DatabaseImpl;

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

base::ContextPtr Bg() { return base::Background(); }

// About 1 KB of JSON per document, its padding random letters so neither side compresses it away.
std::string Body(int i, std::mt19937& rng) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string pad(900, ' ');
  for (auto& c : pad) c = kLetters[rng() % 26];
  return fmt::format(R"({{"_id":"d{:07d}","name":"name {}","n":{},"city":"c{}","tags":["a","b"],"pad":"{}"}})", i,
                     i, i, i % 97, pad);
}

std::shared_ptr<DatabaseImpl> OpenDb(const std::string& dir) {
  auto d = ostrel::db::docs::OpenOrCreate(dir, "bench", {ostrel::db::docs::WithLogger(scribbet::NewDiscard())});
  if (!d) Die(d.error().message());
  return std::dynamic_pointer_cast<DatabaseImpl>(*d);
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(err ? err : "sqlite");
}

// Both stores get the same documents, the SQLite one inside one transaction.
void Fill(int n, DatabaseImpl& db, const std::string& sqlite_path) {
  sqlite3* sq = nullptr;
  if (sqlite3_open(sqlite_path.c_str(), &sq) != SQLITE_OK) Die("sqlite open");
  Exec(sq, "CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT NOT NULL); BEGIN;");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(sq, "INSERT INTO docs VALUES(?1, ?2)", -1, &ins, nullptr) != SQLITE_OK) Die("prepare");
  auto coll = *db.Collection("docs");
  std::mt19937 rng(26);
  std::vector<std::string> bodies;
  for (int i = 0; i < n; ++i) {
    bodies.push_back(Body(i, rng));
    std::string id = fmt::format("d{:07d}", i);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, bodies.back().c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) Die("insert");
    sqlite3_reset(ins);
    if (bodies.size() == 1000 || i + 1 == n) {
      if (auto r = coll->InsertManyJSON(Bg(), bodies); !r) Die(r.error().message());
      bodies.clear();
    }
  }
  sqlite3_finalize(ins);
  Exec(sq, "COMMIT;");
  sqlite3_close(sq);
}

std::string Size(const std::string& path) {
  return fmt::format("{:.0f} MB", static_cast<double>(fs::file_size(path)) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int n = bench::Sized(1000000, 10000);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--docs") == 0) n = std::atoi(argv[++i]);
  }
  if (std::system("command -v sqlite3 >/dev/null") != 0) Die("the sqlite3 program is missing (Debian package sqlite3)");
  std::string tmpl = (fs::temp_directory_path() / "ostrel-export-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string root = tmpl;
  const std::string sq_src = root + "/src.sqlite", dump = root + "/dump.sql", sq_dst = root + "/dst.sqlite";
  const std::string plain = root + "/export.jsonl", zipped = root + "/export.zip";

  auto src = OpenDb(root + "/src");
  std::printf("filling %d documents of about 1 KB into both stores...\n", n);
  std::fflush(stdout);
  double fill = bench::Seconds([&] { Fill(n, *src, sq_src); });
  std::printf("filled in %.1f s\n\n", fill);

  std::vector<double> exp_plain, exp_zip, dump_s, read_s, imp_plain, imp_zip;
  for (int round = 0; round < bench::Repetitions(); ++round) {
    for (const std::string& f : {plain, zipped, dump, sq_dst}) fs::remove(f);
    exp_plain.push_back(bench::Seconds([&] {
      if (auto st = src->Export(Bg(), plain, false, "", {}); !st) Die(st.error().message());
    }));
    dump_s.push_back(
        bench::Seconds([&] { bench::Shell("sqlite3 '" + sq_src + "' .dump > '" + dump + "'"); }));
    exp_zip.push_back(bench::Seconds([&] {
      if (auto st = src->Export(Bg(), zipped, true, "bench pass phrase", {}); !st) Die(st.error().message());
    }));
    if (round == 0)
      std::printf("files: export %s, zipped %s, SQLite dump %s\n", Size(plain).c_str(), Size(zipped).c_str(),
                  Size(dump).c_str());
    read_s.push_back(
        bench::Seconds([&] { bench::Shell("sqlite3 '" + sq_dst + "' \".read '" + dump + "'\""); }));
    {
      fs::remove_all(root + "/dst1");
      auto dst = OpenDb(root + "/dst1");
      imp_plain.push_back(bench::Seconds([&] {
        if (auto st = dst->Import(Bg(), plain, "", false, {}); !st) Die(st.error().message());
      }));
      auto count = (*dst->Collection("docs"))->Count(Bg(), ostrel::CountMode::Estimated);
      if (!count || *count != n) Die("the import lost documents");
      (void)dst->Close(Bg());
    }
    {
      fs::remove_all(root + "/dst2");
      auto dst = OpenDb(root + "/dst2");
      imp_zip.push_back(bench::Seconds([&] {
        if (auto st = dst->Import(Bg(), zipped, "bench pass phrase", false, {}); !st)
          Die(st.error().message());
      }));
      (void)dst->Close(Bg());
    }
  }
  (void)src->Close(Bg());
  src.reset();
  bench::SetSize(std::to_string(n) + " documents");
  (void)bench::Report({"export (plain)", "s", "sqlite3 .dump", {}}, exp_plain, dump_s);
  (void)bench::Report({"export (zipped, AES-256)", "s", "sqlite3 .dump", {}}, exp_zip, dump_s);
  (void)bench::Report({"import (plain)", "s", "sqlite3 .read", {}}, imp_plain, read_s);
  (void)bench::Report({"import (zipped, AES-256)", "s", "sqlite3 .read", {}}, imp_zip, read_s);
  fs::remove_all(root);
  return 0;
}
