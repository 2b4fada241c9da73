// One FTP session: the control connection (plain, explicit TLS or implicit TLS) and its passive
// data connections, which under TLS resume the control connection's TLS session as most servers
// demand. Commands carry one line each: a text holding CR or LF is refused before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/io.h"
#include "skrivo/clients/ftps/ftp_listing.h"

namespace skrivo::clients::ftps {

enum class TlsMode { kNone, kExplicit, kImplicit };

struct DialSettings {
  std::string host;  // without brackets
  std::string port;
  TlsMode tls = TlsMode::kNone;
  bool verify = true;       // check the certificate chain and the host name
  std::string server_name;  // for SNI and the host name check
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds io_timeout{120};  // each command reply and each data read or write
};

// A retrieval in progress: the file's bytes. Close reads the server's final reply.
class DataReader : public kavel::Reader {
 public:
  [[nodiscard]] virtual base::Status Close() = 0;
};

// A store in progress: the bytes written go out on the data connection.
class DataWriter : public kavel::Writer {
 public:
  // Whether a write failed on the connection (as opposed to the producer failing on its own).
  [[nodiscard]] virtual bool Failed() const = 0;
};

class Session {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> Dial(const DialSettings& settings);
  virtual ~Session() = default;

  // USER/PASS, then the features, binary type, UTF-8 names and, under TLS, a protected data channel.
  [[nodiscard]] virtual base::Status Login(const std::string& user, const std::string& password) = 0;
  // One command; an error unless the reply carries the expected code.
  [[nodiscard]] virtual base::Status Command(const std::string& text, int expected) = 0;
  [[nodiscard]] virtual base::Result<std::vector<ListEntry>> List(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // The stream must be closed before the next command.
  [[nodiscard]] virtual base::Result<std::unique_ptr<DataReader>> Retrieve(const std::string& path) = 0;
  // Stores what produce writes, as it writes it: nothing is held beyond one data chunk. The
  // result is the data connection's or the server's failure first, then produce's own.
  [[nodiscard]] virtual base::Status StoreFrom(const std::string& path,
                                               const std::function<base::Status(DataWriter&)>& produce) = 0;
  // Stores the reader's bytes until its end.
  [[nodiscard]] base::Status Store(const std::string& path, kavel::Reader& from);
  [[nodiscard]] virtual base::Status Quit() = 0;
};

// Whether a text may go on the control connection (no CR, LF or NUL).
[[nodiscard]] bool SafeCommandText(std::string_view text);

}  // namespace skrivo::clients::ftps
