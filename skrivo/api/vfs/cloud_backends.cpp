/*
 * Turns a script's back-end request into an object-store file system. CloudBackend picks a
 * constructor by type word; the constructor parses the payload, returns the parse error if there
 * is one, and passes the options laid out by StoreOptions to its store's New. The constructors
 * differ in their payload type and in the settings they add through a callback.
 */
#include "skrivo/api/vfs/cloud_backends.h"

#include "kavel/azurefs/azurefs.h"
#include "kavel/gcsfs/gcsfs.h"
#include "kavel/s3fs/s3fs.h"

namespace skrivo::api::vfs {
namespace {

// A script that leaves the payload out passes the text "undefined": no payload.
std::string_view PayloadText(const std::string& payload) {
  // The view points into payload, so the caller's string must outlive it; the request does. An
  // empty payload passes on as empty.
  if (payload == "undefined") return {};
  return payload;
}

template <typename Opt, typename Fn, typename V>
void AddIf(std::vector<Opt>& o, Fn with, const V& v) {
  // V{} is 0 for a number and "" for a string, so a field given as 0 adds no option, just like a
  // missing one.
  if (v != V{}) o.push_back(with(v));
}

// The option functions every store's package names alike.
template <typename Opt>
struct SharedOptions {
  Opt (*checker)(kavel::PermissionCheckerPtr);
  Opt (*log)(kavel::LogCB);
  Opt (*upload_concurrency)(int64_t);
  Opt (*download_concurrency)(int64_t);
  Opt (*encryption)(std::string);
  Opt (*url)(std::string);
};

// A store's options in their fixed order: the request's checker and log, the store's own (from
// own), the payload's transfer settings, the target last.
template <typename Opt, typename Payload, typename Own>
std::vector<Opt> StoreOptions(const VFSBackendRequest& req, const Payload& p, const SharedOptions<Opt>& with,
                              Own own) {
  // An S3 payload with just a region and a download_concurrency of 4 gives seven options: checker,
  // log, region, the two flags, download concurrency, URL.
  std::vector<Opt> o{with.checker(req.checker), with.log(req.log)};
  own(o);
  AddIf(o, with.upload_concurrency, p.upload_concurrency);
  AddIf(o, with.download_concurrency, p.download_concurrency);
  AddIf(o, with.encryption, p.encryption_pass);
  o.push_back(with.url(req.target));
  return o;
}

base::Result<kavel::VirtualFSPtr> NewS3(const VFSBackendRequest& req) {
  namespace k = kavel::s3fs;
  ASSIGN_OR_RETURN(k::S3Payload p, k::ValidS3PayloadFromString(PayloadText(req.payload)));
  // Filled by position: the two concurrency functions share a type, as do encryption and URL, so
  // swapping a pair would still compile.
  const SharedOptions<k::Option> with{k::WithPermissionChecker, k::WithLogCallback, k::WithUploadConcurrency,
                                      k::WithDownloadConcurrency, k::WithEncryption, k::WithURL};
  // The callback borrows p, which holds because StoreOptions runs it before returning.
  return k::New(StoreOptions(req, p, with, [&p](std::vector<k::Option>& o) {
    AddIf(o, k::WithAccessKey, p.access_key);
    AddIf(o, k::WithAccessSecret, p.access_secret);
    AddIf(o, k::WithRegion, p.region);
    AddIf(o, k::WithEndpoint, p.endpoint);
    // Flags are passed even when false, unlike the fields that go through AddIf.
    o.push_back(k::WithInsecureSkipVerify(p.insecure));
    o.push_back(k::WithLegacyPathStyle(p.legacy_path_style));
  }));
}

base::Result<kavel::VirtualFSPtr> NewAzure(const VFSBackendRequest& req) {
  namespace k = kavel::azurefs;
  ASSIGN_OR_RETURN(k::AzurePayload p, k::ValidAzurePayloadFromString(PayloadText(req.payload)));
  const SharedOptions<k::Option> with{k::WithPermissionChecker, k::WithLogCallback, k::WithUploadConcurrency,
                                      k::WithDownloadConcurrency, k::WithEncryption, k::WithURL};
  return k::New(StoreOptions(req, p, with, [&p](std::vector<k::Option>& o) {
    AddIf(o, k::WithAccountName, p.account_name);
    AddIf(o, k::WithAccountKey, p.account_key);
    AddIf(o, k::WithSASToken, p.sas_token);
    AddIf(o, k::WithContainerName, p.container_name);
    AddIf(o, k::WithEndpoint, p.endpoint);
    o.push_back(k::WithInsecureSkipVerify(p.insecure));
  }));
}

base::Result<kavel::VirtualFSPtr> NewGCS(const VFSBackendRequest& req) {
  namespace k = kavel::gcsfs;
  ASSIGN_OR_RETURN(k::GCSPayload p, k::ValidGCSPayloadFromString(PayloadText(req.payload)));
  const SharedOptions<k::Option> with{k::WithPermissionChecker, k::WithLogCallback, k::WithUploadConcurrency,
                                      k::WithDownloadConcurrency, k::WithEncryption, k::WithURL};
  return k::New(StoreOptions(req, p, with, [&p](std::vector<k::Option>& o) {
    AddIf(o, k::WithProjectID, p.project_id);
    AddIf(o, k::WithBucketName, p.bucket_name);
    AddIf(o, k::WithBucketPath, p.bucket_path);
    AddIf(o, k::WithCredentialsJSON, p.credentials_json);
  }));
}

}  // namespace

VFSBackendCtor CloudBackend(std::string_view type_word) {
  if (type_word == "S3") return NewS3;
  if (type_word == "Azure") return NewAzure;
  // The word is "GCP", not "GCS"; the script constant VfsTypeGCS carries the same text.
  if (type_word == "GCP") return NewGCS;
  return {};
}

}  // namespace skrivo::api::vfs
