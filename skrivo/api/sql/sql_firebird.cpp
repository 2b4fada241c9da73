// The "firebirdsql" and "firebirdsql_createdb" drivers over the Firebird client library
// (libfbclient, object interface). The connection string has the form
// user:password@host[:port]/database, where database is an alias or, after a second slash, an
// absolute path (host:3050//var/lib/db.fdb); "?role=NAME" picks a role. Placeholders are "?".
// Every statement runs in a transaction of its own, committed when it succeeds.
#include <firebird/Interface.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "nakku/url.h"
#include "skrivo/api/sql/sql_driver.h"

namespace skrivo::api::sql {
namespace {

using Firebird::FbException;
using Firebird::IAttachment;
using Firebird::IMaster;
using Firebird::IMessageMetadata;
using Firebird::IStatus;
using Firebird::ITransaction;
using Firebird::ThrowStatusWrapper;

constexpr unsigned kCharsetOctets = 1;
constexpr unsigned kCharsetUtf8 = 4;
constexpr size_t kSegment = 32 * 1024;

IMaster* Master() {
  return Firebird::fb_get_master_interface();
}

// A value of a message buffer, which holds it at an offset of its own alignment.
template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct StatusDisposer {
  void operator()(IStatus* s) const { s->dispose(); }
};
using StatusPtr = std::unique_ptr<IStatus, StatusDisposer>;

std::string StatusText(const IStatus* status) {
  char buf[1024];
  Master()->getUtilInterface()->formatStatus(buf, sizeof buf, const_cast<IStatus*>(status));
  return std::string("firebird: ") + buf;
}

// Releases an interface of the library when it goes.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* t) : p(t) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~Ref() {
    if (p) p->release();
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

struct Dsn {
  std::string user, password, host = "127.0.0.1", port = "3050", database, role;
};

base::Result<Dsn> ParseDsn(const std::string& s) {
  auto url = nakku::ParseUrl("firebird://" + s);
  if (!url || url->host.empty() || url->path.size() < 2)
    return base::Fail(
        base::Error("firebird: the connection string must be user:password@host[:port]/database"));
  Dsn d;
  d.user = url->user;
  d.password = url->password;
  d.host = url->host;
  if (!url->port.empty()) d.port = url->port;
  d.database = url->path.substr(1);
  d.role = nakku::QueryValue(url->query, "role").value_or("");
  return d;
}

// A date-time's text in the form the server reads, in UTC.
std::string FirebirdTime(TimePoint t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> hms(duration_cast<microseconds>(t - day));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count() / 100);
}

TimePoint FromFirebird(ISC_DATE date, ISC_TIME time) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
  Firebird::IUtil* util = Master()->getUtilInterface();
  util->decodeDate(date, &y, &mo, &d);
  util->decodeTime(time, &h, &mi, &s, &frac);
  using namespace std::chrono;
  return sys_days(year_month_day{year(static_cast<int>(y)), month(mo), day(d)}) + hours(h) + minutes(mi) +
         seconds(s) + microseconds(frac * 100);
}

class FirebirdConn final : public Conn {
 public:
  explicit FirebirdConn(IAttachment* att) : att_(att) {}
  ~FirebirdConn() override {
    if (att_) att_->release();  // without a detach the server drops the connection itself
  }

  base::Status Ping() override {
    return Guard([&](ThrowStatusWrapper& st) { Attachment()->ping(&st); });
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    ExecResult out;
    out.lastInsertIdError = "LastInsertId is not supported by this driver";
    RETURN_IF_ERROR(InTransaction([&](ThrowStatusWrapper& st, ITransaction* tra) {
      Prepared p = Prepare(st, tra, statement, params);
      Ref<IMessageMetadata> out_meta(p.stmt->getOutputMetadata(&st));
      // A statement that returns one row (RETURNING, EXECUTE PROCEDURE) needs room for it.
      std::vector<unsigned char> row(out_meta->getMessageLength(&st));
      const bool returns = out_meta->getCount(&st) > 0;
      p.stmt->execute(&st, tra, p.in_meta.get(), p.in.data(), returns ? out_meta.get() : nullptr,
                      returns ? row.data() : nullptr);
      out.rowsAffected = static_cast<int64_t>(p.stmt->getAffectedRecords(&st));
    }));
    return out;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    Rows out;
    RETURN_IF_ERROR(InTransaction([&](ThrowStatusWrapper& st, ITransaction* tra) {
      Prepared p = Prepare(st, tra, query, params);
      Ref<IMessageMetadata> meta(p.stmt->getOutputMetadata(&st));
      const unsigned n = meta->getCount(&st);
      for (unsigned c = 0; c < n; ++c) out.columns.emplace_back(meta->getAlias(&st, c));
      std::vector<unsigned char> row(meta->getMessageLength(&st));
      Ref<Firebird::IResultSet> rs(p.stmt->openCursor(&st, tra, p.in_meta.get(), p.in.data(), meta.get(), 0));
      while (rs->fetchNext(&st, row.data()) == IStatus::RESULT_OK) {
        std::vector<HostValue>& values = out.rows.emplace_back();
        for (unsigned c = 0; c < n; ++c) values.push_back(Cell(st, tra, meta.get(), c, row.data()));
      }
      rs->close(&st);
      rs.p = nullptr;  // closed and released
    }));
    return out;
  }

  base::Status Close() override {
    IAttachment* att = Attachment();
    if (!att) return base::Fail(base::Error(std::string(kClosed)));
    auto st = Guard([&](ThrowStatusWrapper& s) { att->detach(&s); });
    if (st) {
      att_ = nullptr;  // detach released it
    }
    return st;
  }

 private:
  IAttachment* Attachment() const { return att_; }

  // Runs fn with a status wrapper whose failures end as the result's error.
  template <typename Fn>
  base::Status Guard(Fn&& fn) {
    if (!att_) return base::Fail(base::Error(std::string(kClosed)));
    StatusPtr status(Master()->getStatus());
    ThrowStatusWrapper st(status.get());
    try {
      fn(st);
    } catch (const FbException& e) {
      return base::Fail(base::Error(StatusText(e.getStatus())));
    } catch (const std::exception& e) {
      return base::Fail(base::Error(std::string("firebird: ") + e.what()));
    }
    return base::Ok();
  }

  template <typename Fn>
  base::Status InTransaction(Fn&& fn) {
    ITransaction* tra = nullptr;
    base::Status done = Guard([&](ThrowStatusWrapper& st) {
      tra = att_->startTransaction(&st, 0, nullptr);
      fn(st, tra);
      tra->commit(&st);
      tra = nullptr;  // commit released it
    });
    if (tra) {
      [[maybe_unused]] base::Status undone = Guard([&](ThrowStatusWrapper& st) {
        tra->rollback(&st);
        tra = nullptr;
      });
      if (tra) tra->release();
    }
    return done;
  }

  struct Prepared {
    Ref<Firebird::IStatement> stmt;
    Ref<IMessageMetadata> in_meta;
    std::vector<unsigned char> in;
  };

  // The statement with every parameter in its buffer: bytes and texts for blob parameters go
  // into new blobs, everything else travels as text the server converts to the column's type.
  Prepared Prepare(ThrowStatusWrapper& st, ITransaction* tra, const std::string& sql, const Params& params) {
    Prepared p;
    p.stmt.p = att_->prepare(&st, tra, 0, sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    Ref<IMessageMetadata> declared(p.stmt->getInputMetadata(&st));
    const unsigned n = declared->getCount(&st);
    if (n != params.size())
      throw std::runtime_error(fmt::format("sql: expected {} arguments, got {}", n, params.size()));
    std::vector<std::string> texts(n);
    Ref<Firebird::IMetadataBuilder> b(declared->getBuilder(&st));
    for (unsigned i = 0; i < n; ++i) {
      const HostValue& v = params[i];
      texts[i] = v.IsTime()   ? FirebirdTime(v.AsTime())
                 : v.IsBool() ? (v.AsBool() ? "TRUE" : "FALSE")
                              : ParamText(v);
      if ((declared->getType(&st, i) & ~1u) == SQL_BLOB || v.IsNullish()) continue;
      b->setType(&st, i, SQL_VARYING + 1);
      b->setLength(&st, i, static_cast<unsigned>(std::max<size_t>(texts[i].size(), 1)));
      b->setCharSet(&st, i, v.AsBytes() ? kCharsetOctets : kCharsetUtf8);
    }
    p.in_meta.p = b->getMetadata(&st);
    p.in.assign(p.in_meta->getMessageLength(&st), 0);
    for (unsigned i = 0; i < n; ++i) {
      unsigned char* field = p.in.data() + p.in_meta->getOffset(&st, i);
      auto* null = reinterpret_cast<short*>(p.in.data() + p.in_meta->getNullOffset(&st, i));
      *null = params[i].IsNullish() ? -1 : 0;
      if (*null) continue;
      const unsigned type = p.in_meta->getType(&st, i) & ~1u;
      if (type == SQL_BLOB) {
        ISC_QUAD id{};
        Ref<Firebird::IBlob> blob(att_->createBlob(&st, tra, &id, 0, nullptr));
        for (size_t at = 0; at < texts[i].size(); at += kSegment) {
          const size_t len = std::min(kSegment, texts[i].size() - at);
          blob->putSegment(&st, static_cast<unsigned>(len), texts[i].data() + at);
        }
        blob->close(&st);
        blob.p = nullptr;
        std::memcpy(field, &id, sizeof id);
      } else {
        const auto len = static_cast<uint16_t>(texts[i].size());
        std::memcpy(field, &len, sizeof len);
        std::memcpy(field + sizeof len, texts[i].data(), len);
      }
    }
    return p;
  }

  std::string ReadBlob(ThrowStatusWrapper& st, ITransaction* tra, ISC_QUAD id) {
    Ref<Firebird::IBlob> blob(att_->openBlob(&st, tra, &id, 0, nullptr));
    std::string out;
    char buf[kSegment];
    for (;;) {
      unsigned got = 0;
      const int rc = blob->getSegment(&st, sizeof buf, buf, &got);
      if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) {
        out.append(buf, got);
        continue;
      }
      break;
    }
    blob->close(&st);
    blob.p = nullptr;
    return out;
  }

  HostValue Cell(ThrowStatusWrapper& st, ITransaction* tra, IMessageMetadata* m, unsigned c,
                 const unsigned char* row) {
    if (*reinterpret_cast<const short*>(row + m->getNullOffset(&st, c))) return HostValue::Null{};
    const unsigned char* p = row + m->getOffset(&st, c);
    const bool octets = m->getCharSet(&st, c) == kCharsetOctets;
    const int scale = m->getScale(&st, c);
    auto number = [&](int64_t v) -> HostValue {
      if (scale >= 0) return v;
      return static_cast<double>(v) / std::pow(10.0, -scale);
    };
    auto text = [&](std::string s) -> HostValue {
      if (octets) return Bytes(s.begin(), s.end());
      return s;
    };
    switch (m->getType(&st, c) & ~1u) {
      case SQL_TEXT: {
        std::string s(reinterpret_cast<const char*>(p), m->getLength(&st, c));
        if (!octets) {
          while (!s.empty() && s.back() == ' ') s.pop_back();  // CHAR columns are padded
        }
        return text(std::move(s));
      }
      case SQL_VARYING: {
        const auto len = Load<uint16_t>(p);
        return text(std::string(reinterpret_cast<const char*>(p) + sizeof len, len));
      }
      case SQL_SHORT:
        return number(Load<int16_t>(p));
      case SQL_LONG:
        return number(Load<int32_t>(p));
      case SQL_INT64:
        return number(Load<int64_t>(p));
      case SQL_FLOAT:
        return static_cast<double>(Load<float>(p));
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        return Load<double>(p);
      case SQL_BOOLEAN:
        return *p != 0;
      case SQL_TIMESTAMP: {
        const auto ts = Load<ISC_TIMESTAMP>(p);
        return FromFirebird(ts.timestamp_date, ts.timestamp_time);
      }
      case SQL_TYPE_DATE:
        return FromFirebird(Load<ISC_DATE>(p), 0);
      case SQL_TYPE_TIME: {
        const auto t = Load<ISC_TIME>(p);
        const auto since = FromFirebird(0, t) - FromFirebird(0, 0);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        return fmt::format("{:02}:{:02}:{:02}.{:04}", us / 3'600'000'000, us / 60'000'000 % 60,
                           us / 1'000'000 % 60, us % 1'000'000 / 100);
      }
      case SQL_BLOB: {
        std::string data = ReadBlob(st, tra, Load<ISC_QUAD>(p));
        if (m->getSubType(&st, c) == 1) return data;  // text blob
        return Bytes(data.begin(), data.end());
      }
      default:
        throw std::runtime_error(
            fmt::format("unsupported column type {} of {}", m->getType(&st, c), m->getAlias(&st, c)));
    }
  }

  IAttachment* att_;
};

base::Result<std::unique_ptr<Conn>> Attach(const std::string& connstr, bool create) {
  ASSIGN_OR_RETURN(Dsn d, ParseDsn(connstr));
  const std::string target = d.host + "/" + d.port + ":" + d.database;
  IMaster* master = Master();
  StatusPtr status(master->getStatus());
  ThrowStatusWrapper st(status.get());
  Firebird::IXpbBuilder* dpb = nullptr;
  Firebird::IProvider* provider = nullptr;
  IAttachment* att = nullptr;
  base::Error err;
  try {
    provider = master->getDispatcher();
    dpb = master->getUtilInterface()->getXpbBuilder(&st, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, d.user.c_str());
    dpb->insertString(&st, isc_dpb_password, d.password.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
    if (!d.role.empty()) dpb->insertString(&st, isc_dpb_sql_role_name, d.role.c_str());
    if (create) dpb->insertString(&st, isc_dpb_set_db_charset, "UTF8");
    const unsigned len = dpb->getBufferLength(&st);
    const unsigned char* buf = dpb->getBuffer(&st);
    att = create ? provider->createDatabase(&st, target.c_str(), len, buf)
                 : provider->attachDatabase(&st, target.c_str(), len, buf);
  } catch (const FbException& e) {
    err = base::Error(StatusText(e.getStatus()));
  }
  if (dpb) dpb->dispose();
  if (provider) provider->release();
  if (!err.ok()) return base::Fail(err);
  return std::unique_ptr<Conn>(std::make_unique<FirebirdConn>(att));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenFirebird(const std::string& connstr) {
  return Attach(connstr, false);
}
base::Result<std::unique_ptr<Conn>> OpenFirebirdCreate(const std::string& connstr) {
  return Attach(connstr, true);
}

}  // namespace skrivo::api::sql
