// The movrit command tree: every command's registration and the conventions its bodies share.
//
// A self-reporting body prints its own failures and returns the exit status. An
// error-returning body returns an error, which the tree prints as "Error: <text>" followed by
// the command's usage on standard error, with exit status 1.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "movrit/cfg/store.h"
#include "movrit/service/service.h"
#include "scribbet/logger.h"

namespace movrit::cmd {

struct Env {
  std::ostream& out;
  std::ostream& err;
  // Whether out is a terminal: escape sequences (colours, clearing the screen) go only there.
  bool out_is_terminal = false;
};

class Tree {
 public:
  explicit Tree(Env env);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  CLI::App& root() { return *root_; }
  const Env& env() const { return env_; }

  // Registers a command; long_help may be empty. Positional arguments are accepted and ignored.
  CLI::App* AddSelfReporting(CLI::App& parent, const std::string& name, const std::string& short_help,
                             const std::string& long_help, std::function<int()> body);
  CLI::App* AddErrorReturning(CLI::App& parent, const std::string& name, const std::string& short_help,
                              const std::string& long_help, std::function<base::Status()> body);

  // Makes body the body of a command registered otherwise.
  void SetBody(CLI::App* app, std::function<int()> body) { bodies_[app] = std::move(body); }

  // Parses the arguments and runs the chosen command's body; returns the exit status.
  int Run(int argc, const char* const* argv);

 private:
  CLI::App* Add(CLI::App& parent, const std::string& name, const std::string& short_help,
                const std::string& long_help);
  int RunBody(CLI::App* app);

  Env env_;
  std::unique_ptr<CLI::App> root_;
  std::map<CLI::App*, std::function<int()>> bodies_;
  std::map<CLI::App*, std::vector<std::string>> ignored_;
};

// Each command's registration; a later command adds its own function and one line in
// RegisterAll. The command layer sits below the server: "serve" runs the server that
// make_server makes, which the program hands in.
void RegisterServe(Tree& t, service::ServerFactory make_server);
void RegisterSvc(Tree& t);
void RegisterReinit(Tree& t);
void RegisterDbm(Tree& t);
void RegisterInfo(Tree& t);
void RegisterImportFromMovrit3(Tree& t);
void RegisterRun(Tree& t);
void RegisterStart(Tree& t);
void RegisterAll(Tree& t, const service::ServerFactory& make_server);

// The logger of the commands that open the store: "tarvoline-movrit", info and above, on
// standard output; "failed to create logger: ..." when it cannot be made.
[[nodiscard]] base::Result<scribbet::LoggerPtr> StdoutLogger();
// Opens the store for a command: the error reads locked when another process holds it, and
// failed followed by the cause for any other failure.
[[nodiscard]] base::Result<std::unique_ptr<cfg::Store>> OpenStoreSaying(const scribbet::LoggerPtr& log,
                                                                        std::string_view locked,
                                                                        std::string_view failed);

// The whole program: builds the tree and runs it.
int Execute(int argc, const char* const* argv, Env env, const service::ServerFactory& make_server);

}  // namespace movrit::cmd
