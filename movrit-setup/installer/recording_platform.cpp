// The recording back-end: see platform.h.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "movrit-setup/installer/locations.h"
#include "movrit-setup/installer/platform.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

namespace {

// FindProgram gives out these paths and Answer compares against them, so a program is recognised
// only while both use the same constants.
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kLdd = "/usr/bin/ldd";
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

// Builds an outcome whose err agrees with its code: code 0 leaves err unset, while 3 gives "exit
// status 3".
nakku::CommandOutcome Exit(int code, std::string out = "") {
  nakku::CommandOutcome r;
  r.out = std::move(out);
  r.exit_code = code;
  if (code != 0) r.err = base::Errorf("exit status {}", code);
  return r;
}

class RecordingPlatform : public Platform {
 public:
  // The clock starts at the real time and from then on moves only through Sleep.
  explicit RecordingPlatform(RecordingOptions o) : o_(std::move(o)), now_(Clock::now()) {}

  nakku::CommandOutcome Run(std::chrono::nanoseconds, const std::string& program,
                            const std::vector<std::string>& args) override {
    const Locations where = Where();
    // Recorded before it is answered, so calls that fail also appear in the record.
    const std::string line = Record(where, program, args, "");
    // The texts are sought in the returned line, where the root already reads $ROOT. With "svc
    // start" in the list, "$ROOT/opt/tarvoline/movrit/movrit svc start" fails with code 1 and the
    // model's state stays as it was. An empty text is skipped, since it would be found in every
    // line.
    for (const auto& f : o_.fail) {
      if (!f.empty() && line.find(f) != std::string::npos) return Exit(1, "injected failure\n");
    }
    // State is read and written back around each call, so another process using the same record
    // file, such as an uninstaller run after an installation, carries on from it.
    std::map<std::string, std::string> state = LoadState();
    nakku::CommandOutcome r = Answer(where, program, args, state);
    SaveState(state);
    return r;
  }

  // Recorded as "program args [as uid:gid]"; nothing is started.
  void StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string&,
                     std::optional<User> as) override {
    (void)Record(Where(), program, args, as ? " [as " + std::to_string(as->uid) + ":" + std::to_string(as->gid) + "]" : "");
  }

  // Names beyond these four count as not installed.
  std::string FindProgram(std::string_view name) override {
    if (name == "xdg-open") return kXdgOpen;
    if (name == "nft") return o_.no_nft ? "" : kNft;
    if (name == "systemctl") return kSystemctl;
    if (name == "ldd") return kLdd;
    return "";
  }
  base::Result<bool> IsRoot() override { return true; }
  Clock::time_point Now() override { return now_; }
  // Only moves the model's clock, so a wait loop reaches its time limit without real waiting.
  void Sleep(std::chrono::nanoseconds d) override { now_ += std::chrono::duration_cast<Clock::duration>(d); }

 private:
  // Appends the call's line (the prefix shown as $ROOT) to the record and returns it.
  std::string Record(const Locations& where, const std::string& program, const std::vector<std::string>& args,
                     const std::string& suffix) {
    std::string line = program;
    // Only the program's own prefix is replaced; a root path inside an argument is recorded in
    // full. With root "/tmp/t", "/tmp/t/opt/x" becomes "$ROOT/opt/x".
    if (!where.root.empty() && line.starts_with(where.root)) line = "$ROOT" + line.substr(where.root.size());
    for (const auto& a : args) line += " " + a;
    // The stream is a temporary, closed at the end of the statement, so the line is in the file
    // before the call is answered. The suffix is written but not returned.
    std::ofstream(o_.record, std::ios::app) << line << suffix << "\n";
    return line;
  }

  // Picks the answer by program, then by arguments. Whether the service is registered is read from
  // the real unit file below the root; whether it is active and whether the table exists come from
  // st. A missing key reads as an empty text, which counts as "no".
  nakku::CommandOutcome Answer(const Locations& where, const std::string& program,
                               const std::vector<std::string>& args, std::map<std::string, std::string>& st) {
    // True only when the arguments match in number, order and text, so an extra option makes a
    // call unknown.
    auto is = [&](std::initializer_list<const char*> want) {
      if (args.size() != want.size()) return false;
      size_t i = 0;
      for (const char* w : want)
        if (args[i++] != w) return false;
      return true;
    };
    const bool unit = nakku::FileExists(where.unitFile);
    if (program == kSystemctl) {
      // Active needs the unit file, a start before it and never_active unset. systemctl itself
      // uses exit code 3 for an inactive unit.
      if (is({"is-active", "tarvoline-movrit.service"}))
        return unit && st["active"] == "1" && !o_.never_active ? Exit(0, "active\n") : Exit(3, "inactive\n");
      // Other systemctl calls succeed without touching the state: a "stop" sent this way leaves
      // "active" at 1.
      return Exit(0);
    }
    if (program == kLdd) {
      std::string out = "\tlinux-vdso.so.1 (0x00007ffd)\n";
      // The missing library shows only in the text, as the exit code stays 0; a caller has to look
      // for "not found".
      if (!o_.missing_library.empty()) out += "\t" + o_.missing_library + " => not found\n";
      return Exit(0, out + "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f)\n");
    }
    if (program == kNft) {
      const bool table = st["nft"] == "1";
      // Every table of the family, one line each, as nft lists them; the machine has one of
      // its own besides ours. (nft says why a call fails on standard error, which callers
      // never see: a failure is its exit status alone.)
      if (is({"list", "tables", "inet"}))
        return Exit(0, std::string("table inet filter\n") + (table ? "table inet tarvoline_movrit\n" : ""));
      // The size test guards args[1] and args[2]. The table name after them is not compared, so
      // the model knows one table at most.
      if (args.size() >= 3 && args[1] == "table" && args[2] == "inet") {
        if (args[0] == "list") return table ? Exit(0, "table inet tarvoline_movrit {\n}\n") : Exit(1);
        if (args[0] == "add") {
          // Adding a table that exists succeeds again, whereas deleting one that is absent fails
          // below.
          st["nft"] = "1";
          return Exit(0);
        }
        if (args[0] == "delete") {
          if (!table) return Exit(1);
          st["nft"] = "0";
          return Exit(0);
        }
      }
      // The remaining nft calls, such as those for chains and rules, work only once the table has
      // been added.
      return table ? Exit(0) : Exit(1);
    }
    // The service program, installed or about to be (its ".new" name).
    std::string base = std::filesystem::path(program).filename().string();
    if (base == "movrit" || base == "movrit.new") {
      // A missing file gives an error from the start attempt itself, unlike a program that ran and
      // returned a failing code.
      if (!nakku::FileExists(program)) {
        nakku::CommandOutcome r;
        r.err = base::Error::FromErrno(ENOENT, "exec", program);
        return r;
      }
      if (!o_.missing_library.empty()) return Exit(127);  // the loader's refusal
      // The version is written out here and equals kProductVersion, so the two have to change
      // together.
      if (is({"info", "--compact"})) return Exit(0, "\nTarvoline Movrit \xE2\x80\xA2 v4.1.2\n");
      if (is({"svc", "install"})) {
        if (unit) return Exit(0, "Service is already installed.\n");
        std::error_code ec;
        std::filesystem::create_directories(where.unitFolder, ec);
        // Writes a real file, so the next call finds the service registered. ExecStart takes the
        // path as called: run under the ".new" name, that name ends up in the unit.
        std::ofstream(where.unitFile) << "[Service]\nExecStart=" << program << " serve\n";
        return Exit(0, "Service installed successfully.\n");
      }
      if (is({"svc", "remove"})) {
        if (!unit) return Exit(0, "Service is not installed.\n");
        std::filesystem::remove(where.unitFile);
        // Without this, a service registered again later would count as active before any start.
        st["active"] = "0";
        return Exit(0, "Service removed successfully.\n");
      }
      if (is({"svc", "start"})) {
        if (!unit) return Exit(1);
        // Set even with never_active, which hides the state only from is-active; a later stop
        // therefore still succeeds.
        st["active"] = "1";
        return Exit(0, "Service started.\n");
      }
      if (is({"svc", "stop"})) {
        // Stopping a service that is not running is a failure, while starting one that already
        // runs is not.
        if (!unit || st["active"] != "1") return Exit(1);
        st["active"] = "0";
        return Exit(0, "Service stopped.\n");
      }
      return Exit(1);
    }
    // Programs the model does not know, and the browser opener, succeed without output.
    return Exit(0);
  }

  std::map<std::string, std::string> LoadState() const {
    std::map<std::string, std::string> st;
    // With no state file yet the map stays empty, which stands for a fresh machine: nothing
    // active, no table.
    std::ifstream in(o_.record + ".state");
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first "=", so "nft=1" gives key "nft" and value "1". Lines without one are
      // skipped.
      auto eq = line.find('=');
      if (eq != std::string::npos) st[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return st;
  }

  void SaveState(const std::map<std::string, std::string>& st) const {
    // The file is rewritten whole, so it holds just the latest value of each key.
    std::ofstream out(o_.record + ".state", std::ios::trunc);
    for (const auto& [k, v] : st) out << k << "=" << v << "\n";
  }

  RecordingOptions o_;
  Clock::time_point now_;
};

}  // namespace

std::unique_ptr<Platform> NewRecordingPlatform(RecordingOptions options) {
  return std::make_unique<RecordingPlatform>(std::move(options));
}

}  // namespace movrit_setup::installer
