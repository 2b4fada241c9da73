// Real SQL servers for tests and benchmarks: PostgreSQL and MariaDB on a free loopback port
// with their own temporary data folder, each with a user "movrit" (password "movrit-pw") owning
// a database "movrit". Start fails (never skips) when the server is missing. Run as root, the
// servers run under their packages' own accounts, as PostgreSQL refuses root.
#pragma once

#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "skrivo/testing/http_test_servers.h"

namespace skrivo::testing {

// Brings up throwaway database servers for tests, each in its own temporary folder on a loopback
// port. The Start functions follow one path: prepare the data files once, then make up to five
// attempts to pick a port, launch the server and wait until it is usable, as another process may
// take the port in between. The helpers run setup commands and, as root, hand the folder and the
// process to another account. Callers read the chosen port through the connection strings, which
// are valid only after Start has succeeded.
inline constexpr const char* kDbUser = "movrit";
// Placed unescaped into connection strings and quoted SQL text, so keep it free of quotes, spaces
// and URL delimiters such as '@' and '/'.
inline constexpr const char* kDbPassword = "movrit-pw";

// argv run as account when the test runs as root; as it is otherwise.
inline std::vector<std::string> AsAccount(const std::string& account, std::vector<std::string> argv) {
  // Another user cannot switch accounts, so the server then runs as the test's user, who already
  // owns the folder.
  if (::geteuid() != 0) return argv;
  // Expects a group named like the account. The "--" ends setpriv's own options, so {"initdb",
  // "-D", "x"} becomes setpriv ... -- initdb -D x. setpriv then replaces itself with the program,
  // so the process started is the server and not a wrapper around it.
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + account, "--regid=" + account,
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

inline base::Status Chown(const std::string& dir, const std::string& account) {
  // Pairs with AsAccount: both do nothing unless root, so owner and process account stay the same.
  if (::geteuid() != 0) return base::Ok();
  const std::string cmd = fmt::format("chown -R {0}:{0} '{1}'", account, dir);
  if (std::system(cmd.c_str()) != 0) return base::Fail(base::Errorf("cannot give {} to {}", dir, account));
  return base::Ok();
}

// Each argument is put in single quotes for the shell, so arguments must not contain one. The
// outer shell opens the log, hence as the test's own user even when argv switches accounts.
inline base::Status RunQuiet(const std::vector<std::string>& argv, const std::string& log) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "> '" + log + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // As root argv[0] is setpriv, so the log text is what tells which step failed; its first 2000
    // characters are kept.
    return base::Fail(base::Errorf("{} failed: {}", argv[0], text.substr(0, 2000)));
  }
  return base::Ok();
}

class PostgresServer {
 public:
  static base::Result<std::unique_ptr<PostgresServer>> Start() {
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    if (!ProgramExists(bin + "postgres"))
      return base::Fail(base::Error("PostgreSQL is not installed (package postgresql in deps/packages.txt)"));
    auto s = std::unique_ptr<PostgresServer>(new PostgresServer());
    const std::string d = s->dir_.path();
    // initdb takes the superuser's password from this file. It is written before Chown so that the
    // account owns it too.
    std::ofstream(d + "/pw") << kDbPassword << "\n";
    // The server's Unix socket goes here through -k, as the built-in default directory may not
    // exist or be writable for this account.
    std::filesystem::create_directories(d + "/sock");
    ::chmod(d.c_str(), 0755);
    RETURN_IF_ERROR(Chown(d, "postgres"));
    // Runs once, outside the attempts, because the data folder does not depend on the port.
    // --no-sync here and -F below skip flushing to disk, which is fine for data that need not
    // outlive a crash.
    RETURN_IF_ERROR(RunQuiet(
        AsAccount("postgres", {bin + "initdb", "-D", d + "/data", "-U", kDbUser, "--pwfile=" + d + "/pw",
                               "--auth=scram-sha-256", "-E", "UTF8", "--no-sync", "--locale=C"}),
        d + "/initdb.log"));
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSIGN_OR_RETURN(s->port, base::testing::FreeLoopbackPort());
      ASSIGN_OR_RETURN(s->child_,
                       base::testing::ServerProcess::Start(
                           AsAccount("postgres", {bin + "postgres", "-D", d + "/data", "-k", d + "/sock", "-h",
                                                  "127.0.0.1", "-p", std::to_string(s->port), "-F", "-c",
                                                  "logging_collector=off", "-c", "max_connections=50", "-c",
                                                  "log_min_messages=panic", "-c", "log_min_error_statement=panic"}),
                           d + "/postgres.out"));
      if (s->WaitReady()) return s;
      s->child_.reset();
    }
    return base::Fail(base::Error("PostgreSQL did not start"));
  }

  // A libpq URL for the database "movrit".
  std::string ConnString() const {
    return fmt::format("postgres://{}:{}@127.0.0.1:{}/movrit?sslmode=disable", kDbUser, kDbPassword, port);
  }
  std::string KeyValueConnString(const std::string& password) const {
    return fmt::format("host=127.0.0.1 port={} user={} password={} dbname=movrit sslmode=disable", port,
                       kDbUser, password);
  }

  int port = 0;

 private:
  PostgresServer() = default;

  bool WaitReady() {
    // Connects to the postgres database, which initdb creates, because movrit does not exist yet.
    const std::string admin = fmt::format(
        "host=127.0.0.1 port={} user={} password={} dbname=postgres "
        "sslmode=disable connect_timeout=2",
        port, kDbUser, kDbPassword);
    for (int i = 0; i < 300; ++i) {
      // Checked on each turn, so a server that lost its port ends the wait at once instead of
      // using up all 300 turns.
      if (!child_->Running()) return false;
      // PQping reports OK only when the server accepts connections; while it is still starting up
      // the loop sleeps and asks again.
      if (PQping(admin.c_str()) == PQPING_OK) {
        PGconn* c = PQconnectdb(admin.c_str());
        const bool ok = PQstatus(c) == CONNECTION_OK;
        if (ok) PQclear(PQexec(c, "CREATE DATABASE movrit"));
        // Needed on a failed connection too, since PQconnectdb returns an object to free either
        // way.
        PQfinish(c);
        return ok;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<base::testing::ServerProcess> child_;
};

class MariadbServer {
 public:
  static base::Result<std::unique_ptr<MariadbServer>> Start() {
    if (!ProgramExists("/usr/sbin/mariadbd"))
      return base::Fail(
          base::Error("MariaDB is not installed (package mariadb-server in deps/packages.txt)"));
    auto s = std::unique_ptr<MariadbServer>(new MariadbServer());
    const std::string d = s->dir_.path();
    ::chmod(d.c_str(), 0755);
    RETURN_IF_ERROR(Chown(d, "mysql"));
    // With the "normal" method root logs in with an empty password. WaitReady relies on that, and
    // it works whatever system user runs the test.
    RETURN_IF_ERROR(RunQuiet(
        AsAccount("mysql",
                  {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + d + "/data",
                   "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"}),
        d + "/install.log"));
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSIGN_OR_RETURN(s->port, base::testing::FreeLoopbackPort());
      // --no-defaults has to be the first option; it keeps the machine's own configuration files
      // out.
      ASSIGN_OR_RETURN(
          s->child_, base::testing::ServerProcess::Start(
                         AsAccount("mysql", {"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + d + "/data",
                                             "--socket=" + d + "/mysqld.sock", "--pid-file=" + d + "/mysqld.pid",
                                             "--port=" + std::to_string(s->port), "--bind-address=127.0.0.1",
                                             "--skip-name-resolve", "--skip-log-bin",
                                             "--character-set-server=utf8mb4", "--innodb-buffer-pool-size=32M",
                                             "--innodb-flush-log-at-trx-commit=2", "--log-error=" + d + "/error.log"}),
                         d + "/mariadb.out"));
      if (s->WaitReady()) return s;
      s->child_.reset();
    }
    return base::Fail(base::Error("MariaDB did not start"));
  }

  // Pass another password to test a refused login.
  std::string ConnString(const std::string& password = kDbPassword) const {
    return fmt::format("{}:{}@tcp(127.0.0.1:{})/movrit", kDbUser, password, port);
  }

  int port = 0;

 private:
  MariadbServer() = default;

  bool WaitReady() {
    const std::string sock = dir_.path() + "/mysqld.sock";
    for (int i = 0; i < 300; ++i) {
      if (!child_->Running()) return false;
      MYSQL* m = mysql_init(nullptr);
      // With the host "localhost" the client uses the socket file. That lies in this server's own
      // folder, so the login cannot reach another server that holds the same port.
      if (mysql_real_connect(m, "localhost", "root", "", nullptr, 0, sock.c_str(), 0)) {
        // mysql_query returns 0 on success and the chain stops at the first failure. Name lookup
        // is off, so the account is tied to the numeric address that clients connect from.
        const bool ok =
            mysql_query(m, "CREATE DATABASE movrit CHARACTER SET utf8mb4 COLLATE utf8mb4_bin") == 0 &&
            mysql_query(m,
                        fmt::format("CREATE USER '{0}'@'127.0.0.1' IDENTIFIED BY '{1}'", kDbUser, kDbPassword)
                            .c_str()) == 0 &&
            mysql_query(m, fmt::format("GRANT ALL ON movrit.* TO '{}'@'127.0.0.1'", kDbUser).c_str()) == 0;
        mysql_close(m);
        return ok;
      }
      mysql_close(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<base::testing::ServerProcess> child_;
};

// Firebird 3 (SuperServer) with its own root folder: configuration, security database (a copy
// of the packaged one whose SYSDBA gets kDbPassword), lock files and databases.
class FirebirdServer {
 public:
  static base::Result<std::unique_ptr<FirebirdServer>> Start() {
    const std::string lib = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
    const std::string security = "/var/lib/firebird/3.0/system/security3.fdb";
    if (!ProgramExists("/usr/sbin/firebird") || !std::filesystem::exists(security))
      return base::Fail(
          base::Error("Firebird is not installed (package firebird3.0-server in deps/packages.txt)"));
    auto s = std::unique_ptr<FirebirdServer>(new FirebirdServer());
    const std::string r = s->dir_.path();
    // The packaged parts are linked, while the security database below is copied because its
    // password gets changed.
    for (const char* f : {"UDF", "firebird.msg", "intl", "lib", "plugins"})
      std::filesystem::create_symlink(lib + "/" + f, r + "/" + f);
    std::filesystem::copy_file("/etc/firebird/3.0/plugins.conf", r + "/plugins.conf");
    std::filesystem::copy_file(security, r + "/security3.fdb");
    std::filesystem::create_directories(r + "/lock");
    std::filesystem::create_directories(r + "/data");
    std::ofstream(r + "/databases.conf")
        << "security.db = " << r << "/security3.fdb\n{\n  RemoteAccess = false\n}\n";
    std::ofstream(r + "/sysdba.sql") << "create or alter user SYSDBA password '" << kDbPassword
                                     << "' using plugin Srp;\ncommit;\n";
    // The server's configuration comes first: without it isql takes the packaged firebird.conf,
    // whose security database is the system's own, and the password change would go there.
    auto write_conf = [&] {
      std::ofstream(r + "/firebird.conf")
          << "RemoteServicePort = " << s->port << "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " << r
          << "/security3.fdb\nServerMode = Super\nDatabaseAccess = Full\n";
    };
    // The port is still 0 here, which does no harm: isql opens the file by its path, without a
    // host.
    write_conf();
    RETURN_IF_ERROR(
        RunQuiet({"/usr/bin/env", "FIREBIRD=" + r, "FIREBIRD_LOCK=" + r + "/lock", "/usr/bin/isql-fb",
                  "-user", "SYSDBA", "-i", r + "/sysdba.sql", r + "/security3.fdb"},
                 r + "/isql.log"));
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSIGN_OR_RETURN(s->port, base::testing::FreeLoopbackPort());
      // The configuration carries the port, so it is rewritten for each attempt; the lambda reads
      // s->port when called.
      write_conf();
      ASSIGN_OR_RETURN(s->child_,
                       base::testing::ServerProcess::Start({"/usr/bin/env", "FIREBIRD=" + r,
                                                            "FIREBIRD_LOCK=" + r + "/lock", "FIREBIRD_TMP=" + r,
                                                            "/usr/sbin/firebird"},
                                                           r + "/firebird.out"));
      if (s->child_->WaitListening(s->port, 5000, "firebird")) return s;
      s->child_.reset();
    }
    return base::Fail(base::Error("Firebird did not start"));
  }

  // user:password@host:port//path for a database file of the server's folder.
  std::string ConnString(const std::string& file, const std::string& password = kDbPassword) const {
    // The folder path is absolute, which gives the double slash: port 4000, folder /tmp/t and file
    // a.fdb end in :4000//tmp/t/data/a.fdb.
    return fmt::format("SYSDBA:{}@127.0.0.1:{}/{}/data/{}", password, port, dir_.path(), file);
  }

  int port = 0;

 private:
  FirebirdServer() = default;
  base::testing::TempDir dir_;
  std::unique_ptr<base::testing::ServerProcess> child_;
};

}  // namespace skrivo::testing
