// Sets the stored settings of $ProgramData for the documentation checks, before "movrit serve"
// starts there: "movrit_doc_settings PORT [allow-run] [file-jobs=FOLDER] [disk-vfs=NAME:FOLDER]", the last a
// stored definition of a local-disk file system. Exit 0 when saved.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/scripts.h"
#include "scribbet/logger.h"

// Loads the stored server configuration, changes a copy of it from the command line and writes the
// copy back in a single save at the end. A disk-vfs definition takes another path: it goes
// straight to the store while the arguments are still being read. The store is released before the
// result of the final save is reported.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: movrit_doc_settings PORT [allow-run] [file-jobs=FOLDER] [disk-vfs=NAME:FOLDER]\n", stderr);
    return 2;
  }
  auto opened = movrit::cfg::Store::Open(scribbet::NewDiscard());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  movrit::cfg::Store& store = **opened;
  // Starting from the stored values keeps the settings that the arguments don't mention.
  movrit::cfg::SrvConfig c = movrit::cfg::GetAtomicConfig(store);
  c.Port = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "allow-run") {
      c.AllowCLIRun = true;
    } else if (arg.starts_with("file-jobs=")) {
      c.APIFileJobFolders.emplace_back(arg.substr(10));
    } else if (arg.starts_with("disk-vfs=") && arg.find(':') != std::string_view::npos) {
      std::string_view spec = arg.substr(9);
      movrit::cfg::VFSConfig vfs;
      // The first colon splits the spec, so the folder may contain colons but the name can't:
      // "docs:/srv/a:b" gives "docs" and "/srv/a:b".
      vfs.Name = std::string(spec.substr(0, spec.find(':')));
      vfs.Type = "local";
      vfs.Target = std::string(spec.substr(spec.find(':') + 1));
      if (auto st = movrit::cfg::SaveVFSConfig(store, vfs); !st) {
        std::fprintf(stderr, "save VFS definition: %s\n", st.error().message().c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  base::Status st = movrit::cfg::SaveConfig(store, c);
  opened->reset();
  if (!st) {
    std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
