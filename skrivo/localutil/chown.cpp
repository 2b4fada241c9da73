/*
 * Gives an account read, write and execute access to a path by editing its POSIX ACLs; the file's
 * owner stays as it is. TryChown checks the path, resolves the account to a uid and runs Grant on
 * the access list, then on the default list of a directory. Grant reads a whole list, edits it in
 * memory and writes it back as its last step, so an earlier failure leaves that list on disk
 * unchanged.
 */
#include "skrivo/localutil/chown.h"

#include <pwd.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace skrivo::localutil {
namespace {

// Frees the list on every return path of Grant. The destructor reads the pointer at that moment,
// which matters because Grant replaces it and libacl may move it.
struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl != nullptr) acl_free(acl);
  }
};

base::Result<uid_t> LookupUser(const std::string& account) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 is then a first size, doubled for as long as
  // the lookup answers ERANGE.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "getpwnam", account));
  // A zero rc with no record means the lookup worked but the account does not exist, so there is
  // no errno to report.
  if (found == nullptr) return base::Fail(base::Errorf("user: unknown user {}", account));
  return pw.pw_uid;
}

// Adds (or widens) the entry of uid to full access, keeping every other entry, and recomputes
// the mask so the entry takes effect.
base::Status Grant(const std::string& path, acl_type_t type, uid_t uid) {
  AclHolder h;
  h.acl = acl_get_file(path.c_str(), type);
  if (h.acl == nullptr) return base::Fail(base::Error::FromErrno(errno, "acl_get_file", path));
  if (type == ACL_TYPE_DEFAULT && acl_entries(h.acl) == 0) {
    // An empty default list needs the three base entries before a named one can join it.
    AclHolder access;
    access.acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (access.acl == nullptr) return base::Fail(base::Error::FromErrno(errno, "acl_get_file", path));
    acl_free(h.acl);
    h.acl = acl_dup(access.acl);
    if (h.acl == nullptr) return base::Fail(base::Error::FromErrno(errno, "acl_dup", path));
  }
  acl_entry_t entry = nullptr;
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(h.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    // Only named-user entries carry a uid; the owner's own entry has the tag ACL_USER_OBJ and is
    // passed over.
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
    if (q == nullptr) continue;
    found = *q == uid;
    acl_free(q);
    // Leaves entry on the match, which the permission step below then edits.
    if (found) break;
  }
  if (!found) {
    // Takes the address of the pointer because adding an entry may reallocate the list.
    if (acl_create_entry(&h.acl, &entry) != 0) return base::Fail(base::Error::FromErrno(errno, "acl_create_entry", path));
    if (acl_set_tag_type(entry, ACL_USER) != 0 || acl_set_qualifier(entry, &uid) != 0)
      return base::Fail(base::Error::FromErrno(errno, "acl_set_qualifier", path));
  }
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0 || acl_add_perm(perms, ACL_READ) != 0 ||
      acl_add_perm(perms, ACL_WRITE) != 0 || acl_add_perm(perms, ACL_EXECUTE) != 0 || acl_set_permset(entry, perms) != 0)
    return base::Fail(base::Error::FromErrno(errno, "acl_set_permset", path));
  if (acl_calc_mask(&h.acl) != 0) return base::Fail(base::Error::FromErrno(errno, "acl_calc_mask", path));
  if (acl_set_file(path.c_str(), type, h.acl) != 0) return base::Fail(base::Error::FromErrno(errno, "acl_set_file", path));
  return base::Ok();
}

}  // namespace

base::Status TryChown(std::string_view path, std::string_view account) {
  // c_str() users stop at the first NUL, so "no\0body" would otherwise be looked up as "no".
  if (account.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return base::Fail(base::Error("invalid argument: text holds a NUL character"));
  std::string p(path);
  struct stat st;
  // Follows symbolic links, so the directory test below is about the link's target.
  if (::stat(p.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", p));
  ASSIGN_OR_RETURN(uid_t uid, LookupUser(std::string(account)));
  RETURN_IF_ERROR(Grant(p, ACL_TYPE_ACCESS, uid));
  if (S_ISDIR(st.st_mode)) RETURN_IF_ERROR(Grant(p, ACL_TYPE_DEFAULT, uid));
  return base::Ok();
}

}  // namespace skrivo::localutil
