/*
 * Turns the command line into one action and an exit code. Execute sends a bare call straight to
 * the installer window; with arguments it builds a Tree, whose constructor registers the commands
 * and whose Run parses, finds the chosen command and runs its body. Flags act during parsing by
 * writing installer settings, so these are in place before a body starts. Bodies that install,
 * uninstall or open a window go through Gated, which asks the installer first; help and completion
 * just print and skip that check.
 */
#include "movrit-setup/cmd/tree.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "movrit-setup/installer/installer.h"

namespace movrit_setup::cmd {

namespace {

namespace in = movrit_setup::installer;

constexpr const char* kRootLong =
    "movrit-setup is a graphical installer for Tarvoline Movrit\n\n"
    "Simply run this application to start the installation process, or use:\n"
    "  movrit-setup uninstallgui  - to uninstall Tarvoline Movrit\n\n"
    "For command-line usage, use the CLI version of this installer.";
constexpr const char* kSilentHelp = "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in full).";
constexpr const char* kRepairHelp =
    "Performs a repair installation, and resets the DB configuiration while keeping the data intact";

// The bash completion script: the commands and their flags.
constexpr const char* kBashCompletion = R"(# bash completion for movrit-setup
_movrit_setup() {
  local cur="${COMP_WORDS[COMP_CWORD]}" cmd="${COMP_WORDS[1]}" words
  if [[ $COMP_CWORD -eq 1 ]]; then
    words="completion gui help install uninstall uninstallgui --silent -S --help -h"
  else
    case "$cmd" in
      install) words="--repair -R --silent -S --help -h" ;;
      completion) words="bash" ;;
      help) words="completion gui install uninstall uninstallgui" ;;
      *) words="--silent -S --help -h" ;;
    esac
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _movrit_setup movrit-setup
)";

// Keeps the commands as CLI11 subcommands of root_ and their actions beside them in bodies_. The
// word lists in kBashCompletion repeat the names and flags registered here, so a new command or
// flag has to be entered in both.
class Tree {
 public:
  Tree() : root_("Tarvoline Movrit GUI Installer", "movrit-setup") {
    root_.footer(kRootLong);
    // With at most one command allowed, `help install` leaves `install` as a plain word for help
    // instead of starting a second command.
    root_.require_subcommand(0, 1);
    AddSilent(root_);
    // In the order the help lists them.
    completion_ = Add("completion", "Generate the autocompletion script for the specified shell",
                      "Generate the autocompletion script for movrit-setup for the specified shell.\n"
                      "Supported shell: bash. To load it in the current shell:\n\n"
                      "  source <(movrit-setup completion bash)");
    CLI::App* gui = Add("gui", "Launch the GUI installer",
                        "Launch the graphical user interface version of the Tarvoline Movrit installer.");
    bodies_[gui] = [] { return Gated(runGUIInstaller); };
    help_ = Add("help", "Help about any command",
                "Help provides help for any command in the application.\n"
                "Simply type movrit-setup help [path to command] for full details.");
    CLI::App* install = Add("install", "Installs Tarvoline Movrit",
                            "This command will install Tarvoline Movrit on the target system,\n"
                            "automatically detecting and executing the appropriate installation\n"
                            "steps based on the current state of the system.\n"
                            "It can perform a new installation, an update/repair, or an upgrade\n"
                            "from a previous version.");
    install->add_flag_callback("-R,--repair", [] { in::SetSetting("repair", true); }, kRepairHelp);
    bodies_[install] = [] {
      // Gated needs a body that returns an int, so this wrapper yields exit code 0 once DoInstall
      // returns.
      return Gated([] {
        in::DoInstall();
        return 0;
      });
    };
    CLI::App* uninstall =
        Add("uninstall", "Uninstalls and removes Tarvoline Movrit",
            "This command will completely uninstall Tarvoline Movrit,\n"
            "removing the service, stopping any running processes, and cleaning up \n"
            "all Tarvoline Movrit executable files and configuration files.");
    bodies_[uninstall] = [] {
      return Gated([] {
        in::DoUninstall();
        return 0;
      });
    };
    CLI::App* uninstallgui = Add("uninstallgui", "Launch the GUI uninstaller",
                                 "Launch the graphical user interface version of the Tarvoline Movrit uninstaller.");
    bodies_[uninstallgui] = [] { return Gated(runGUIUninstaller); };
  }

  int Run(int argc, const char* const* argv) {
    try {
      root_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // `install --help` prints the help of install, because a command counts as parsed before its
      // own flags are read.
      std::cout << HelpOf(Chosen(&root_));
      return 0;
    } catch (const CLI::ParseError& e) {
      CLI::App* at = Chosen(&root_);
      std::cerr << "Error: " << ErrorText(e, argc, argv) << "\n"
                << CLI::Formatter().make_usage(at, NameOf(at)) << "Run '" << NameOf(at)
                << " --help' for more information.\n";
      return 1;
    }
    CLI::App* chosen = Chosen(&root_);
    // help_ and completion_ have no entry in bodies_, so they must be handled before the lookup
    // below, where at() would throw for them.
    if (chosen == help_) return Help();
    if (chosen == completion_) return Completion();
    // Reached when only flags were given: `movrit-setup --silent` has stored its setting by now
    // and goes on to the installer window.
    if (chosen == &root_) return Gated(runGUIInstaller);
    return bodies_.at(chosen)();
  }

 private:
  // The commands that change the system run only as root.
  template <typename F>
  static int Gated(F body) {
    // A refusal prints the installer's reason to stderr and gives exit code 1; body is then not
    // called.
    if (auto st = in::CheckCanInstall(); !st) {
      std::cerr << "Error: " << st.error().message() << "\n";
      return 1;
    }
    return body();
  }

  static void AddSilent(CLI::App& app) {
    app.add_flag_callback("-S,--silent", [] { in::SetSetting("silent", true); }, kSilentHelp);
  }

  // Registers one command with its long help as the footer. CLI11 keeps a reference to
  // ignored_[app] and fills it while parsing; std::map does not move its values when more are
  // added, so that reference holds as long as the Tree does.
  CLI::App* Add(const std::string& name, const std::string& short_help, const std::string& long_help) {
    CLI::App* app = root_.add_subcommand(name, short_help);
    app->footer(long_help);
    // The flag is the root's for every command, so each one lists and takes it.
    AddSilent(*app);
    // Words after a command are taken and ignored.
    app->add_option("args", ignored_[app])->group("");
    return app;
  }

  // The command as it is typed: "movrit-setup install".
  std::string NameOf(const CLI::App* app) const {
    return app == &root_ ? "movrit-setup" : "movrit-setup " + app->get_name();
  }
  // The help of one command, whatever else was parsed.
  std::string HelpOf(const CLI::App* app) const {
    // Calls the formatter directly because App::help() would pass on to a parsed subcommand: for
    // `help nosuch`, the root's help would become that of `help`.
    return root_.get_formatter()->make_help(app, NameOf(app), CLI::AppFormatMode::Normal);
  }

  // Follows the parsed commands down to the deepest one. With none parsed it returns app itself,
  // which is how Run recognises a call without a command.
  static CLI::App* Chosen(CLI::App* app) {
    for (CLI::App* sub : app->get_subcommands())
      if (sub->parsed()) return Chosen(sub);
    return app;
  }

  std::string ErrorText(const CLI::ParseError& e, int argc, const char* const* argv) {
    // `movrit-setup foo` gets the "unknown command" text. If the first argument is a flag or a
    // registered command, the leftover word came later and CLI11's own message is used.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && argc > 1 && argv[1][0] != '-') {
      bool known = false;
      // The empty filter makes CLI11 list every registered command, not just the parsed ones.
      for (const CLI::App* sub : root_.get_subcommands({})) known = known || sub->get_name() == argv[1];
      if (!known) return std::string("unknown command \"") + argv[1] + "\" for \"movrit-setup\"";
    }
    return e.what();
  }

  // Walks from the root one word at a time, so no words give the root's help and `install` gives
  // that of install. `install foo` fails at foo, as install has no subcommands.
  int Help() {
    const std::vector<std::string>& words = ignored_[help_];
    CLI::App* at = &root_;
    for (const std::string& w : words) {
      CLI::App* sub = nullptr;
      try {
        sub = at->get_subcommand(w);
      } catch (const CLI::OptionNotFound&) {
      }
      // get_subcommand throws for a name it does not know, which leaves sub null.
      if (sub == nullptr) {
        std::cerr << "Unknown help topic [\"" << w << "\"]\n";
        std::cout << HelpOf(&root_);
        return 1;
      }
      at = sub;
    }
    std::cout << HelpOf(at);
    return 0;
  }

  int Completion() {
    const std::vector<std::string>& words = ignored_[completion_];
    // Exactly one word, `bash`, prints the script. No word prints the help with code 0; anything
    // else prints it with code 1.
    if (words.size() == 1 && words[0] == "bash") {
      std::cout << kBashCompletion;
      return 0;
    }
    std::cout << HelpOf(completion_);
    return words.empty() ? 0 : 1;
  }

  CLI::App root_;
  std::map<CLI::App*, std::function<int()>> bodies_;
  // The words typed after each command; Help and Completion are the ones that read theirs.
  std::map<CLI::App*, std::vector<std::string>> ignored_;
  CLI::App* help_ = nullptr;
  CLI::App* completion_ = nullptr;
};

}  // namespace

// A bare call skips the parser but passes the same check as Gated before the window opens.
int Execute(int argc, const char* const* argv) {
  if (argc <= 1) {
    if (auto st = in::CheckCanInstall(); !st) {
      std::cerr << "Error: " << st.error().message() << "\n";
      return 1;
    }
    return runGUIInstaller();
  }
  Tree tree;
  return tree.Run(argc, argv);
}

}  // namespace movrit_setup::cmd
