// Logger configuration: destinations, file settings and the option functions applied by
// New and Reconfigure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scribbet/chain_signature.h"
#include "scribbet/severity.h"
#include "scribbet/writer.h"

namespace scribbet {

enum Destination : int {
  DstDiscard = 0,          // lines are rendered and thrown away
  DstStdout = 1,           // console text on standard output
  DstStderr = 2,           // console text on standard error (the default)
  DstFile = 3,             // JSON lines in rotating files in LogDir
  DstSyslog = 4,           // messages to a syslog server (OptSyslog)
  DstCustomWriter = 5,     // console text on a caller-supplied writer (OptIOWriter)
  DstCustomWriterRaw = 6,  // raw JSON lines on a caller-supplied writer (OptIOWriter)
  DstSingleFile = 7,       // JSON lines in one file, never rotated by size
};

// Settings of the rotating-file destination; OptFileOptions copies every field.
struct FileOptions {
  std::string LogDir;
  int MaxFilesToKeep = 0;              // negative: 365 for DstFile
  int64_t MaxSizeInBytes = 0;          // 0: no size rotation; negative: 8 MiB for DstFile
  int64_t MaxTotalBytes = 0;           // 0 or negative: no limit
  std::chrono::nanoseconds MaxAge{0};  // 0 or negative: no limit
  bool GzipOnRotation = false;
  bool UseLocalTime = false;   // "time", file-name stamps, day key and cleaner in local time
  bool DebugToStderr = false;  // DstFile lines also go to standard error as console text
  bool RotateDaily = false;
  uint32_t FileMode = 0;  // low 9 bits; 0 means 0644
  uint32_t DirMode = 0;   // low 9 bits; 0 means 0755
};

// Source of "now" for line times, file names, daily rotation and the retention cleaner.
// Tests replace it to cross midnight or to hold a second still.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The pending configuration an option changes.
struct LoggerConfig {
  std::string logName;
  int bufferSize = 0;
  bool writeOnCaller = false;  // lines go to the destination on the writing thread, no queue
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  std::string logDir;
  uint32_t fileMode = 0;
  uint32_t dirMode = 0;
  int maxFilesToKeep = 0;
  int64_t maxSizeInBytes = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  bool debugToStderr = false;
  bool rotateDaily = false;
  bool formatW3C = false;                     // DstFile writes W3C extended log lines instead of JSON
  std::string network, address, tag, marker;  // DstSyslog
  std::string syslogCAFile, syslogServerName;  // DstSyslog over "tls"
  WriterPtr customWriter;                     // not carried over by Reconfigure
  WriterPtr customMultiWriter;                // not carried over by Reconfigure
  std::string singleFilePath;
  // Chain signing (chain_signature.h): requested when a secret is present or keyForFile is set.
  std::optional<std::string> chainSecret;
  bool chainRequired = false;  // a destination that cannot be signed fails instead of going unsigned
  ChainKeyForFile chainKeyForFile;
  ChainAnchorSink chainAnchorSink;
  Clock clock;  // empty: the system clock
};

using LoggerOption = std::function<void(LoggerConfig&)>;

LoggerOption OptDestination(Destination dest);
LoggerOption OptSeverity(Severity severity);
LoggerOption OptFileOptions(FileOptions options);
// Destination DstSingleFile with this path.
LoggerOption OptSingleFile(std::string path);
// Every line is also written, as its raw JSON text, to w.
LoggerOption OptRawMultiWriter(WriterPtr w);
LoggerOption OptColorOutput(bool on);
// The caller-supplied writer of DstCustomWriter and DstCustomWriterRaw.
LoggerOption OptIOWriter(WriterPtr w);
LoggerOption OptClock(Clock clock);
// Each line goes to the destination on the thread that writes it, in turn with the others,
// instead of through the queue and its writer thread: for a destination that never blocks
// for long (a local file), written by a logger too short-lived to be worth a thread. A
// stalled destination then holds up the writer and the close, which no longer give up.
LoggerOption OptWriteOnCaller(bool on);
// DstFile writes W3C extended log lines to "<LogDir>/<name>.log" instead of JSON lines.
LoggerOption OptFormatW3C(bool on);
// Destination DstSyslog: network "udp", "tcp" (or their 4/6 forms), "unix" or "unixgram";
// address "host:port" or a socket path; tag and marker go before each JSON line.
// Network "tls" (or "tls4", "tls6") sends RFC 5424 messages in octet-counted frames over TLS
// (RFC 5425) to a "host:port" address.
LoggerOption OptSyslog(std::string network, std::string address, std::string tag, std::string marker = "");

// Trust settings of syslog over TLS: the server's certificate must chain to a certificate of
// CAFile (PEM), or to the system's trusted CAs when CAFile is empty, and must name the server:
// ServerName when set, else the host of the address (its IP address when given as one).
struct SyslogTLSOptions {
  std::string CAFile;
  std::string ServerName;
};
LoggerOption OptSyslogTLS(SyslogTLSOptions options);

// Chain signing with this HMAC key (never empty) for every file, unless OptChainKeyForFile
// gives a file a key of its own. Lines to syslog or in W3C form cannot be signed: there
// signing is left off, or refused when OptChainRequired is on. The key is never written.
LoggerOption OptChainSecret(std::string secret);
LoggerOption OptChainRequired(bool required);
// Chain signing with a key per file: fn(chain id, file number); an empty answer keeps the
// chain secret (or, after the first file, the key of the previous file).
LoggerOption OptChainKeyForFile(ChainKeyForFile fn);
// Receives the chain's anchors: at each new file (final anchor of the one before), on
// RequestAnchor and at close.
LoggerOption OptChainAnchorSink(ChainAnchorSink fn);

}  // namespace scribbet
