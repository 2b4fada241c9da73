/*
 * Turns a set of options into a running logger and swaps its destination while it is in use.
 * Reconfigure checks a copy of the settings, has BuildChain stack up the writers behind a queue,
 * publishes the new chain and then closes the old queue. Log calls take a shared lock, pick up the
 * current chain and pass it to the entry they return; reconfiguring and closing take the same lock
 * exclusively. The retention settings, the cleaner and the day state are created once per logger
 * and shared with successive chains. The free functions at the end reach features absent from the
 * public interface by casting to the implementation.
 */
#include "scribbet/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "nakku/durable_file.h"
#include "scribbet/chain.h"
#include "scribbet/cleaner.h"
#include "scribbet/destinations.h"
#include "scribbet/retention.h"
#include "scribbet/signing_writer.h"
#include "scribbet/syslog_writer.h"
#include "scribbet/time_text.h"
#include "scribbet/w3c.h"

namespace scribbet {
namespace detail {
namespace {

// The same interval is handed to the queue for flushing, for closing and for replacing a
// destination.
constexpr auto kStallInterval = std::chrono::seconds(3);
// Lines a chain's queue holds when the configuration gives no buffer size. A logging thread
// then waits for the writer thread only when this many lines are queued, not for every line;
// Flush and Close still wait for all of them.
constexpr size_t kQueueLines = 8192;

// Keeps ASCII letters, digits, dash, dot and underscore, so "my app/1" becomes "myapp1". The name
// is later joined into a file path, and with no slash left it remains a single path element.
// Different inputs can end up equal, and a name with nothing left becomes "log".
std::string SanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (keep) out += c;
  }
  return out.empty() ? "log" : out;
}

// An empty secret still counts as a request, so Validate gets to refuse it instead of signing
// being silently off.
bool SigningRequested(const LoggerConfig& c) {
  return c.chainSecret.has_value() || static_cast<bool>(c.chainKeyForFile);
}

// Syslog and W3C lines cannot carry a MAC: unless signing is required, it is left off there.
void DropUnsupportedSigning(LoggerConfig& c) {
  // Must run before Validate, which rejects signing for these two cases. With chainRequired the
  // settings stay in place, so the caller gets that error.
  if (SigningRequested(c) && !c.chainRequired && (c.dest == DstSyslog || c.formatW3C)) {
    c.chainSecret.reset();
    c.chainKeyForFile = nullptr;
  }
}

// Besides checking, this fills in defaults, which is why it takes a mutable reference. Callers
// must use the configuration as it stands after the call.
base::Status Validate(LoggerConfig& c) {
  if (c.severity == SeverityNone)
    return base::Fail(base::Error("severity level must be set, and cannot be set to SeverityNone"));
  // The comparison relies on the severities being numbered upwards from trace to error.
  if (c.severity < SeverityTrace || c.severity > SeverityError)
    return base::Fail(base::Error("severity level must be set to one of the predefined values"));
  if (c.dest < DstDiscard || c.dest > DstSingleFile)
    return base::Fail(base::Error("log destination must be set to one of the predefined values"));
  if (c.dest == DstFile) {
    if (c.logDir.empty()) return base::Fail(base::Error("log directory must be set when logging to file"));
    // Negative means "use the default": 365 files here and 8388608 bytes (8 MiB) below. Zero is
    // not replaced and reaches the file writer as it is.
    if (c.maxFilesToKeep < 0) c.maxFilesToKeep = 365;
    if (c.maxSizeInBytes < 0) c.maxSizeInBytes = 8388608;
  }
  if (c.dest == DstSyslog) {
    if (c.network.empty()) return base::Fail(base::Error("network must be set when logging to syslog"));
    if (c.address.empty()) return base::Fail(base::Error("address must be set when logging to syslog"));
    // An address that begins with a slash is a socket path, which offers no host to connect to
    // over TLS.
    if (IsTlsNetwork(c.network) && c.address.starts_with('/'))
      return base::Fail(base::Error("syslog over TLS needs a host:port address"));
  }
  if ((c.dest == DstCustomWriter || c.dest == DstCustomWriterRaw) && !c.customWriter)
    return base::Fail(base::Error("the OptIOWriter setter must be used when logging to custom writer"));
  if (c.dest == DstSingleFile && c.singleFilePath.empty())
    return base::Fail(base::Error("file path must be set when using DstSingleFile; use OptSingleFile"));
  if (SigningRequested(c)) {
    // Reached just when signing is required, since DropUnsupportedSigning has otherwise cleared
    // the request already.
    if (c.dest == DstSyslog) return base::Fail(base::Error("chain signature is not supported with DstSyslog"));
    if (c.formatW3C) return base::Fail(base::Error("chain signature is not supported with W3C format"));
    // Anyone can compute an HMAC under the empty key: such a chain would prove nothing.
    if (c.chainSecret && c.chainSecret->empty())
      return base::Fail(base::Error("chain signature secret must not be empty"));
  }
  return base::Ok();
}

// BuildChain and SetRetention both derive the base path from this, so the clean-up looks for the
// same files that the writer creates.
std::string FileExtension(const LoggerConfig& c) {
  return c.formatW3C ? ".log" : ".jsonl";
}

}  // namespace

// mu_ guards the configuration and the chain. Where retention_->mu is needed too, it is taken
// second; keep that order, or two threads could block each other.
class LoggerImpl final : public Logger {
 public:
  // No chain exists yet, which is why the methods below test chain_ for null. The first successful
  // Reconfigure supplies one.
  explicit LoggerImpl(std::string name) {
    cfg_.logName = std::move(name);
    retention_ = std::make_shared<RetentionSettings>();
    cleaner_ = std::make_shared<Cleaner>(retention_);
    day_ = std::make_shared<DayState>();
  }

  // Close retires the queue first; after that the logger gives up its own reference to the chain.
  ~LoggerImpl() override {
    Close();
    chain_.reset();
  }

  // A second call returns at once. Closing is not final: a later successful Reconfigure installs a
  // new queue and clears closed_.
  void Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (chain_ && chain_->queue) (void)chain_->queue->Retire(kStallInterval);
  }

  void Flush() override {
    // A shared lock lets other threads go on logging during the wait, but Reconfigure and Close
    // have to wait until the flush returns.
    std::shared_lock lk(mu_);
    if (closed_ || !chain_ || !chain_->queue) return;
    (void)chain_->queue->FlushUnlessStalled(kStallInterval);
  }

  LogEntry Dbg() override { return NewEntry(SeverityDebug); }
  LogEntry Err() override { return NewEntry(SeverityError); }
  LogEntry Inf() override { return NewEntry(SeverityInfo); }
  LogEntry Sev(Severity severity) override { return NewEntry(severity); }
  LogEntry Trc() override { return NewEntry(SeverityTrace); }
  LogEntry Wrn() override { return NewEntry(SeverityWarn); }

  // An error from the checks or from BuildChain returns before cfg_ and chain_ are touched, so the
  // logger goes on with its old destination and settings.
  base::Status Reconfigure(std::vector<LoggerOption> options) override {
    std::unique_lock lk(mu_);
    // Starting from the current settings means that an option not given keeps its earlier value.
    LoggerConfig pending = cfg_;
    // Custom writers are the exception and must be passed on each call. A logger that stays on a
    // custom destination without OptIOWriter fails in Validate.
    pending.customWriter = nullptr;
    pending.customMultiWriter = nullptr;
    for (const auto& opt : options)
      if (opt) opt(pending);
    DropUnsupportedSigning(pending);
    RETURN_IF_ERROR(Validate(pending));

    std::shared_ptr<AsyncWriter> old_queue = chain_ ? chain_->queue : nullptr;
    // Lines already queued get their chance to go out before BuildChain sets up the new
    // destination, which may be the same file and may begin with a start-of-chain line. The result
    // is passed on to CloseWatched below.
    bool flushed = old_queue ? old_queue->FlushUnlessStalled(kStallInterval) : true;

    ASSIGN_OR_RETURN(std::shared_ptr<Chain> chain, BuildChain(pending));

    cfg_ = pending;
    {
      // The cleaner shares this object, so the new limits reach it without rebuilding it. signer_
      // was already replaced inside BuildChain.
      std::unique_lock rl(retention_->mu);
      retention_->logDir = cfg_.logDir;
      retention_->maxFilesToKeep = cfg_.maxFilesToKeep;
      retention_->maxTotalBytes = cfg_.maxTotalBytes;
      retention_->maxAge = cfg_.maxAge;
      retention_->gzipOnRotation = cfg_.gzipOnRotation;
      retention_->useLocalTime = cfg_.useLocalTime;
      retention_->clock = chain->clock;
      retention_->signer = signer_;
    }
    // A raw pointer that does not keep the writer alive; the chain installed just below owns it.
    // It is null, and the day is 0, unless daily rotation to a file is on.
    day_->fileWriterRef.store(chain->fileWriter.get(), std::memory_order_release);
    day_->currentDay.store(chain->fileWriter ? DayKey(chain->clock(), cfg_.useLocalTime) : 0);
    chain_ = chain;
    // Copy of the threshold for the check that NewEntry makes before it takes the lock.
    severity_.store(cfg_.severity);
    closed_ = false;

    // The old queue is closed after the new chain is in place, so a warning about dropped lines
    // has somewhere to go.
    if (old_queue) {
      uint64_t dropped = old_queue->CloseWatched(kStallInterval, flushed);
      if (dropped > 0) NoteDropped(dropped);
    }
    return base::Ok();
  }

  bool ChainSignatureActive() {
    std::unique_lock lk(mu_);
    return signer_ != nullptr;
  }

  void RequestAnchor() {
    std::shared_ptr<SigningWriter> signer;
    {
      std::unique_lock lk(mu_);
      // The pointer is copied under the lock and used after it is released, so a slow anchor
      // request does not hold up logging, and a concurrent Reconfigure cannot destroy the signer
      // meanwhile.
      signer = signer_;
    }
    if (signer) signer->RequestAnchor();
  }

  // Changes the limits without building a new chain and applies them right away instead of at the
  // next rotation. Returns false, changing nothing, unless the destination is DstFile.
  bool SetRetention(const Retention& r) {
    std::string dir, name;
    {
      std::unique_lock lk(mu_);
      if (cfg_.dest != DstFile) return false;
      // A negative count becomes 0 here, whereas Validate turns a negative one into 365.
      cfg_.maxFilesToKeep = r.MaxFiles < 0 ? 0 : r.MaxFiles;
      cfg_.maxTotalBytes = r.MaxTotalBytes;
      cfg_.maxAge = r.MaxAge;
      std::unique_lock rl(retention_->mu);
      retention_->maxFilesToKeep = cfg_.maxFilesToKeep;
      retention_->maxTotalBytes = cfg_.maxTotalBytes;
      retention_->maxAge = cfg_.maxAge;
      dir = cfg_.logDir;
      name = cfg_.logName;
    }
    const std::string ext = FileExtension(cfg_);
    std::string base = dir + "/" + name + ext;
    std::vector<FileCandidate> candidates = ListCandidates(base);
    // Listing order is the cleaner's input order; the cleaner sorts by the names' stamps.
    cleaner_->Run(base, candidates);
    return true;
  }

  uint64_t Enqueued() {
    std::shared_lock lk(mu_);
    return chain_ && chain_->queue ? chain_->queue->Enqueued() : 0;
  }

  // For tests: waits for rotation and compression work started so far.
  void WaitBackground() {
    std::shared_ptr<RotatingFileWriter> fw;
    {
      std::shared_lock lk(mu_);
      // Copied so that the waiting happens without the lock; otherwise a long compression would
      // block Reconfigure.
      fw = file_writer_;
    }
    // Rotation comes first because it can call the cleaner through the cleanup callback, and so
    // start compressions that the next line has to wait for.
    if (fw) fw->WaitBackground();
    cleaner_->WaitCompressions();
  }

 private:
  LogEntry NewEntry(Severity requested) {
    // The threshold only changes under the write lock; the unlocked read lets entries
    // below it cost nothing but this comparison.
    if (requested < severity_.load(std::memory_order_relaxed)) return LogEntry();
    std::shared_lock lk(mu_);
    // Checked again under the lock, since Reconfigure may have raised the threshold after the
    // unlocked read.
    if (requested < cfg_.severity || !chain_) return LogEntry();
    // An unknown severity becomes info and is then filtered as info. With a threshold of warn,
    // Sev(7) passes the two checks above but is dropped by the next one.
    Severity level = requested >= SeverityTrace && requested <= SeverityError ? requested : SeverityInfo;
    if (level < chain_->threshold || chain_->writesNothing) return LogEntry();
    return LogEntry(chain_, level, chain_->clock(), cfg_.logName);
  }

  // A warning through the new chain that the old destination was abandoned with lines queued.
  void NoteDropped(uint64_t dropped) {
    // A logger limited to errors does not report the loss.
    if (SeverityWarn < chain_->threshold) return;
    // Built directly instead of through Wrn(): the caller, Reconfigure, holds mu_ exclusively, and
    // NewEntry would try to lock it again on the same thread.
    LogEntry e(chain_, SeverityWarn, chain_->clock(), cfg_.logName);
    e.Str("subsystem", "scribbet")
        .Num("droppedLines", dropped)
        .Str("comment",
             "the previous log destination stopped accepting lines and was abandoned with lines still "
             "queued; those lines were dropped")
        .Write();
  }

  // Expects mu_ to be held exclusively. The members file_writer_ and signer_ are assigned after
  // the last step that can fail, so an error leaves those of the running chain in place.
  base::Result<std::shared_ptr<Chain>> BuildChain(const LoggerConfig& c) {
    auto chain = std::make_shared<Chain>();
    chain->threshold = c.severity;
    // With no destination and no extra writer, NewEntry can return an empty entry and skip the
    // formatting altogether.
    chain->writesNothing = c.dest == DstDiscard && !c.customMultiWriter;
    chain->useLocalTime = c.useLocalTime;
    chain->rotateDaily = c.rotateDaily && c.dest == DstFile;
    chain->clock = c.clock ? c.clock : [] { return std::chrono::system_clock::now(); };
    chain->day = day_;

    EntryWriterPtr dest;
    std::shared_ptr<RotatingFileWriter> file_writer;
    std::shared_ptr<SigningWriter> signer;
    const bool sign = SigningRequested(c) && c.dest != DstDiscard;
    // Carries the news of a freshly created file from the file writer to the signer. It is shared
    // because both of them outlive this call; for destinations that do not set on_new_file it
    // stays false.
    auto rotated = std::make_shared<std::atomic<bool>>(false);
    // Also stores the signer in the local variable above, which is how the end of this function
    // knows whether signing is on.
    auto make_signer = [&](EntryWriterPtr inner) -> base::Result<EntryWriterPtr> {
      signer = std::make_shared<SigningWriter>(
          std::move(inner), SignerSettings{c.chainSecret.value_or(""), c.logName, c.useLocalTime,
                                           c.chainKeyForFile, c.chainAnchorSink, chain->clock, rotated});
      // With a key function and no secret, the settings alone cannot show whether a key exists, so
      // this is found out here and not in Validate.
      if (!signer->HasKey())
        return base::Fail(base::Error(
            "chain signature needs a key: no chain secret is set and the key-for-file function gave none"));
      return EntryWriterPtr(signer);
    };
    // Signed destinations carry the JSON lines themselves, not console text.
    auto plain = [&](WriterPtr out, bool console) -> base::Result<EntryWriterPtr> {
      if (sign) return make_signer(std::make_shared<RawWriter>(std::move(out)));
      if (console) return EntryWriterPtr(std::make_shared<ConsoleWriter>(std::move(out), c.colorOutput));
      return EntryWriterPtr(std::make_shared<RawWriter>(std::move(out)));
    };
    auto stdout_w = [] { return std::make_shared<BorrowedFdWriter>(STDOUT_FILENO); };
    auto stderr_w = [] { return std::make_shared<BorrowedFdWriter>(STDERR_FILENO); };
    switch (c.dest) {
      case DstDiscard:
        dest = std::make_shared<DiscardWriter>();
        break;
      case DstStdout: {
        ASSIGN_OR_RETURN(dest, plain(stdout_w(), true));
        break;
      }
      case DstStderr: {
        ASSIGN_OR_RETURN(dest, plain(stderr_w(), true));
        break;
      }
      case DstCustomWriter: {
        ASSIGN_OR_RETURN(dest, plain(c.customWriter, true));
        break;
      }
      case DstCustomWriterRaw: {
        ASSIGN_OR_RETURN(dest, plain(c.customWriter, false));
        break;
      }
      case DstFile: {
        // Just the permission bits count, and none set means the default: 0 gives 0755, and 02750
        // gives 0750. The file mode below works the same way with 0644.
        mode_t dir_mode = c.dirMode & 0777 ? c.dirMode & 0777 : 0755;
        if (auto st = nakku::MakeFoldersDurably(c.logDir, dir_mode); !st)
          return base::Fail(base::Error::WithCause(
              fmt::format("scribbet: create log directory {}: {}", c.logDir, st.error().message()),
              st.error()));
        RotatingFileSettings s;
        // With directory /logs and name x this is /logs/x.jsonl, or /logs/x.log in W3C format.
        s.base_path = c.logDir + "/" + c.logName + FileExtension(c);
        s.file_mode = c.fileMode & 0777 ? c.fileMode & 0777 : 0644;
        s.max_size = c.maxSizeInBytes;
        s.files_to_keep = c.maxFilesToKeep;
        s.local_time = c.useLocalTime;
        s.clock = chain->clock;
        // The callback captures this copy and not the logger itself, as the file writer may live
        // on in a chain after the logger is gone.
        std::shared_ptr<Cleaner> cleaner = cleaner_;
        s.cleanup = [cleaner](const std::string& base, int, const std::vector<FileCandidate>& candidates) {
          cleaner->Run(base, candidates);
        };
        // The name is captured by value, because c refers to the configuration of the current call
        // and the header is produced later.
        if (c.formatW3C) s.file_header = [name = c.logName](TimePoint now) { return W3cHeader(name, now); };
        if (sign) s.on_new_file = [rotated] { rotated->store(true); };
        file_writer = std::make_shared<RotatingFileWriter>(std::move(s));
        dest = file_writer;
        if (c.formatW3C) dest = std::make_shared<W3cWriter>(dest, chain->clock);
        // Validate has ruled out W3C together with signing, so at most one of the two wraps the
        // file writer.
        if (sign) {
          ASSIGN_OR_RETURN(dest, make_signer(dest));
        }
        // Added outside the signer, so the copy on stderr is ordinary console text while the file
        // receives the signed lines.
        if (c.debugToStderr)
          dest =
              std::make_shared<PairWriter>(dest, std::make_shared<ConsoleWriter>(stderr_w(), c.colorOutput));
        break;
      }
      case DstSingleFile: {
        RotatingFileSettings s;
        s.base_path = c.singleFilePath;
        // The mode is fixed for this destination and fileMode is not consulted. Neither a size
        // limit nor a cleanup callback is set here.
        s.file_mode = 0600;
        s.clock = chain->clock;
        file_writer = std::make_shared<RotatingFileWriter>(std::move(s));
        dest = file_writer;
        if (sign) {
          ASSIGN_OR_RETURN(dest, make_signer(dest));
        }
        break;
      }
      case DstSyslog: {
        auto syslog = std::make_shared<SyslogWriter>(
            SyslogTarget{c.network, c.address, c.tag, c.marker, c.syslogCAFile, c.syslogServerName});
        // A target that is not usable ends the call here, before the running chain is replaced.
        RETURN_IF_ERROR(syslog->Ready());
        dest = syslog;
        break;
      }
    }
    // The outermost layer: the extra writer gets raw JSON lines next to whichever destination was
    // chosen, and these copies do not pass through the signer.
    if (c.customMultiWriter)
      dest = std::make_shared<PairWriter>(dest, std::make_shared<RawWriter>(c.customMultiWriter));
    chain->queue = std::make_shared<AsyncWriter>(
        dest, c.bufferSize > 0 ? static_cast<size_t>(c.bufferSize) : kQueueLines, false, c.writeOnCaller);
    // Left null without daily rotation, which in turn makes Reconfigure store a null writer and
    // day 0 in the day state.
    if (chain->rotateDaily) chain->fileWriter = file_writer;
    file_writer_ = file_writer;
    signer_ = signer;
    // Written while the chain is still unknown to other threads, so it comes ahead of the first
    // entry.
    if (signer) signer->WriteStartOfChain();
    return chain;
  }

  std::shared_mutex mu_;
  LoggerConfig cfg_;
  // Follows cfg_.severity and exists so that it can be read without mu_.
  std::atomic<int> severity_{SeverityInfo};
  bool closed_ = false;
  // Null until the first Reconfigure succeeds. It is replaced as a whole and not modified in
  // place, so an entry that was given the previous chain does not see it change.
  std::shared_ptr<const Chain> chain_;
  std::shared_ptr<RotatingFileWriter> file_writer_;
  std::shared_ptr<SigningWriter> signer_;
  // One object for the logger's lifetime, handed to each chain and updated by Reconfigure.
  std::shared_ptr<DayState> day_;
  std::shared_ptr<RetentionSettings> retention_;
  std::shared_ptr<Cleaner> cleaner_;
};

}  // namespace detail

// The first configuration goes through the same path as later ones. If it fails, the half-made
// logger is destroyed and the caller receives the error.
base::Result<LoggerPtr> New(std::string_view name, std::vector<LoggerOption> options) {
  auto logger = std::make_shared<detail::LoggerImpl>(detail::SanitizeSoftwareName(name));
  RETURN_IF_ERROR(logger->Reconfigure(std::move(options)));
  return LoggerPtr(std::move(logger));
}

LoggerPtr NewDiscard() {
  auto r = New("log", {OptDestination(DstDiscard)});
  // The result is null if the logger could not be built, so the reason is lost to the caller.
  return r ? *r : nullptr;
}

bool SetRetention(const LoggerPtr& logger, const Retention& retention) {
  // The cast yields null for a null logger as well as for another implementation of the interface;
  // both give false. The functions below handle these two cases in the same way.
  auto* impl = dynamic_cast<detail::LoggerImpl*>(logger.get());
  return impl != nullptr && impl->SetRetention(retention);
}

bool ChainSignatureActive(const LoggerPtr& logger) {
  auto* impl = dynamic_cast<detail::LoggerImpl*>(logger.get());
  return impl != nullptr && impl->ChainSignatureActive();
}

void RequestAnchor(const LoggerPtr& logger) {
  if (auto* impl = dynamic_cast<detail::LoggerImpl*>(logger.get())) impl->RequestAnchor();
}

uint64_t EnqueuedForTesting(const LoggerPtr& logger) {
  auto* impl = dynamic_cast<detail::LoggerImpl*>(logger.get());
  // A foreign or null logger reports 0, the same as one that has queued nothing yet.
  return impl != nullptr ? impl->Enqueued() : 0;
}

// Waits for the background rotation and compression work of a logger (tests only).
void WaitBackgroundForTesting(const LoggerPtr& logger) {
  if (auto* impl = dynamic_cast<detail::LoggerImpl*>(logger.get())) impl->WaitBackground();
}

}  // namespace scribbet
