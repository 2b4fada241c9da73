#include "skrivo/clients/sftp/session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <vector>

#include "skrivo/clients/paths.h"

namespace skrivo::clients::sftp {
namespace {

using kavel::sftpconn::Connection;

TimePoint ToTime(uint64_t sec, uint32_t nsec) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
}

RemoteEntry FromAttributes(sftp_attributes a, const std::string& fallback_name) {
  RemoteEntry e;
  e.name = a->name ? a->name : fallback_name;
  e.size = static_cast<int64_t>(a->size);
  e.mod_time = ToTime(a->mtime64 ? a->mtime64 : a->mtime, a->mtime_nseconds);
  e.is_dir = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? S_ISDIR(a->permissions)
                                                        : a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(a);
  return e;
}

class SftpReader final : public RemoteReader {
 public:
  SftpReader(const Connection& conn, sftp_file file) : conn_(conn), file_(file), stream_(conn, file, 0) {}
  ~SftpReader() override { (void)Close(); }

  kavel::IOResult Read(std::span<uint8_t> buf) override { return stream_.Read(buf); }

  base::Status Close() override {
    if (file_ == nullptr) return base::Ok();
    stream_.Drain();
    int rc = sftp_close(file_);
    file_ = nullptr;
    if (rc != SSH_NO_ERROR && stream_.error().ok()) return base::Fail(conn_.LastError());
    return base::Ok();
  }

 private:
  const Connection& conn_;
  sftp_file file_;
  kavel::sftpconn::ReadStream stream_;
};

class SftpWriter final : public RemoteWriter {
 public:
  SftpWriter(const Connection& conn, sftp_file file) : conn_(conn), file_(file), stream_(conn, file, 0) {}
  ~SftpWriter() override { (void)Close(); }

  kavel::IOResult Write(std::span<const uint8_t> buf) override { return stream_.Write(buf); }

  base::Status Close() override {
    if (file_ == nullptr) return base::Ok();
    auto flushed = stream_.Flush();
    // Closing also frees the handle; after a broken stream the request just fails.
    int rc = sftp_close(file_);
    file_ = nullptr;
    if (!flushed) return flushed;
    if (rc != SSH_NO_ERROR) return base::Fail(conn_.LastError());
    return base::Ok();
  }

 private:
  const Connection& conn_;
  sftp_file file_;
  kavel::sftpconn::WriteStream stream_;
};

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Dial(const DialSettings& st) {
  // The clients offer one method: a key when there is one, else the password.
  DialSettings one = st;
  if (one.key != nullptr) one.password.clear();
  ASSIGN_OR_RETURN(auto conn, Connection::Dial(one));
  return std::unique_ptr<Session>(new Session(std::move(conn)));
}

base::Status Session::StartSftp() { return conn_->StartSftp(); }

Session::~Session() = default;

base::Status Session::CloseSftp() { return base::Ok(); }

base::Status Session::CloseSsh() {
  conn_->Close();
  return base::Ok();
}

base::Result<std::vector<RemoteEntry>> Session::ReadDir(const std::string& path) {
  sftp_dir dir = sftp_opendir(conn_->sftp(), path.c_str());
  if (dir == nullptr) return base::Fail(LastError());
  std::vector<RemoteEntry> out;
  while (sftp_attributes a = sftp_readdir(conn_->sftp(), dir)) {
    std::string name = a->name ? a->name : "";
    if (name == "." || name == ".." || name.empty()) {
      sftp_attributes_free(a);
      continue;
    }
    out.push_back(FromAttributes(a, name));
  }
  const bool complete = sftp_dir_eof(dir) == 1;
  base::Error err = complete ? base::Error() : LastError();
  sftp_closedir(dir);
  if (!complete) return base::Fail(err);
  return out;
}

base::Result<RemoteEntry> Session::Stat(const std::string& path) {
  sftp_attributes a = sftp_stat(conn_->sftp(), path.c_str());
  if (a == nullptr) return base::Fail(LastError());
  return FromAttributes(a, LastElement(path));
}

base::Result<RemoteEntry> Session::Lstat(const std::string& path) {
  sftp_attributes a = sftp_lstat(conn_->sftp(), path.c_str());
  if (a == nullptr) return base::Fail(LastError());
  return FromAttributes(a, LastElement(path));
}

base::Result<std::unique_ptr<RemoteReader>> Session::OpenRead(const std::string& path) {
  sftp_file f = sftp_open(conn_->sftp(), path.c_str(), O_RDONLY, 0);
  if (f == nullptr) return base::Fail(LastError());
  return std::unique_ptr<RemoteReader>(new SftpReader(*conn_, f));
}

base::Result<std::unique_ptr<RemoteWriter>> Session::Create(const std::string& path) {
  sftp_file f = sftp_open(conn_->sftp(), path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (f == nullptr) return base::Fail(LastError());
  return std::unique_ptr<RemoteWriter>(new SftpWriter(*conn_, f));
}

base::Status Session::Remove(const std::string& path) {
  if (sftp_unlink(conn_->sftp(), path.c_str()) == 0) return base::Ok();
  base::Error err = LastError();
  if (sftp_rmdir(conn_->sftp(), path.c_str()) == 0) return base::Ok();
  return base::Fail(err);
}

base::Status Session::RemoveDir(const std::string& path) {
  if (sftp_rmdir(conn_->sftp(), path.c_str()) != 0) return base::Fail(LastError());
  return base::Ok();
}

base::Status Session::Rename(const std::string& from, const std::string& to) {
  if (sftp_rename(conn_->sftp(), from.c_str(), to.c_str()) != 0) return base::Fail(LastError());
  return base::Ok();
}

base::Status Session::MkdirAll(const std::string& path) {
  if (auto st = Stat(path); st) {
    if (st->is_dir) return base::Ok();
    return base::Fail(base::Errorf("{} is not a directory", path));
  }
  const std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAll(parent));
  if (sftp_mkdir(conn_->sftp(), path.c_str(), 0755) == 0) return base::Ok();
  base::Error err = LastError();
  if (auto st = Stat(path); st && st->is_dir) return base::Ok();
  return base::Fail(err);
}

base::Status Session::SetTimes(const std::string& path, TimePoint atime, TimePoint mtime) {
  auto tv = [](TimePoint t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    timeval v{};
    v.tv_sec = static_cast<time_t>(us / 1000000);
    v.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return v;
  };
  timeval times[2] = {tv(atime), tv(mtime)};
  if (sftp_utimes(conn_->sftp(), path.c_str(), times) != 0) return base::Fail(LastError());
  return base::Ok();
}

}  // namespace skrivo::clients::sftp
