// The TLS certificate files over REST: "/cert/status", "/cert/selfsigned" and "/cert/import".
// The routes read and write the two files the current settings name; the listener loads them
// only when the service starts.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include "movrit/cfg/cfg.h"
#include "movrit/server/routes/config_handlers.h"
#include "movrit/server/routes/envelope.h"
#include "nakku/durable_file.h"
#include "nakku/ipnet.h"
#include "nakku/path.h"

namespace movrit::server {

namespace {

// Answers three REST calls on the configured certificate and key files: one reports on them, one
// generates a self-signed pair, one stores a supplied pair. Each handler takes a copy of the
// settings first and works from that copy. Both writing handlers refuse empty paths, then parse
// the body, then check that the paths lie in the certs folder, and end in WritePairOr500. LoadPair
// decides whether a certificate and key fit, both for the report and before an import. OpenSSL's
// error queue is shared state here: failures are read from it as text, so stale entries must be
// cleared first.
template <class T, void (*Free)(T*)>
struct Freer {
  // unique_ptr calls this only for a non-null pointer. Since Free is a template argument, the
  // deleter carries no state of its own.
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// The texts of OpenSSL's queued errors, which are cleared.
std::string OpenSSLError() {
  // ERR_get_error removes the oldest entry on each call and returns 0 once the queue is empty, so
  // the causes are joined in the order they were raised. A failure that queued nothing still
  // yields a text.
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown error") : text;
}

// The BIO reads text in place without copying it, so the memory behind the view must outlive the
// returned pointer.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The defaults are the answer for whatever ReadStatus could not establish: it returns early at the
// first step that fails and leaves the remaining fields as they are here.
struct certStatusResponse {
  // Derived from the files on disk, not asked of the listener: the certificate is within its dates
  // and loads together with the key.
  bool TLSActive = false;
  bool Exists = false;
  bool Valid = false;
  bool SelfSigned = false;
  // Unset until a certificate has been parsed, and sent as JSON null in that case.
  std::optional<std::string> Expiry;
  std::string Subject;
  std::string Issuer;
  std::string CertFile;
  std::string KeyFile;
};
nakku::Json ToJSON(const certStatusResponse& r) {
  return {{"tlsActive", r.TLSActive},
          {"exists", r.Exists},
          {"valid", r.Valid},
          {"selfSigned", r.SelfSigned},
          {"expiry", r.Expiry ? nakku::Json(*r.Expiry) : nakku::Json()},
          {"subject", r.Subject},
          {"issuer", r.Issuer},
          {"certFile", r.CertFile},
          {"keyFile", r.KeyFile}};
}

// An empty name or a day count below 1 means "choose for me"; postCertSelfSigned fills in both.
struct selfSignedRequest {
  std::string commonName;
  int64_t days = 0;
};
void from_json(const nakku::Json& j, selfSignedRequest& r) {
  nakku::ReadMember(j, "commonName", r.commonName);
  nakku::ReadMember(j, "days", r.days);
}

// The cert and key texts are required. The bundle is optional and is stored behind cert in the
// same file, so the server's own certificate has to come first in cert.
struct importRequest {
  std::string cert;
  std::string key;
  std::string caBundle;
};
void from_json(const nakku::Json& j, importRequest& r) {
  nakku::ReadMember(j, "cert", r.cert);
  nakku::ReadMember(j, "key", r.key);
  nakku::ReadMember(j, "caBundle", r.caBundle);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string out;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The first PEM block of text, of any type, parsed as a certificate.
X509Ptr FirstPEMCertificate(std::string_view text, std::string* error, bool* had_block) {
  BioPtr bio = MemBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  *had_block = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  // had_block lets the caller tell the two null results apart: no PEM block at all, or a block
  // whose content is not a certificate. Only the second sets error, so the queue entry left by the
  // first is dropped here.
  if (!*had_block) {
    ERR_clear_error();
    return nullptr;
  }
  // d2i_X509 advances the pointer it is given, so it gets a copy; data must keep the start of the
  // buffer for OPENSSL_free below.
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  if (!cert) *error = OpenSSLError();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return cert;
}

std::string CommonName(const X509_NAME* name) {
  // Starting at -1 searches from the first entry, so the first common name wins. A negative index
  // means the name has none, which gives an empty string.
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // The entry may be stored in another string type, so it is converted to UTF-8 in a newly
  // allocated buffer. The length is passed on explicitly because the value need not end at the
  // first zero byte.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string DateOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // std::tm counts years from 1900 and months from 0: tm_year 127, tm_mon 0 and tm_mday 5 give
  // "2027-01-05". The date is in UTC.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Whether chain (certificates in PEM) and key (PEM) load as a pair whose key belongs to the
// first certificate; the loader's text when not.
base::Status LoadPair(std::string_view chain, std::string_view key) {
  // The end of the chain is judged below by the last queued error, so one left over from earlier
  // work would make a good chain fail.
  ERR_clear_error();
  BioPtr cb = MemBio(chain);
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return base::Fail(base::Error(OpenSSLError()));
  // Reads on to the end only to prove that the further certificates parse; each is freed at once.
  // The loop stops both at the end of the text and at a damaged block, and the error queue tells
  // which it was.
  while (X509Ptr more{PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)}) {
  }
  unsigned long last = ERR_peek_last_error();
  // "No start line" is how the PEM reader reports that no further block follows, so it is the
  // normal end here. Any other reason means a later certificate is broken, and the whole chain is
  // refused.
  if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (last != 0) {
    return base::Fail(base::Error(OpenSSLError()));
  }
  BioPtr kb = MemBio(key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!pkey) return base::Fail(base::Error(OpenSSLError()));
  // Only the first certificate is compared with the key, so a chain that starts with its
  // authority's certificate fails here even if the right one follows.
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    return base::Fail(base::Error("private key does not match public key: " + OpenSSLError()));
  }
  return base::Ok();
}

// Each early return leaves a truthful partial answer: files that exist but hold no parsable
// certificate give exists true, valid false and a null expiry.
certStatusResponse ReadStatus(const cfg::SrvConfig& conf) {
  certStatusResponse r{.CertFile = conf.CertFile, .KeyFile = conf.KeyFile};
  if (conf.CertFile.empty() || conf.KeyFile.empty()) return r;
  struct stat st {};
  r.Exists = ::stat(conf.CertFile.c_str(), &st) == 0 && ::stat(conf.KeyFile.c_str(), &st) == 0;
  if (!r.Exists) return r;
  auto text = ReadWholeFile(conf.CertFile);
  if (!text) return r;
  std::string error;
  bool had_block = false;
  X509Ptr cert = FirstPEMCertificate(*text, &error, &had_block);
  if (!cert) return r;
  // The comparison returns 0 for a time it cannot interpret, and the strict signs on both sides
  // then make the certificate count as not valid.
  r.Valid = X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
  r.Expiry = DateOf(X509_get0_notAfter(cert.get()));
  r.Subject = CommonName(X509_get_subject_name(cert.get()));
  r.Issuer = CommonName(X509_get_issuer_name(cert.get()));
  // Compares the two names only; the signature is not verified. BuildCertificate copies the
  // subject into the issuer, so its certificates show as self-signed.
  r.SelfSigned = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
  auto key = ReadWholeFile(conf.KeyFile);
  r.TLSActive = r.Valid && key && LoadPair(*text, *key);
  return r;
}

web::Status getCertStatus(cfg::Store& store, web::Ctx& c) {
  Reply(c, 200, SuccessData(ToJSON(ReadStatus(cfg::GetAtomicConfig(store)))));
  return web::Ok();
}

// The folder the certificate routes may write into.
std::string CertsFolder(const cfg::Store& store) {
  return store.Folder() + "/certs";
}

// The routes write only below the configuration folder's "certs", so that the settings (or a
// stolen login) cannot turn them into a way to overwrite any file the service can reach.
bool PathsInsideCertsOr400(cfg::Store& store, web::Ctx& c, const cfg::SrvConfig& conf) {
  // The root is cleaned before it is compared, so that two spellings of the same path match. The
  // folder itself is refused as well, since a file has to be named inside it.
  std::string root = nakku::CleanLocalPath(CertsFolder(store));
  for (const std::string* p : {&conf.CertFile, &conf.KeyFile}) {
    if (nakku::CleanLocalPath(*p) == root || !nakku::IsLocalPathInsideRoot(root, *p)) {
      (void)ReplyError(c, 400, fmt::format("cert and key files must be inside the folder {}", root));
      return false;
    }
  }
  return true;
}

// The folder of a file path, made with its missing parents at mode 0700.
base::Status MakeFolderOf(const std::string& path) {
  return nakku::MakeFoldersDurably(
      std::filesystem::path(nakku::CleanLocalPath(path)).parent_path().string(), 0700);
}

// Creates both folders, then replaces both files or neither: both are staged and synced under
// temporary names before either is renamed into place, and when the key cannot be put in place
// the certificate it replaced comes back. A power cut leaves the old pair or the new one.
bool WritePairOr500(web::Ctx& c, const cfg::SrvConfig& conf, std::string_view cert, std::string_view key) {
  // Sends the reply and returns false, so a caller that gets false must not reply again.
  auto fail = [&c](std::string_view what, const base::Error& e) {
    (void)ReplyError(c, 500, fmt::format("{}{}", what, e.message()));
    return false;
  };
  if (auto st = MakeFolderOf(conf.CertFile); !st) return fail("cannot create cert directory: ", st.error());
  if (auto st = MakeFolderOf(conf.KeyFile); !st) return fail("cannot create key directory: ", st.error());
  // Both texts are staged before anything visible changes, so running out of space, for instance,
  // leaves the old pair untouched. The key is readable by its owner only, the certificate by
  // everyone.
  auto cert_staged = nakku::StageFile(conf.CertFile, cert, 0644);
  if (!cert_staged) return fail("cannot write certificate: ", cert_staged.error());
  auto key_staged = nakku::StageFile(conf.KeyFile, key, 0600);
  if (!key_staged) {
    ::unlink(cert_staged->c_str());
    return fail("cannot write key: ", key_staged.error());
  }
  // The certificate being replaced, kept under a second name until the key is in place.
  const std::string old_cert = *cert_staged + ".old";
  // A hard link leaves the current certificate in place under its own name, so there is no moment
  // without one. It fails when there is no certificate yet, and undoing then means removing the
  // new file.
  const bool had_old = ::link(conf.CertFile.c_str(), old_cert.c_str()) == 0;
  if (auto st = nakku::CommitStaged(*cert_staged, conf.CertFile); !st) {
    ::unlink(key_staged->c_str());
    if (had_old) ::unlink(old_cert.c_str());
    return fail("cannot write certificate: ", st.error());
  }
  if (auto st = nakku::CommitStaged(*key_staged, conf.KeyFile); !st) {
    // Back to the old pair; what cannot be undone here is reported with the key's error.
    const bool back = had_old ? ::rename(old_cert.c_str(), conf.CertFile.c_str()) == 0
                              : ::unlink(conf.CertFile.c_str()) == 0;
    // The rename or unlink that restores the old state must itself reach the disk, or a power cut
    // could bring the new certificate back beside the old key.
    if (back) (void)nakku::SyncParentFolder(conf.CertFile);
    return fail("cannot write key: ", st.error());
  }
  if (had_old) ::unlink(old_cert.c_str());
  return true;
}

// The names the certificate is valid for: the requested name, the address the service binds
// to and the loopback names, each once.
std::string SubjectAltNames(const std::string& common_name, const std::string& bind_to) {
  std::set<std::string> seen;
  std::string out;
  auto add = [&](const std::string& name) {
    if (name.empty() || name == "0.0.0.0" || name == "::" || name == cfg::kBindToEveryAddress ||
        !seen.insert(name).second)
      return;
    if (!out.empty()) out += ",";
    // OpenSSL's extension syntax needs the kind in front of each entry, and clients match an
    // address only against IP entries, not DNS ones.
    out += (nakku::ParseIP(name) ? "IP:" : "DNS:") + name;
  };
  add(common_name);
  add(bind_to);
  add("localhost");
  add("127.0.0.1");
  add("::1");
  return out;
}

base::Status AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject. The "hash" value of the key identifier
  // is computed from the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own. Position -1 appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::Fail(base::Error(OpenSSLError()));
  return base::Ok();
}

base::Status SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Fail(base::Error(OpenSSLError()));
  std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes into the serial number the certificate already owns, so there is nothing to hand over
  // or free besides bn.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return base::Fail(base::Error(OpenSSLError()));
  }
  return base::Ok();
}

// Names, validity, extensions and the signature of a server certificate for the key. It is no
// authority: it cannot sign other certificates that a client trusting it would then accept.
base::Status BuildCertificate(X509* cert, EVP_PKEY* key, const std::string& cn, int64_t days,
                              const std::string& bind_to) {
  // This points into the certificate, so the entries are added in place. The issuer is copied from
  // it and must therefore be set after both entries. Validity starts 60 seconds in the past, so a
  // client whose clock is slightly behind does not reject a new certificate; the end counts from
  // now.
  X509_NAME* name = X509_get_subject_name(cert);
  auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
  if (X509_set_version(cert, X509_VERSION_3) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(cn), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, text("Tarvoline Movrit"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_gmtime_adj(X509_getm_notBefore(cert), -60) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, nullptr) == nullptr ||
      X509_set_pubkey(cert, key) != 1) {
    return base::Fail(base::Error(OpenSSLError()));
  }
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, SubjectAltNames(cn, bind_to)},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto st = AddExtension(cert, nid, value); !st) return st;
  }
  // The signature covers all the fields and extensions, so it has to come last; a change after it
  // would make the certificate fail verification.
  if (X509_sign(cert, key, EVP_sha256()) == 0) return base::Fail(base::Error(OpenSSLError()));
  return base::Ok();
}

// The writer takes a void pointer so that one function serves both certificates and keys; object
// must be of the type that writer casts to.
base::Result<std::string> PEMOf(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return base::Fail(base::Error(OpenSSLError()));
  char* data = nullptr;
  // data points into the BIO's own buffer and is not zero-terminated, so the text is copied by
  // length before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

int WriteCertPEM(BIO* b, void* cert) {
  return PEM_write_bio_X509(b, static_cast<X509*>(cert));
}
// The SEC 1 form: "EC PRIVATE KEY".
int WriteKeyPEM(BIO* b, void* key) {
  return PEM_write_bio_PrivateKey_traditional(b, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                              nullptr);
}

web::Status postCertSelfSigned(cfg::Store& store, web::Ctx& c) {
  // A copy, so the paths checked below are the ones written, even if the settings change during
  // the request.
  cfg::SrvConfig conf = cfg::GetAtomicConfig(store);
  if (conf.CertFile.empty() || conf.KeyFile.empty()) {
    return ReplyError(c, 400, "cert and key file paths must be configured before generating a certificate");
  }
  selfSignedRequest req;
  // Both helpers send their own error reply, so the handler just ends here.
  if (!BindOr400(c, req) || !PathsInsideCertsOr400(store, c, conf)) return web::Ok();
  if (req.commonName.empty()) req.commonName = conf.BindTo;
  if (req.commonName.empty() || req.commonName == "0.0.0.0" || req.commonName == cfg::kBindToEveryAddress)
    req.commonName = "localhost";
  if (req.days < 1) req.days = 825;

  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return ReplyError(c, 500, "key generation failed: " + OpenSSLError());
  X509Ptr cert(X509_new());
  if (auto st = SetRandomSerial(cert.get()); !st) {
    return ReplyError(c, 500, "serial generation failed: " + st.error().message());
  }
  if (auto st = BuildCertificate(cert.get(), key.get(), req.commonName, req.days, conf.BindTo); !st) {
    return ReplyError(c, 500, "certificate generation failed: " + st.error().message());
  }
  auto cert_pem = PEMOf(WriteCertPEM, cert.get());
  if (!cert_pem) return ReplyError(c, 500, "cannot encode certificate: " + cert_pem.error().message());
  auto key_pem = PEMOf(WriteKeyPEM, key.get());
  if (!key_pem) return ReplyError(c, 500, "cannot marshal private key: " + key_pem.error().message());
  if (!WritePairOr500(c, conf, *cert_pem, *key_pem)) return web::Ok();
  Reply(c, 201, SuccessMsg("self-signed certificate created"));
  return web::Ok();
}

web::Status postCertImport(cfg::Store& store, web::Ctx& c) {
  cfg::SrvConfig conf = cfg::GetAtomicConfig(store);
  if (conf.CertFile.empty() || conf.KeyFile.empty()) {
    return ReplyError(c, 400, "cert and key file paths must be configured before importing a certificate");
  }
  importRequest req;
  if (!BindOr400(c, req) || !PathsInsideCertsOr400(store, c, conf)) return web::Ok();
  if (req.cert.empty() || req.key.empty()) return ReplyError(c, 400, "cert and key are required");
  std::string chain = req.cert;
  // The newline keeps the END line of cert apart from the BEGIN line of the bundle when cert does
  // not end in one.
  if (!req.caBundle.empty()) chain += "\n" + req.caBundle;
  if (auto st = LoadPair(chain, req.key); !st) {
    return ReplyError(c, 400, "certificate and key do not match or are invalid: " + st.error().message());
  }
  std::string error;
  bool had_block = false;
  // LoadPair saw cert and bundle joined and skips blocks of other types. This checks cert alone:
  // its very first block must be a certificate, so one found only in caBundle does not pass.
  X509Ptr cert = FirstPEMCertificate(req.cert, &error, &had_block);
  if (!had_block) return ReplyError(c, 400, "cannot decode certificate PEM");
  if (!cert) return ReplyError(c, 400, "cannot parse certificate: " + error);
  // Only the end date is checked. A certificate whose validity starts later is stored, and its
  // status shows valid false until then.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
    return ReplyError(c, 400, "the provided certificate has already expired");
  }
  if (!WritePairOr500(c, conf, chain + "\n", req.key)) return web::Ok();
  Reply(c, 201, SuccessMsg("certificate imported successfully"));
  return web::Ok();
}

}  // namespace

// The handlers keep a reference to store, so it must outlive the set and every copy of these
// functions.
void AddCertHandlers(cfg::Store& store, HandlerSet& set) {
  set["getCertStatus"] = [&store](web::Ctx& c) { return getCertStatus(store, c); };
  set["postCertSelfSigned"] = [&store](web::Ctx& c) { return postCertSelfSigned(store, c); };
  set["postCertImport"] = [&store](web::Ctx& c) { return postCertImport(store, c); };
}

}  // namespace movrit::server
