// Runs one file writer below the service in a given folder, so that the syscall-trace test
// (durable_writes_test.cpp) can watch how it replaces its file:
//   durable_writes_probe kavel-import <folder>   the local file system's import into root/out.txt
//   durable_writes_probe kavel-export <folder>   its export to out.txt
//   durable_writes_probe export <folder> plain|zip   a database export to export.jsonl / export.zip
// Exits 0 when the writer succeeded, 1 with the error on standard error otherwise.
#include <cstdio>
#include <fstream>
#include <string>

#include "base/context.h"
#include "kavel/kavel/options.h"
#include "kavel/kavel/permissions.h"
#include "kavel/localfs/local_fs.h"
#include "nakku/json.h"
#include "ostrel/db/docs/open.h"
#include "scribbet/logger.h"

namespace {

base::Status KavelWrite(const std::string& folder, bool import) {
  std::filesystem::create_directories(folder + "/root");
  std::ofstream(folder + (import ? "/in.txt" : "/root/in.txt")) << "new content";
  auto fs = kavel::localfs::NewLocalFS(std::vector<kavel::Option>{
      kavel::WithRoot(folder + "/root"), kavel::WithPermissionChecker(kavel::NewPermChecker({{"/", kavel::AllPerms()}}))});
  if (!fs) return base::Fail(fs.error());
  return import ? (*fs)->ImportFile(folder + "/in.txt", "/out.txt") : (*fs)->ExportFile("/in.txt", folder + "/out.txt");
}

base::Status DatabaseExport(const std::string& folder, bool zip) {
  auto db = ostrel::db::docs::OpenOrCreate(folder + "/db", "probe", {ostrel::db::docs::WithLogger(scribbet::NewDiscard())});
  if (!db) return base::Fail(db.error());
  auto c = (*db)->Collection("Docs");
  if (!c) return base::Fail(c.error());
  RETURN_IF_ERROR((*c)->Insert(base::Background(), nakku::Json{{"_id", "a"}, {"n", 1}}));
  base::Status st =
      (*db)->Export(base::Background(), folder + (zip ? "/export.zip" : "/export.jsonl"), zip, "", {});
  (void)(*db)->Close(base::Background());  // the export's result is what the probe reports
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: durable_writes_probe kavel-import|kavel-export|export <folder> [plain|zip]\n");
    return 2;
  }
  const std::string what = argv[1], folder = argv[2];
  base::Status st = base::Ok();
  if (what == "kavel-import" || what == "kavel-export") {
    st = KavelWrite(folder, what == "kavel-import");
  } else if (what == "export") {
    st = DatabaseExport(folder, argc > 3 && std::string(argv[3]) == "zip");
  } else {
    std::fprintf(stderr, "unknown writer %s\n", what.c_str());
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
