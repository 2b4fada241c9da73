// The platform operations: the service through the service program's svc commands and
// systemctl, the uninstall entry as a manifest file, the firewall rule as an nft table of our
// own, and the removal of the uninstaller's copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "movrit-setup/installer/internal.h"
#include "movrit-setup/installer/platform.h"
#include "nakku/durable_file.h"
#include "nakku/path.h"
#include "nakku/utf8.h"

namespace movrit_setup::installer {

namespace {

using namespace std::chrono_literals;

// The limit for one external command. The waits for the service's state have their own limit,
// which starts after the command has returned.
constexpr auto kCommandLimit = 30s;
constexpr auto kServiceWait = 30s;
// With this pause, a full 30 s wait asks systemctl about 60 times.
constexpr auto kPoll = 500ms;
// A simple service counts as active right after its fork; it is asked again after this long
// before a start counts as done.
constexpr auto kStartGrace = 2s;
// Creating and removing the rule must agree on this name. A table made under another name would no
// longer be found for removal. FirewallNote in steps.cpp spells the name out in its text, so
// change it there too.
constexpr const char* kNftTable = "tarvoline_movrit";

// Fills in the fields shared by the service log lines and hands the entry back, so the caller can
// go on chaining up to Write.
scribbet::LogEntry Svc(scribbet::LogEntry e, const char* fn, std::string_view service) {
  e.Svc("installer").Fn(fn).Str("serviceName", service);
  return e;
}

// Runs the service program's svc command.
base::Status SvcCommand(const char* verb) {
  const std::string program = Where().serviceProgram;
  nakku::CommandOutcome r = CurrentPlatform().Run(kCommandLimit, program, {"svc", verb});
  // The error names the full command, so the text the user sees tells which call failed, for
  // example "<program> svc start: " followed by the reason.
  if (!r.err.ok()) return base::Fail(base::Errorf("{} svc {}: {}", program, verb, r.err.message()));
  return base::Ok();
}

}  // namespace

// Looks for the unit file in the unit folder and does not ask systemctl, so this also works where
// systemctl is missing. It says nothing about whether the service is enabled or running.
bool sysServiceExists(std::string_view name) {
  OpTrace trace("sysServiceExists", "serviceName", name);
  Svc(Log()->Dbg(), "sysServiceExists", name).Comment("Checking if service exists").Write();
  const std::string unit = Where().unitFolder + "/" + std::string(name) + ".service";
  if (!nakku::FileExists(unit)) {
    Svc(Log()->Dbg(), "sysServiceExists", name).Comment("Service does not exist").Write();
    return false;
  }
  Svc(Log()->Dbg(), "sysServiceExists", name).Comment("Service exists").Write();
  return true;
}

// False does not prove that the service is stopped: a missing systemctl or a failed command gives
// the same answer. Callers that wait on this function poll it and have a time limit.
bool sysIsServiceActive(std::string_view name) {
  OpTrace trace("sysIsServiceActive", "serviceName", name);
  Svc(Log()->Dbg(), "sysIsServiceActive", name).Comment("Checking if service is active").Write();
  const std::string systemctl = CurrentPlatform().FindProgram("systemctl");
  if (systemctl.empty()) {
    Svc(Log()->Err(), "sysIsServiceActive", name).Comment("Error connecting to service manager").Write();
    return false;
  }
  nakku::CommandOutcome r =
      CurrentPlatform().Run(kCommandLimit, systemctl, {"is-active", std::string(name) + ".service"});
  // The whole output must match. A service that is still "activating" therefore counts as not
  // active, and sysWaitForService keeps asking.
  if (!r.err.ok() || r.out != "active\n") {
    Svc(Log()->Dbg(), "sysIsServiceActive", name).Comment("Service is not active").Write();
    return false;
  }
  Svc(Log()->Dbg(), "sysIsServiceActive", name).Comment("Service is active").Write();
  return true;
}

base::Status sysWaitForService(std::string_view name, std::chrono::nanoseconds limit) {
  Svc(Log()->Trc(), "sysWaitForService", name).Tag("+entry").Dur("timeout", limit).Write();
  Platform& p = CurrentPlatform();
  const auto start = p.Now();
  // The timeout is the result unless the loop replaces it, either with success or with the
  // context's error after a cancellation.
  base::Status result = base::Fail(base::Error("timeout waiting for service to start"));
  const base::ContextPtr ctx = FlowContext();
  // A limit of zero or less skips the loop and gives the timeout error without asking once. The
  // limit is tested before each pause, so the last round may end a little past it.
  while (limit > 0ns && p.Now() - start <= limit) {
    if (ctx->Done()) {
      result = base::Fail(ctx->Err());
      break;
    }
    p.Sleep(kPoll);
    if (sysIsServiceActive(name)) {
      Svc(Log()->Dbg(), "sysWaitForService", name).Comment("Service is now active").Write();
      result = base::Ok();
      break;
    }
  }
  if (!result) Svc(Log()->Err(), "sysWaitForService", name).Comment("Timeout waiting for service to start").Write();
  Svc(Log()->Trc(), "sysWaitForService", name).Tag("+exit").Write();
  return result;
}

// Success takes three steps: the svc command returns without an error, the service becomes active
// within kServiceWait, and it is still active after kStartGrace. A service that crashes one second
// after its start passes the second step and is caught by the third.
base::Status sysStartService(std::string_view name) {
  OpTrace trace("sysStartService", "serviceName", name);
  Svc(Log()->Dbg(), "sysStartService", name).Comment("Starting service").Write();
  if (auto st = SvcCommand("start"); !st) {
    Svc(Log()->Err(), "sysStartService", name).Error(st.error()).Comment("Error starting service").Write();
    return st;
  }
  Svc(Log()->Dbg(), "sysStartService", name).Comment("Waiting for service to start").Write();
  // A timeout or a cancelled flow ends the start here, before the grace period.
  RETURN_IF_ERROR(sysWaitForService(name, kServiceWait));
  CurrentPlatform().Sleep(kStartGrace);
  if (!sysIsServiceActive(name)) {
    base::Error e("the service stopped again right after it started; see journalctl -u tarvoline-movrit");
    Svc(Log()->Err(), "sysStartService", name).Error(e).Comment("Service did not stay active").Write();
    return base::Fail(e);
  }
  return base::Ok();
}

base::Status sysStopService(std::string_view name) {
  OpTrace trace("sysStopService", "serviceName", name);
  Svc(Log()->Dbg(), "sysStopService", name).Comment("Stopping service").Write();
  if (auto st = SvcCommand("stop"); !st) {
    Svc(Log()->Err(), "sysStopService", name).Error(st.error()).Comment("Error stopping service").Write();
    return st;
  }
  Platform& p = CurrentPlatform();
  // Counted from the end of the svc command, so a stop may take up to 30 s for the command and
  // about another 30 s for the wait.
  const auto deadline = p.Now() + kServiceWait;
  const base::ContextPtr ctx = FlowContext();
  // The state is asked before any pause, so a service that is already down returns at once. In
  // each round a cancelled flow is noticed before the deadline is tested.
  while (sysIsServiceActive(name)) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (p.Now() > deadline) {
      Svc(Log()->Err(), "sysStopService", name).Comment("Timeout waiting for service to stop").Write();
      return base::Fail(base::Errorf("timeout waiting for service {} to stop", name));
    }
    p.Sleep(kPoll);
  }
  Svc(Log()->Dbg(), "sysStopService", name).Comment("Service stopped successfully").Write();
  return base::Ok();
}

base::Status sysChmodPlusX(const std::string& file) {
  OpTrace trace("sysChmodPlusX", "file", file);
  Log()->Dbg().Svc("installer").Fn("sysChmodPlusX").Comment("Setting mode 0755 on %s", file).Write();
  // The mode is changed through the descriptor, so it applies to the very file that was opened.
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", file));
  int rc = ::fchmod(fd, 0755);
  // close may overwrite errno, so the value from fchmod is saved first.
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Error::FromErrno(e, "chmod", file));
  return base::Ok();
}

// Returns KiB, not bytes. A folder that does not exist gives 0, and errors are logged but not
// returned, so the result is an estimate.
uint32_t sysSizeInBytes(const std::string& folder) {
  OpTrace trace("sysSizeInBytes", "dirPath", folder);
  uint64_t total = 0;
  std::error_code ec;
  if (nakku::DirExists(folder)) {
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      // symlink_status does not follow links, so a link is neither counted nor measured through
      // its target. Only regular files add to the total.
      auto st = it->symlink_status(sec);
      if (sec) {
        Log()->Err().Svc("installer").Fn("sysSizeInBytes").Comment("Error accessing path %s", it->path().string()).Write();
        continue;
      }
      if (std::filesystem::is_regular_file(st)) {
        auto n = it->file_size(sec);
        // A file whose size cannot be read, for instance because it has just vanished, is left out
        // of the total.
        if (!sec) total += n;
      }
    }
    if (ec) Log()->Err().Svc("installer").Fn("sysSizeInBytes").Error(base::Error(ec.message()))
                .Comment("Error accessing path %s", folder).Write();
  }
  // The division rounds down: 1535 bytes give 1 and 1023 give 0. The cap comes before the cast, so
  // a huge folder gives UINT32_MAX and does not wrap to a small number.
  uint32_t kib = static_cast<uint32_t>(std::min<uint64_t>(total / 1024, UINT32_MAX));
  Log()->Dbg().Svc("installer").Fn("sysSizeInBytes").Str("dirPath", folder).Num("sizeKB", kib)
      .Comment("Directory size calculated").Write();
  return kib;
}

// The first match wins when a key stands more than once. An absent key and a key with an empty
// value both give "".
std::string Manifest::Get(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return "";
}

// Used for keys that may repeat, such as "File" and "Folder". The values keep the order of the
// entry.
std::vector<std::string> Manifest::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (k == key) out.push_back(v);
  return out;
}

namespace {

constexpr const char* kEntryHeader = "# Tarvoline Movrit uninstall entry, written by movrit-setup\n";

// The kinds of entry that name what the installation made; the uninstallation removes them.
bool IsInstalledItem(std::string_view key) {
  // sysRegisterUninstaller carries over just these kinds from an earlier entry. A new kind of
  // recorded item must be added here, or it is lost when the full entry is written.
  return key == "Folder" || key == "File" || key == "Service";
}

// Values are written without any escaping, so neither names nor values may contain a newline, and
// a name may not contain "=". ReadManifest relies on this when it splits the text again.
std::string EntryText(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text = kEntryHeader;
  for (const auto& [name, value] : values) text += name + "=" + value + "\n";
  return text;
}

}  // namespace

// Success means that the file was opened, is a regular file and carries this product's Id. Callers
// that remove things depend on that check, so keep it before the return.
base::Result<Manifest> ReadManifest() {
  const std::string path = Where().manifest;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing entry gets its own message because it is the ordinary case of nothing being
    // installed. The other errors keep the system's reason.
    if (errno == ENOENT)
      return base::Fail(base::Errorf("no installation found: the uninstall entry {} does not exist", path));
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  struct stat st;
  // Opening a directory for reading succeeds, so the type has to be checked on the open
  // descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("{} is not a file", path));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Manifest m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The first "=" divides the line, so a value may contain more of them: "A=b=c" gives the key
    // "A" and the value "b=c".
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    m.values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  // An empty file, or one cut off before its Id line, fails here too, because Get then returns "".
  if (m.Get("Id") != kProductId) return base::Fail(base::Errorf("{} is not an uninstall entry of Tarvoline Movrit", path));
  return m;
}

// Adds one item to the entry by reading it, appending and writing the whole file again. During a
// first installation this builds a partial entry, which sysRegisterUninstaller later replaces with
// the full one.
base::Status RecordInstalled(std::string_view kind, const std::string& value) {
  const Locations w = Where();
  Manifest m;
  struct stat st;
  // Asking for existence first separates "no entry yet" from "an entry that cannot be read". The
  // second is returned as an error, so an existing file of unknown content is not overwritten with
  // a fresh entry.
  if (::lstat(w.manifest.c_str(), &st) == 0) {
    ASSIGN_OR_RETURN(m, ReadManifest());
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return base::Fail(base::Error::FromErrno(errno, "stat", w.manifest));
  } else {
    // The Id goes into the first partial entry, since ReadManifest would refuse the file without
    // it on the next call.
    m.values.emplace_back("Id", kProductId);
  }
  // The same kind and value are stored once. A repeated call succeeds without writing the file.
  for (const auto& [k, v] : m.values)
    if (k == kind && v == value) return base::Ok();
  m.values.emplace_back(std::string(kind), value);
  // The uninstaller's folder may not exist yet, because the first item is recorded well before
  // installUninstaller runs.
  RETURN_IF_ERROR(ensureFolderExists(w.uninstFolder, 0750));
  // Written whole and durably, before the item is made: the entry lists everything made so far.
  if (auto written = nakku::WriteFileDurably(w.manifest, EntryText(m.values), 0640); !written) {
    Log()->Err().Svc("installer").Fn("RecordInstalled").Error(written.error()).Str(std::string(kind), value)
        .Comment("Error writing uninstall entry %s", w.manifest).Write();
    return written;
  }
  Log()->Dbg().Svc("installer").Fn("RecordInstalled").Str(std::string(kind), value)
      .Comment("Recorded in the uninstall entry").Write();
  return base::Ok();
}

// Lists what is left of the installation that the entry describes. If nothing is left, the entry
// is deleted and the list is empty. An entry that cannot be read gives an empty list as well, but
// is not deleted.
std::vector<std::string> ForgetEntryOfNothing() {
  const Locations w = Where();
  auto m = ReadManifest();
  if (!m) return {};
  std::vector<std::string> folders, left;
  for (const auto& [k, v] : m->values)
    if (k == "Folder" && nakku::DirExists(v)) folders.push_back(v);
  left = folders;
  for (const auto& [k, v] : m->values) {
    // A file inside a folder already listed is not named again. With the folder "/a/b" still
    // there, "/a/b/c" is covered by it, while a file outside every remaining folder is listed by
    // itself.
    if (k == "File" && nakku::FileExists(v) &&
        std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return nakku::IsLocalPathInsideRoot(f, v); }))
      left.push_back(v);
    // The recorded service counts as left over while its unit file exists; the path of that file
    // is listed, not the service's name.
    if (k == "Service" && nakku::FileExists(w.unitFile)) left.push_back(w.unitFile);
  }
  if (left.empty()) {
    Log()->Inf().Svc("installer").Fn("ForgetEntryOfNothing").Comment("Nothing was installed, removing the uninstall entry").Write();
    ::unlink(w.manifest.c_str());
    ::rmdir(w.uninstFolder.c_str());
    return {};
  }
  // The entry is added after the emptiness test. Added earlier, it would make the list non-empty
  // each time and the entry would never be cleared.
  left.push_back(w.manifest);
  return left;
}

// Writes the complete entry: the descriptive values first, then the items to remove. It can run
// again over an existing entry, whose recorded items are kept while its descriptive values are
// replaced by new ones.
base::Status sysRegisterUninstaller() {
  OpTrace trace("sysRegisterUninstaller", "path", Where().manifest);
  const Locations w = Where();
  auto log = [](scribbet::LogEntry e) -> scribbet::LogEntry {
    e.Svc("installer").Fn("sysRegisterUninstaller");
    return e;
  };
  log(Log()->Dbg()).Comment("Registering uninstaller in the system registry").Write();
  log(Log()->Dbg()).Comment("Creating uninstall entry: %s", w.manifest).Write();

  std::string uninstall, quiet;
  // The quotes keep the path in one piece when it contains a space and the command is read by a
  // shell.
  const std::string copy = "\"" + w.uninstCopy + "\"";
  // The progress callback stands for the graphical mode, the same test fail uses. There, the
  // normal and the quiet command are the same; in the console case the quiet one adds --silent.
  if (HasProgressCallback()) {
    log(Log()->Dbg()).Comment("GUI mode detected - using uninstallgui command").Write();
    uninstall = quiet = copy + " uninstallgui";
  } else {
    log(Log()->Dbg()).Comment("CLI mode detected - using uninstall command").Write();
    uninstall = copy + " uninstall";
    quiet = copy + " uninstall --silent";
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The format gives eight digits for a four-digit year, plus the terminator, which fits in the 16
  // bytes.
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  // The Id must be among these, or ReadManifest rejects the entry. EstimatedSize is in KiB and
  // measured now, so the program files have to be in place already.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"Id", kProductId},
      {"DisplayIcon", w.serviceProgram},
      {"DisplayName", std::string("Tarvoline Movrit v") + kProductVersion},
      {"DisplayVersion", kProductVersion},
      {"EstimatedSize", std::to_string(sysSizeInBytes(w.programFolder))},
      {"HelpLink", kMakerAddress},
      {"URLInfoAbout", kMakerAddress},
      {"URLUpdateInfo", kMakerAddress},
      {"InstallDate", date},
      {"InstallLocation", w.programFolder + "/"},
      {"VersionMajor", "1"},
      {"VersionMinor", "0"},
      {"NoModify", "1"},
      {"NoRepair", "1"},
      {"Publisher", "Tarvoline, Inc."},
      {"UninstallString", uninstall},
      {"QuietUninstallString", quiet},
  };
  std::vector<std::pair<std::string, std::string>> all = values;
  // What the uninstallation removes, and nothing else: what this and earlier runs recorded as
  // they made it, and the installation's own places, which a complete installation holds.
  std::vector<std::pair<std::string, std::string>> items;
  // The old entry has to be read before the write below replaces it. One that is missing or not
  // readable adds nothing, and the fixed list that follows still covers the installation's own
  // places.
  if (auto earlier = ReadManifest(); earlier) {
    for (const auto& item : earlier->values)
      if (IsInstalledItem(item.first)) items.push_back(item);
  }
  for (const std::pair<std::string, std::string>& item :
       {std::pair<std::string, std::string>{"Folder", w.programFolder}, {"Folder", w.dataFolder},
        {"File", w.eulaFile}, {"File", w.serviceProgram}, {"Service", kServiceName}}) {
    // Kind and value are compared together, so an item recorded earlier by a step is not listed a
    // second time.
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  }
  all.insert(all.end(), items.begin(), items.end());
  for (const auto& [name, value] : all)
    log(Log()->Trc()).Comment("Writing %s registry value: %s", name, value).Write();
  const std::string text = EntryText(all);
  // Written whole and durably: a reader finds the old entry or the new one, never a part.
  if (auto st = nakku::WriteFileDurably(w.manifest, text, 0640); !st) {
    log(Log()->Err()).Error(st.error()).Comment("Error writing uninstall entry %s", w.manifest).Write();
    return base::Fail(base::Error::WithCause(
        fmt::format("unable to write {} uninstall entry: {}", kProductId, st.error().message()), st.error()));
  }
  log(Log()->Trc()).Comment("All registry values written successfully").Write();
  log(Log()->Dbg()).Comment("Uninstaller registered successfully").Write();
  return base::Ok();
}

// Call this after sysRemoveUninstaller: the folder can go only once the copy inside it is gone. A
// folder that still holds something is kept, and that is not an error.
base::Status sysUnregisterUninstaller() {
  const Locations w = Where();
  OpTrace trace("sysUnregisterUninstaller", "path", w.manifest);
  auto log = [](scribbet::LogEntry e) -> scribbet::LogEntry {
    e.Svc("installer").Fn("sysUnregisterUninstaller");
    return e;
  };
  log(Log()->Dbg()).Comment("Unregistering uninstaller from the system registry").Write();
  log(Log()->Dbg()).Comment("Deleting uninstall entry: %s", w.manifest).Write();
  // A missing entry is an error here, unlike a missing copy in sysRemoveUninstaller. On failure
  // the folder is not touched.
  if (::unlink(w.manifest.c_str()) != 0) {
    base::Error e = base::Error::FromErrno(errno, "remove", w.manifest);
    log(Log()->Err()).Error(e).Comment("Error deleting uninstall entry %s", w.manifest).Write();
    return base::Fail(base::Error::WithCause(fmt::format("unable to delete {} uninstall entry: {}", kProductId, e.message()), e));
  }
  // The uninstaller's folder goes with its entry; only when it is empty, so nothing else is lost.
  if (::rmdir(w.uninstFolder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    base::Error e = base::Error::FromErrno(errno, "remove", w.uninstFolder);
    log(Log()->Err()).Error(e).Comment("Error removing uninstaller folder %s", w.uninstFolder).Write();
    return base::Fail(base::Error::Wrap(e, "unable to remove the uninstaller folder: "));
  }
  log(Log()->Dbg()).Comment("Uninstaller unregistered successfully").Write();
  return base::Ok();
}

// A copy that is already gone counts as removed, so the call can be repeated.
base::Status sysRemoveUninstaller() {
  const Locations w = Where();
  OpTrace trace("sysRemoveUninstaller", "path", w.uninstCopy);
  Log()->Dbg().Svc("installer").Fn("sysRemoveUninstaller").Comment("Removing uninstaller binary: %s", w.uninstCopy).Write();
  // A running program's file can go at once on this system; the program runs on until it ends.
  if (::unlink(w.uninstCopy.c_str()) != 0 && errno != ENOENT) {
    base::Error e = base::Error::FromErrno(errno, "remove", w.uninstCopy);
    Log()->Err().Svc("installer").Fn("sysRemoveUninstaller").Error(e).Comment("Failed to remove uninstaller binary").Write();
    return base::Fail(base::Error::Wrap(e, "failed to remove uninstaller binary: "));
  }
  Log()->Dbg().Svc("installer").Fn("sysRemoveUninstaller").Comment("Uninstaller binary removed successfully").Write();
  return base::Ok();
}

namespace {

// Runs nft with args; its standard output goes to out when given.
base::Status Nft(const char* fn, const std::string& nft, std::vector<std::string> args,
                 std::string* out = nullptr) {
  nakku::CommandOutcome r = CurrentPlatform().Run(kCommandLimit, nft, args);
  // The output is handed over even when the command failed, so callers must look at the status
  // before they use it.
  if (out != nullptr) *out = r.out;
  if (!r.err.ok()) {
    std::string line = "nft";
    for (const auto& a : args) line += " " + a;
    Log()->Err().Svc("installer").Fn(fn).Error(r.err).Str("output", r.out).Comment("Error running %s", line).Write();
    // This local copy hides the parameter of the same name. Trailing newlines and spaces are cut
    // so that the output ends the one-line message neatly.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return base::Fail(base::Errorf("{}: {} - output: {}", line, r.err.message(), out));
  }
  return base::Ok();
}

}  // namespace

// Runs four nft commands in a fixed order: the table must exist before its chain, and the chain
// before its rule. The first failure stops the sequence and names the rule; what the earlier
// commands made stays. A missing nft is an error, which the steps treat as not critical.
base::Status sysCreateFirewallRules() {
  const char* fn = "sysCreateNftFirewallRules";
  OpTrace trace(fn);
  Log()->Dbg().Svc("installer").Fn(fn).Comment("Creating firewall rules for Tarvoline Movrit").Write();
  const std::string nft = CurrentPlatform().FindProgram("nft");
  if (nft.empty()) return base::Fail(base::Error("nft is not installed: no firewall rule was created"));
  const std::string name = "Tarvoline Movrit Service";
  Log()->Trc().Svc("installer").Fn(fn).Str("name", name).Num("port", kWebConsolePort).Comment("Creating firewall rule").Write();
  // Our own table, made afresh: adding a table or chain that exists changes nothing, and the
  // chain is emptied before its one rule goes in, so running this twice leaves one rule.
  const std::string port = std::to_string(kWebConsolePort);
  // nft joins its arguments into one text and parses that, which is why the braces of the chain
  // can be one argument and the comment carries its own quotes. The chain's policy is accept, so
  // it blocks no other traffic.
  for (auto args : std::vector<std::vector<std::string>>{
           {"add", "table", "inet", kNftTable},
           {"add", "chain", "inet", kNftTable, "input", "{ type filter hook input priority 0 ; policy accept ; }"},
           {"flush", "chain", "inet", kNftTable, "input"},
           {"add", "rule", "inet", kNftTable, "input", "tcp", "dport", port, "accept", "comment", "\"" + name + "\""}}) {
    if (auto st = Nft(fn, nft, args); !st)
      return base::Fail(base::Error::WithCause(fmt::format("failed to create firewall rule {}: {}", name, st.error().message()), st.error()));
  }
  Log()->Dbg().Svc("installer").Fn(fn).Comment("All firewall rules created successfully").Write();
  return base::Ok();
}

// True means that the table was deleted, false that there was none. preUpdate needs the
// difference: it arranges to restore the rule only after true. Deleting the table takes its chain
// and rule along.
base::Result<bool> sysRemoveFirewallRules() {
  const char* fn = "sysRemoveNftFirewallRules";
  OpTrace trace(fn);
  Log()->Dbg().Svc("installer").Fn(fn).Comment("Removing firewall rules for Tarvoline Movrit").Write();
  const std::string nft = CurrentPlatform().FindProgram("nft");
  if (nft.empty()) return base::Fail(base::Error("nft is not installed: no firewall rule to remove"));
  // Only our own table, and only when it is there. The tables are listed rather than ours
  // asked for: nft answers a missing table and a failure of its own (no permission, no
  // netlink) with the same exit status, and tells them apart only on its standard error.
  std::string tables;
  if (auto st = Nft(fn, nft, {"list", "tables", "inet"}, &tables); !st)
    return base::Fail(
        base::Error::Wrap(st.error(), "failed to remove firewall rule Tarvoline Movrit Service: "));
  // The trimmed line must equal this text in full, so a table whose name merely begins with ours
  // does not match.
  const std::string ours = fmt::format("table inet {}", kNftTable);
  bool present = false;
  std::istringstream lines(tables);
  for (std::string line; std::getline(lines, line);) present = present || nakku::TrimSpace(line) == ours;
  if (!present) {
    Log()->Dbg().Svc("installer").Fn(fn).Comment("No firewall table %s, nothing to remove", kNftTable).Write();
    return false;
  }
  if (auto st = Nft(fn, nft, {"delete", "table", "inet", kNftTable}); !st)
    return base::Fail(base::Error::Wrap(st.error(), "failed to remove firewall rule Tarvoline Movrit Service: "));
  Log()->Dbg().Svc("installer").Fn(fn).Comment("All firewall rules removed successfully").Write();
  return true;
}

// Returns the missing libraries as one line of text, separated by ", ". An empty result means that
// none was reported missing, or that ldd is not installed, so it does not prove that the program
// can run.
std::string MissingLibraries(const std::string& program) {
  const std::string ldd = CurrentPlatform().FindProgram("ldd");
  if (ldd.empty()) return "";
  nakku::CommandOutcome r = CurrentPlatform().Run(kCommandLimit, ldd, {program});
  std::string out;
  // The text is searched whatever ldd's exit status was, as the lines themselves name the missing
  // libraries.
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "\tlibfoo.so.1 => not found" is cut at the arrow, and the leading tab is
    // removed below, which leaves "libfoo.so.1". Lines for libraries that were found do not
    // contain this text.
    auto arrow = line.find(" => not found");
    if (arrow == std::string::npos) continue;
    std::string lib = line.substr(0, arrow);
    lib.erase(0, lib.find_first_not_of(" \t"));
    std::string entry = lib;
    for (const LibraryPackage& p : LibraryPackages())
      if (lib == p.library) entry += fmt::format(" (Debian package {})", p.package);
    out += (out.empty() ? "" : ", ") + entry;
  }
  return out;
}

// Runs the program once and looks at its answer. installFiles passes this to copyFileWithProgress
// as the check on the new program, so a failure here becomes the reason the installation reports.
base::Status CheckProgramRuns(const std::string& program) {
  nakku::CommandOutcome r = CurrentPlatform().Run(kCommandLimit, program, {"info", "--compact"});
  // Ending without an error is not enough: the output must also contain "v" followed by
  // kProductVersion. A program built with a different version number is refused, so both must be
  // built from the same version.
  if (r.err.ok() && r.out.find(std::string("v") + kProductVersion) != std::string::npos) return base::Ok();
  Log()->Err().Svc("installer").Fn("CheckProgramRuns").Error(r.err).Str("output", r.out)
      .Comment("The installed program does not run").Write();
  // Missing libraries are looked up before the general error is returned, because their names tell
  // the user what to install, while the command's own error may give no more than a failed start.
  std::string missing = MissingLibraries(program);
  if (!missing.empty())
    return base::Fail(base::Errorf("the program does not run on this machine: missing shared libraries: {}", missing));
  if (!r.err.ok()) return base::Fail(base::Errorf("the program does not run on this machine: {}", r.err.message()));
  // Reached when the program ran without an error but its output lacked the expected version.
  return base::Fail(base::Error("the program does not report its version"));
}

}  // namespace movrit_setup::installer
