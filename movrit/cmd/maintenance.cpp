/*
 * Adds the reinit and dbm commands, which change the database directly. Registering only stores
 * callbacks; when one runs, it hands its operation to WithStore, which makes a logger, opens the
 * store, runs the operation and then closes both. A locked database gets a message of its own,
 * apart from other opening errors. The reinit callback prints its outcome and returns an exit
 * code, while the dbm callback returns a status for its caller to report.
 */
#include <ostream>

#include "movrit/cfg/cfg.h"
#include "movrit/cmd/tree.h"
#include "nakku/elevated.h"
#include "scribbet/logger.h"

namespace movrit::cmd {

base::Result<scribbet::LoggerPtr> StdoutLogger() {
  auto log = scribbet::New("tarvoline-movrit", {scribbet::OptSeverity(scribbet::SeverityInfo),
                                                scribbet::OptDestination(scribbet::DstStdout)});
  if (!log) return base::Fail(base::Error::Wrap(log.error(), "failed to create logger: "));
  return log;
}

// For a lock error, locked replaces the store's own text outright; for other errors, failed goes
// in front of it, so the cause stays readable.
base::Result<std::unique_ptr<cfg::Store>> OpenStoreSaying(const scribbet::LoggerPtr& log,
                                                          std::string_view locked, std::string_view failed) {
  auto st = cfg::Store::Open(log);
  if (st) return st;
  if (cfg::IsLockError(st.error())) return base::Fail(base::Error(std::string(locked)));
  return base::Fail(base::Error::Wrap(st.error(), failed));
}

namespace {

base::Result<std::unique_ptr<cfg::Store>> OpenStore(const scribbet::LoggerPtr& log) {
  return OpenStoreSaying(log,
                         "the Movrit database is locked; stop the Movrit service before running this command",
                         "failed to open the Movrit database: ");
}

// Opens the store with a standard-output logger, runs op, and closes both on every way out;
// op's error is wrapped with prefix.
base::Status WithStore(const std::function<base::Status(cfg::Store&)>& op, std::string_view prefix) {
  ASSIGN_OR_RETURN(scribbet::LoggerPtr log, StdoutLogger());
  base::Status st = base::Ok();
  // store lives to the end of the whole if statement, else branches included, so it is destroyed
  // before log->Close() and never outlives the logger it was opened with.
  if (auto store = OpenStore(log); !store) {
    // No prefix here: OpenStoreSaying has already worded this error, and prefix describes a
    // failure of op.
    st = base::Fail(store.error());
  } else if (st = op(**store); !st) {
    st = base::Fail(base::Error::Wrap(st.error(), prefix));
  }
  log->Close();
  return st;
}

}  // namespace

void RegisterReinit(Tree& t) {
  const Env& env = t.env();
  t.AddSelfReporting(t.root(), "reinit", "Reset Movrit configuration and admin accounts to factory defaults",
                     "Resets the server configuration to factory defaults and removes all admin\n"
                     "accounts, returning Movrit to its non-initialized state.\n\n"
                     "The next time you open the web UI you will be prompted to create the first\n"
                     "admin account, exactly as after a fresh install.\n\n"
                     "All other data is preserved: scripts, named secrets, VFS configurations,\n"
                     "API keys, and cron jobs are not affected by this command.\n\n"
                     "This command requires root or administrator privileges and can only be run\n"
                     "when the Movrit service is stopped.",
                     [&env, &t] {
                       auto elevated = nakku::isElevated();
                       // A check that itself fails counts as not elevated, and the refusal comes
                       // before the database is opened.
                       if (!elevated || !*elevated) {
                         env.err << "Error: this command must be run as root on Linux and macOS, or as "
                                    "Administrator on Windows.\n";
                         return 1;
                       }
                       base::Status st = WithStore(cfg::Reinit, "reinit failed: ");
                       if (st) {
                         env.out << "Movrit has been reset to factory defaults.\n"
                                 << "Start the service and open the web UI to create a new admin account.\n";
                         return 0;
                       }
                       env.err << "Error: " << st.error().message() << "\n"
                               << t.root().get_subcommand("reinit")->help();
                       return 1;
                     });
}

void RegisterDbm(Tree& t) {
  const Env& env = t.env();
  // Shared because parsing writes the flag after this function has returned; the callback's copy
  // keeps it alive until then.
  auto clear = std::make_shared<bool>(false);
  CLI::App* app = t.AddErrorReturning(
      t.root(), "dbm", "Run Movrit database maintenance operations",
      "Runs direct database maintenance operations for Tarvoline Movrit.\n\n"
      "The Movrit service must be stopped before running this command.",
      [&env, clear]() -> base::Status {
        // Plain "dbm" ends here with an error, without opening the database.
        if (!*clear) return base::Fail(base::Error("no database maintenance operation was selected"));
        RETURN_IF_ERROR(WithStore(cfg::DropCronJobsCollection, "failed to drop CronJobs collection: "));
        env.out << "CronJobs collection dropped.\n";
        return base::Ok();
      });
  app->add_flag("--clearcronjobs", *clear, "Drop the CronJobs collection");
}

}  // namespace movrit::cmd
