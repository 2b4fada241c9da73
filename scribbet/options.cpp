/*
 * Builds the options as closures that hold their arguments and overwrite fields of a LoggerConfig
 * when they are run. No value is checked here, and when several options set the same field, the
 * one run last wins. Captured values are copied into the config rather than moved, so the same
 * option can be applied more than once.
 */
#include "scribbet/options.h"

#include <utility>

namespace scribbet {

LoggerOption OptDestination(Destination dest) {
  return [dest](LoggerConfig& c) { c.dest = dest; };
}

LoggerOption OptSeverity(Severity severity) {
  return [severity](LoggerConfig& c) { c.severity = severity; };
}

LoggerOption OptFileOptions(FileOptions o) {
  // Each field is assigned, including those the caller left at their defaults. Options that name
  // only LogDir therefore also set maxFilesToKeep back to 0 and turn gzipOnRotation off, whatever
  // was configured before.
  return [o = std::move(o)](LoggerConfig& c) {
    c.logDir = o.LogDir;
    c.maxFilesToKeep = o.MaxFilesToKeep;
    c.maxSizeInBytes = o.MaxSizeInBytes;
    c.maxTotalBytes = o.MaxTotalBytes;
    c.maxAge = o.MaxAge;
    c.gzipOnRotation = o.GzipOnRotation;
    c.useLocalTime = o.UseLocalTime;
    c.debugToStderr = o.DebugToStderr;
    c.rotateDaily = o.RotateDaily;
    c.fileMode = o.FileMode;
    c.dirMode = o.DirMode;
  };
}

LoggerOption OptSingleFile(std::string path) {
  // Sets the destination together with the path, so an OptDestination run later overrides the
  // choice but leaves the path in place.
  return [path = std::move(path)](LoggerConfig& c) {
    c.dest = DstSingleFile;
    c.singleFilePath = path;
  };
}

LoggerOption OptRawMultiWriter(WriterPtr w) {
  return [w = std::move(w)](LoggerConfig& c) { c.customMultiWriter = w; };
}

LoggerOption OptColorOutput(bool on) {
  return [on](LoggerConfig& c) { c.colorOutput = on; };
}

LoggerOption OptIOWriter(WriterPtr w) {
  return [w = std::move(w)](LoggerConfig& c) { c.customWriter = w; };
}

LoggerOption OptClock(Clock clock) {
  return [clock = std::move(clock)](LoggerConfig& c) { c.clock = clock; };
}

LoggerOption OptWriteOnCaller(bool on) {
  return [on](LoggerConfig& c) { c.writeOnCaller = on; };
}

LoggerOption OptFormatW3C(bool on) {
  return [on](LoggerConfig& c) { c.formatW3C = on; };
}

LoggerOption OptSyslog(std::string network, std::string address, std::string tag, std::string marker) {
  return [=](LoggerConfig& c) {
    c.dest = DstSyslog;
    c.network = network;
    c.address = address;
    c.tag = tag;
    c.marker = marker;
  };
}

LoggerOption OptSyslogTLS(SyslogTLSOptions o) {
  // Leaves the destination and network alone; those come from OptSyslog.
  return [o = std::move(o)](LoggerConfig& c) {
    c.syslogCAFile = o.CAFile;
    c.syslogServerName = o.ServerName;
  };
}

LoggerOption OptChainSecret(std::string secret) {
  return [secret = std::move(secret)](LoggerConfig& c) { c.chainSecret = secret; };
}

LoggerOption OptChainRequired(bool required) {
  return [required](LoggerConfig& c) { c.chainRequired = required; };
}

LoggerOption OptChainKeyForFile(ChainKeyForFile fn) {
  return [fn = std::move(fn)](LoggerConfig& c) { c.chainKeyForFile = fn; };
}

LoggerOption OptChainAnchorSink(ChainAnchorSink fn) {
  return [fn = std::move(fn)](LoggerConfig& c) { c.chainAnchorSink = fn; };
}

}  // namespace scribbet
