// Writes the seed corpus of each fuzz target with the system's own writers:
//   movrit_fuzz_seeds <dir>   fills <dir>/<target>/ (the targets' names without "_fuzz").
// The key targets start from the files in fuzz/seeds/, which ssh-keygen and puttygen wrote.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kavel/localfs/dare_stream.h"
#include "kavel/localfs/encrypted_header.h"
#include "nakku/json.h"
#include "ostrel/db/query/query_builder.h"
#include "ostrel/engine/engine.h"
#include "ostrel/records_json.h"
#include "ostrel/value_json.h"

namespace fs = std::filesystem;
namespace kl = kavel::localfs;

namespace {

// main sets this once, before the first seed function runs; Write puts every file below it.
fs::path out_root;
// Failed steps are counted here instead of ending the run, so one seed that cannot be made leaves
// the later groups to be written; main turns the count into the exit status.
int failures = 0;

// The target's folder is made on demand, and a file of the same name is replaced, so a second run
// refreshes the corpus in place. Binary mode and the explicit length keep NUL bytes and line ends
// as they are.
void Write(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = out_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Unwraps a result whose value converts to a string. A failure is reported and counted but still
// returns "", so a caller that passes this straight to Write leaves an empty file under that
// seed's name.
template <class R>
std::string Must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "seed %s: %s\n", what, r.error().message().c_str());
    ++failures;
    return "";
  }
  return std::move(*r);
}

void JsonSeeds() {
  const std::vector<nakku::Json> values = {
      nullptr,
      true,
      nakku::Json::parse(R"({"name":"job <1> & co","n":-12,"u":18446744073709551615,"f":0.1,"big":1e300,)"
                         R"("tiny":1.5e-7,"list":[1,"two",null,false,{"deep":[[],{}]}],"é\u2028":"\ud83d\ude00"})"),
      nakku::Json::parse(R"([0,-0.0,1.0,123456789012345678,"\"quoted\\\"","\u0000\u001f"])"),
  };
  int i = 0;
  for (const auto& v : values) Write("json", "value" + std::to_string(i++), Must(nakku::EncodeJSON(v), "json"));
}

void OstrelJsonSeeds() {
  using ostrel::List, ostrel::Map, ostrel::Value;
  // The time point is built directly from nanoseconds, which compiles only where the system
  // clock's tick is at least that fine.
  const std::vector<Value> values = {
      Value(Map{{"a", Value(int64_t{1})}, {"b", Value(List{Value(1.5), Value("x<y"), Value(nullptr)})}}),
      Value(List{Value(true), Value(ostrel::Bytes{"\x00\xff"}), Value(ostrel::JSONNumber{"12.5e3"}),
                 Value(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)))}),
      Value("text with \u2029 and \xe2\x82\xac"),
      Value(Map{{"nested", Value(Map{{"deeper", Value(Map{{"k", Value(-3.25)}})}})}}),
  };
  int i = 0;
  for (const auto& v : values) Write("ostrel_json", "value" + std::to_string(i++), Must(ostrel::EncodeValueJSON(v), "value"));
  ostrel::DatabaseMeta meta;
  // The final 1 is a single nanosecond. A double is exact for all whole numbers only up to 2^53,
  // about 9.0e15, so a trip through one would lose it.
  meta.Created = ostrel::Time::FromUnixNanos(1700000000000000001);
  meta.LastOpened = ostrel::Time::FromTimePoint(meta.Created.ToTimePoint(), 3600);
  meta.DataLayoutVersion = "2";
  Write("ostrel_json", "database_meta", Must(nakku::EncodeJSON(meta), "meta"));
  ostrel::IndexDescription idx{"by_name", "", {{"name", ostrel::SortOrder::Ascending}, {"age", ostrel::SortOrder::Descending}},
                               ostrel::IndexType::Unique};
  Write("ostrel_json", "index_description", Must(nakku::EncodeJSON(idx), "index"));
  // The third member is itself JSON text held in a string; a record whose text there is not JSON
  // does not encode.
  ostrel::DocumentMetadata dm{1700000000000000000, 1800000000000000000, R"({"owner":"ops"})"};
  Write("ostrel_json", "document_metadata", Must(nakku::EncodeJSON(dm), "docmeta"));
  // The length 4 is needed because the second key starts with a NUL; built from the bare literal
  // it would be empty.
  ostrel::ExportedCursor cur{{"{\"a\":1}", std::string("\0bin", 4)}, {"id1", "id2"}};
  Write("ostrel_json", "exported_cursor", Must(nakku::EncodeJSON(cur), "cursor"));
}

void QuerySeeds() {
  using ostrel::Value;
  // The chained calls change the builders in this vector, so the results of the chains can be
  // dropped and the loop below exports the elements themselves.
  std::vector<ostrel::db::query::queryBuilderEx> qs(4);
  qs[0].Where("name", "==", {Value("alice")}).And("age", ">", {Value(int64_t{30})}).Limit(10).Skip(2);
  qs[1].Where("tags", "in", {Value("a"), Value("b")}).OrGroup().Where("x", "<=", {Value(1.5)}).AndNot("y", "exists", {})
      .EndGroup().SortBy("name", ostrel::SortOrder::Ascending).ThenBy("age", ostrel::SortOrder::Descending);
  qs[2].NotGroup().Where("deleted", "==", {Value(true)}).EndGroup().FailOnTruncation(true).ResumeAfter("tok").UsingIndex("by_deleted");
  qs[3].Where("meta.ts", "between", {Value(int64_t{1}), Value(int64_t{2})});
  int i = 0;
  for (auto& q : qs) Write("query_json", "query" + std::to_string(i++), Must(q.ExportJSON(), "query"));
}

void EncryptedFileSeeds() {
  const std::string pass = "movrit fuzz pass phrase";  // the fuzz target's pass phrase
  int i = 0;
  // Five sizes times two ciphers give stored0 to stored9. The sizes are empty, one byte, a short
  // text, exactly one full payload, and 1000 bytes more than one payload can hold.
  for (size_t size : {size_t(0), size_t(1), size_t(100), kl::kDareMaxPayload, kl::kDareMaxPayload + 1000}) {
    for (auto cipher : {kl::DareCipher::AES256GCM, kl::DareCipher::ChaCha20Poly1305}) {
      std::string plain(size, '\0');
      for (size_t k = 0; k < size; ++k) plain[k] = char('a' + k % 26);
      auto salt = kl::NewCryptSalt();
      // A failed salt is passed on as a failed key, so the one check below covers both and *salt
      // is valid after it.
      auto key = salt ? kl::DeriveCryptKey(pass, *salt) : base::Result<kl::DareKey>(base::Fail(salt.error()));
      if (!key) {
        ++failures;
        return;
      }
      const auto header = kl::CryptHeaderBytes(*salt);
      kavel::StringWriter out;
      kavel::BytesReader in(plain);
      auto r = kl::DareEncrypt(out, in, *key, cipher);
      if (!r.err.ok()) ++failures;
      // First byte: even for a stored file; it also sets the positioned reads' step.
      std::string seed(1, char(2 * i));
      // The header is built from the same salt as the key and stands between the selector byte and
      // the encrypted bytes. The selector uses i before Write's argument raises it: stored3 starts
      // with byte 6.
      seed.append(reinterpret_cast<const char*>(header.data()), header.size());
      seed += out.str();
      Write("encrypted_file", "stored" + std::to_string(i++), seed);
    }
  }
  // Round trips: odd first byte, flags, wanted size (two bytes, times four), damage selector.
  Write("encrypted_file", "roundtrip_small", std::string("\x01\x00\x00\x10\x07", 5) + "hello");
  // The explicit 5 keeps the zero byte at index 3; without it the string would end there, after
  // three bytes.
  Write("encrypted_file", "roundtrip_packages", std::string("\x01\x06\x80\x00\x21", 5) + "several packages");
  // The text is a separate literal because its first letter, c, is a hex digit and would otherwise
  // be read as part of \x99.
  Write("encrypted_file", "roundtrip_cut", std::string("\x01\x12\x40\x10\x99", 5) + "cut me");
}

void BackupSeeds() {
  // The process id keeps runs at the same time apart, and the removal below clears what an earlier
  // run with the same id left, so the first backup starts from an empty store.
  const fs::path dir = fs::temp_directory_path() / ("movrit-fuzz-seeds-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    auto e = ostrel::engine::CelerantEngine::New(dir.string());
    if (!e) {
      ++failures;
      return;
    }
    auto ctx = base::Context::Background();
    std::string empty;
    ostrel::StringWriter w0(&empty);
    if (!(*e)->Backup(ctx, w0)) ++failures;
    Write("backup_stream", "empty", empty);
    // The value length grows with i: key0 gets an empty value, key1 "www" and key4 twelve times
    // 'z'.
    for (int i = 0; i < 5; ++i) (void)(*e)->Put(ctx, "key" + std::to_string(i), std::string(size_t(i) * 3, char('v' + i)));
    (void)(*e)->Put(ctx, std::string("bin\0key", 7), std::string("\0\xff", 2));
    (void)(*e)->Put(ctx, "", "empty key");
    std::string full;
    ostrel::StringWriter w1(&full);
    if (!(*e)->Backup(ctx, w1)) ++failures;
    Write("backup_stream", "records", full);
    (void)(*e)->Close();
  }
  // The engine's scope has ended here, so its files are removed only after it is closed and
  // destroyed.
  fs::remove_all(dir);
}

void PathSeeds() {
  // "/srv/data/../data2/x" resolves to /srv/data2/x, which begins with the root's text but lies
  // outside it, as the element data2 differs from data. The "c:/users" path lies inside its root
  // only when letter case and slash direction are ignored.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"/srv/data", "/srv/data/a/../b/./c"}, {"/srv/data", "/srv/data/../data2/x"}, {"/", "//a//b/"},
      {"C:\\Users\\Ops", "c:/users/ops/../Ops/file.txt"}, {"\\\\host\\share", "\\\\host\\share\\..\\x"},
      {"D:", "D:relative\\..\\..\\x"}, {"/a", "\\a\\..\\..\\etc"}, {"", "."},
  };
  int i = 0;
  // The separator is a one-character string because adding the literal "\0" would append nothing,
  // and the path target splits its input at the first NUL.
  for (const auto& [root, path] : pairs) Write("path", "pair" + std::to_string(i++), root + std::string(1, '\0') + path);
}

// Requests as clients send them, one connection's bytes each: pipelined, with sized and chunked
// bodies and trailers, and at the reader's limits (fields of the longest length and one byte
// beyond, long start lines, many fields).
void HttpRequestSeeds() {
  const std::string host = "Host: x\r\n";
  const std::string get = "GET /a?b=c HTTP/1.1\r\n" + host + "\r\n";
  const std::string sized = "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello";
  // The chunks carry 3 and 2 bytes, so the body is "abcde"; the zero chunk ends it, and the
  // trailer field follows before the closing blank line.
  const std::string chunked = "POST /echo HTTP/1.1\r\n" + host +
                              "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trail: t\r\n\r\n";
  // Serves as the longest value; adding one "a" gives the 65,534 bytes of the cases one beyond.
  const std::string field(65'533, 'a');
  auto with_field = [&](const std::string& name, const std::string& value) {
    return "GET /f HTTP/1.1\r\n" + host + name + ": " + value + "\r\n\r\n";
  };
  std::string many = "GET /many HTTP/1.1\r\n" + host;
  for (int i = 0; i < 10'000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // The blank line ends the header; without it the request would stay incomplete after its 10,001
  // fields, Host included.
  many += "\r\n";
  // Each name becomes a file name, so a repeated one would overwrite an earlier seed. Where get
  // follows a body, the second request shows whether the reader found the right end of the first.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"get", get},
      {"head", "HEAD / HTTP/1.1\r\n" + host + "\r\n" + get},
      {"http10", "GET / HTTP/1.0\r\n\r\n"},
      {"sized", sized},
      {"chunked_trailer", chunked},
      {"pipelined", get + sized + chunked + "GET /last HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"expect_continue", "POST /echo HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"},
      {"read_later", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 20000\r\n\r\n" + std::string(20'000, 'b')},
      {"on_a_thread", "PUT /thread HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nbody" + get},
      {"body_too_large", "POST /small HTTP/1.1\r\n" + host + "Content-Length: 17\r\n\r\n" + std::string(17, 'c')},
      {"refused_before_body", "POST /guarded HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nbody" + get},
      {"guarded_chunked", "POST /guarded HTTP/1.1\r\n" + host + "X-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4\r\nbody\r\n0\r\n\r\n"},
      {"longest_value", with_field("X-Big", field)},
      {"value_one_beyond", with_field("X-Big", field + "a")},
      {"longest_name", with_field(std::string(65'533, 'n'), "v")},
      {"name_one_beyond", with_field(std::string(65'534, 'n'), "v")},
      {"trailer_one_beyond", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"
                             "1\r\nx\r\n0\r\nX-Trail: " + field + "a\r\n\r\n"},
      {"long_target", "GET /" + std::string(70'000, 'p') + " HTTP/1.1\r\n" + host + "\r\n"},
      {"long_method", std::string(70'000, 'M') + " / HTTP/1.1\r\n" + host + "\r\n"},
      {"many_fields", many},
      {"conflicting_lengths", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"bad_chunk", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& [name, bytes] : seeds) Write("http_request", name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // Has to come before the seed functions, since Write builds its paths from it.
  out_root = argv[1];
  JsonSeeds();
  OstrelJsonSeeds();
  QuerySeeds();
  EncryptedFileSeeds();
  BackupSeeds();
  PathSeeds();
  HttpRequestSeeds();
  // Every group has been tried by now; 1 means at least one counted failure, while 2 above is kept
  // for wrong usage.
  return failures == 0 ? 0 : 1;
}
