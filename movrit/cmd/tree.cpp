/*
 * Builds the command-line tree on CLI11 and turns one argument list into an exit status.
 * Registration creates a CLI11 subcommand and stores its body in a map keyed by the subcommand's
 * pointer, so everything must be registered before parsing starts. Parsing then marks the chosen
 * commands, and the body of the deepest one runs; parse errors and help requests are answered
 * without running a body.
 */
#include "movrit/cmd/tree.h"

#include <iostream>

namespace movrit::cmd {

Tree::Tree(Env env) : env_(env) {
  root_ =
      std::make_unique<CLI::App>("Tarvoline Movrit is a scriptable Managed File Transfer client", "movrit");
  root_->footer(
      "Tarvoline Movrit runs JavaScript-based file transfer automation scripts.\n"
      "It exposes a REST API and an embedded web UI for managing and running scripts.");
  // Zero lets a bare "movrit" parse. The maximum of one makes later words arguments of the chosen
  // command, so in "help run" the word "run" reaches help instead of selecting the run command.
  root_->require_subcommand(0, 1);
}

// The option keeps a reference to its vector in ignored_, which stays valid because std::map does
// not move elements on insertion. The empty group hides the option from the help text.
CLI::App* Tree::Add(CLI::App& parent, const std::string& name, const std::string& short_help,
                    const std::string& long_help) {
  CLI::App* app = parent.add_subcommand(name, short_help);
  if (!long_help.empty()) app->footer(long_help);
  // Positional arguments are taken and ignored, so only unknown flags are errors.
  app->add_option("args", ignored_[app])->group("");
  return app;
}

CLI::App* Tree::AddSelfReporting(CLI::App& parent, const std::string& name, const std::string& short_help,
                                 const std::string& long_help, std::function<int()> body) {
  CLI::App* app = Add(parent, name, short_help, long_help);
  bodies_[app] = std::move(body);
  return app;
}

CLI::App* Tree::AddErrorReturning(CLI::App& parent, const std::string& name, const std::string& short_help,
                                  const std::string& long_help, std::function<base::Status()> body) {
  CLI::App* app = Add(parent, name, short_help, long_help);
  // Captures this, so the body is valid only while the tree lives; Tree is not copyable.
  bodies_[app] = [this, app, body = std::move(body)]() -> int {
    base::Status st = body();
    if (st) return 0;
    env_.err << "Error: " << st.error().message() << "\n" << app->help();
    return 1;
  };
  return app;
}

int Tree::RunBody(CLI::App* app) {
  // The deepest command chosen on the line runs.
  for (CLI::App* sub : app->get_subcommands()) {
    if (sub->parsed()) return RunBody(sub);
  }
  // A command without a body, such as the root, prints its help and succeeds.
  auto it = bodies_.find(app);
  if (it == bodies_.end()) {
    env_.out << app->help();
    return 0;
  }
  return it->second();
}

int Tree::Run(int argc, const char* const* argv) {
  // CallForHelp and ExtrasError derive from ParseError, so their handlers must come first.
  try {
    root_->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* at = root_.get();
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (CLI::App* sub : at->get_subcommands()) {
        if (sub->parsed()) {
          at = sub;
          deeper = true;
          break;
        }
      }
    }
    env_.out << at->help();
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // At the root, where no positional is taken, a stray word is an unknown command.
    if (argc > 1 && argv[1][0] != '-' && !root_->get_subcommands().size()) {
      env_.err << "Error: unknown command \"" << argv[1] << "\" for \"movrit\"\n"
               << "Run 'movrit --help' for usage.\n";
      return 1;
    }
    env_.err << "Error: " << e.what() << "\n" << root_->help();
    return 1;
  } catch (const CLI::ParseError& e) {
    CLI::App* at = root_.get();
    for (CLI::App* sub : at->get_subcommands()) {
      if (sub->parsed()) at = sub;
    }
    env_.err << "Error: " << e.what() << "\n" << at->help();
    return 1;
  }
  return RunBody(root_.get());
}

// "help [command]": the help of the root or of the named command.
void RegisterHelp(Tree& t) {
  // Shared because the option writes to the vector during parsing and the body reads it
  // afterwards.
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* help = t.root().add_subcommand("help", "Help about any command");
  help->add_option("command", *words)->group("");
  t.SetBody(help, [&t, words]() -> int {
    CLI::App* at = &t.root();
    for (const auto& w : *words) {
      CLI::App* sub = nullptr;
      for (CLI::App* s : at->get_subcommands([](CLI::App*) { return true; })) {
        if (s->get_name() == w) sub = s;
      }
      // An unmatched word ends the walk, so "help nosuch" prints the root help and still returns
      // 0.
      if (sub == nullptr) break;
      at = sub;
    }
    t.env().out << at->help();
    return 0;
  });
}

void RegisterAll(Tree& t, const service::ServerFactory& make_server) {
  // Sorted by name: the help lists commands in registration order.
  RegisterDbm(t);
  RegisterHelp(t);
  RegisterImportFromMovrit3(t);
  RegisterInfo(t);
  RegisterReinit(t);
  RegisterRun(t);
  RegisterServe(t, make_server);
  RegisterStart(t);
  RegisterSvc(t);
}

int Execute(int argc, const char* const* argv, Env env, const service::ServerFactory& make_server) {
  Tree t(env);
  RegisterAll(t, make_server);
  return t.Run(argc, argv);
}

}  // namespace movrit::cmd
