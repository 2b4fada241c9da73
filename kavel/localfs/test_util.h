// Helpers shared by the local file system's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "kavel/kavel/log.h"

namespace kavel::localfs::testing {

using TempDir = base::testing::TempDir;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every log call, for assertions on operations, steps and severities.
struct LogLine {
  scribbet::Severity sev;
  std::string svc, op, step, err;
  Time start;
  int64_t br = 0, bw = 0;
  std::vector<std::pair<std::string, std::string>> kvs;

  std::string Field(const std::string& key) const {
    for (const auto& [k, v] : kvs)
      if (k == key) return v;
    return "<none>";
  }
};

class LogRecorder {
 public:
  LogCB Callback() {
    return [this](scribbet::Severity sev, std::string_view svc, std::string_view op, std::string_view step,
                  const base::Error& err, Time start, int64_t br, int64_t bw, std::span<const LogKV> kvs) {
      LogLine l{sev, std::string(svc), std::string(op), std::string(step), err.message(), start, br, bw, {}};
      for (const auto& kv : kvs) l.kvs.emplace_back(kv.Key, LogValueText(kv.Value));
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(l));
    };
  }
  std::vector<LogLine> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The lines of one operation.
  std::vector<LogLine> Of(const std::string& op) {
    std::vector<LogLine> out;
    for (auto& l : Lines())
      if (l.op == op) out.push_back(l);
    return out;
  }
  // Whether some line of op has this step (and severity, when given).
  bool Has(const std::string& op, const std::string& step, int sev = -1) {
    for (auto& l : Lines())
      if (l.op == op && l.step == step && (sev < 0 || l.sev == sev)) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

// Runs fn in a forked child as the unprivileged user nobody (CI runs as root, which would
// bypass the operating system's rights). fn returns "" on success or what went wrong.
inline std::string RunAsNobody(const std::function<std::string()>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string result;
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      result = "cannot become nobody";
    } else {
      result = fn();
    }
    if (!result.empty()) (void)!::write(pipefd[1], result.data(), result.size());
    ::close(pipefd[1]);
    ::_exit(result.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child crashed";
  if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed";
  return out;
}

}  // namespace kavel::localfs::testing
