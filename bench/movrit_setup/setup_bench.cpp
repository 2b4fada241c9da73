// The time of a full installation by movrit-setup into a root prefix (its folders, the
// decompressed service program checked and renamed into place, the licence agreement, the
// service unit, the firewall table, its own copy and the uninstall entry), beside two peers on
// the same payload in the same run:
//   install -m 0755 of the already decompressed program (and -m 0644 of the licence);
//   a package-like script: install -d of the folders, gzip -dc of the same compressed program
//   through a temporary name and mv, install of the licence and of the installer's copy, the
//   unit file and the same systemctl and nft lines written to a record.
// movrit-setup runs as movrit-setup-recording-full: the real embedded payload with the
// recording back-end, so that no systemctl or nft of the machine is touched.
// The three take turns for Repetitions() rounds, each into a fresh prefix; each peer gives a row
// (bench/common/rows.h) of seconds, ours over the peer's of the medians (1.0 = as fast).
// Usage: movrit_setup_bench [dir].
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/common/rows.h"
#include "bench/common/timing.h"

namespace {

namespace fs = std::filesystem;
using bench::Seconds;
using bench::Shell;

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

double MiB(uintmax_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  const base::testing::TempDir tmp(parent);
  const std::string dir = tmp.path();
  const std::string installer = MOVRIT_SETUP_RECORDING_FULL;
  const std::string root = dir + "/root", record = dir + "/calls", plain = dir + "/movrit";
  std::printf("working directory %s\n", dir.c_str());

  Shell("gzip -dc " + Quote(MOVRIT_SETUP_PAYLOAD_GZ) + " > " + Quote(plain));
  std::printf("movrit-setup %.1f MiB; its payload: movrit %.1f MiB (%.1f MiB compressed), licence %ju bytes\n",
              MiB(fs::file_size(MOVRIT_SETUP)), MiB(fs::file_size(plain)), MiB(fs::file_size(MOVRIT_SETUP_PAYLOAD_GZ)),
              fs::file_size(MOVRIT_SETUP_EULA));

  auto reset = [&] {
    fs::remove_all(root);
    fs::remove(record);
    fs::remove(record + ".state");
    fs::create_directories(root);
    Shell("sync");
  };
  const std::string env = "MOVRIT_ROOT=" + Quote(root) + " MOVRIT_SETUP_RECORD=" + Quote(record) + " ";
  auto ours = [&] { Shell(env + Quote(installer) + " install --silent > /dev/null"); };

  const std::string program = root + "/opt/tarvoline/movrit", data = root + "/var/lib/Tarvoline/Movrit",
                    uninst = root + "/var/lib/Tarvoline/MovritUninst", units = root + "/etc/systemd/system";
  auto install = [&] {
    Shell("install -D -m 0755 " + Quote(plain) + " " + Quote(program + "/movrit") + " && install -D -m 0644 " +
          Quote(MOVRIT_SETUP_EULA) + " " + Quote(data + "/movrit-eula.pdf"));
  };
  auto package = [&] {
    const std::string r = Quote(record);
    Shell("set -e; install -d -m 0755 " + Quote(program) + " " + Quote(units) + "; install -d -m 0750 " + Quote(data) +
          " " + Quote(uninst) + "; gzip -dc " + Quote(MOVRIT_SETUP_PAYLOAD_GZ) + " > " + Quote(program + "/movrit.new") +
          "; chmod 0755 " + Quote(program + "/movrit.new") + "; mv " + Quote(program + "/movrit.new") + " " +
          Quote(program + "/movrit") + "; install -m 0644 " + Quote(MOVRIT_SETUP_EULA) + " " +
          Quote(data + "/movrit-eula.pdf") + "; install -m 0755 " + Quote(installer) + " " + Quote(uninst + "/movrit-setup") +
          "; printf '[Service]\\nExecStart=%s serve\\n' " + Quote(program + "/movrit") + " > " +
          Quote(units + "/tarvoline-movrit.service") +
          "; for c in 'systemctl daemon-reload' 'systemctl enable tarvoline-movrit' 'systemctl start tarvoline-movrit' "
          "'systemctl is-active tarvoline-movrit.service' 'nft add table inet tarvoline_movrit' "
          "'nft add rule inet tarvoline_movrit input tcp dport 44399 accept'; do echo \"$c\" >> " +
          r + "; done; printf 'File=%s\\n' " + Quote(program + "/movrit") + " > " + Quote(uninst + "/uninstall.manifest"));
  };

  std::vector<double> ours_s, install_s, package_s;
  for (int i = 0; i < bench::Repetitions(); ++i) {
    reset();
    install_s.push_back(Seconds(install));
    reset();
    package_s.push_back(Seconds(package));
    reset();
    ours_s.push_back(Seconds(ours));
  }
  if (!fs::exists(program + "/movrit") || fs::file_size(program + "/movrit") != fs::file_size(plain)) {
    std::fprintf(stderr, "movrit-setup did not install the program\n");
    return 1;
  }
  bench::SetSize("one installation a repetition");
  (void)bench::Report({"full installation into a prefix", "s", "install -m 0755", {}}, ours_s, install_s);
  (void)bench::Report({"full installation into a prefix", "s", "package-like script", {}}, ours_s, package_s);
  return 0;
}
