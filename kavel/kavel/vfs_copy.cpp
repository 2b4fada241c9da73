/*
 * Streams a file from one back-end to another and, for a move, removes the source afterwards. The
 * source is opened before the target is touched, so an unreadable source creates nothing there.
 * Failures up to the close of the target are logged through the source back-end together with the
 * step that failed.
 */
#include "kavel/kavel/vfs_copy.h"

#include "kavel/kavel/copy.h"
#include "kavel/kavel/vpath.h"

namespace kavel {

CopyTarget OpenTargetOfCopy(VirtualFS& target, ContextRef ctx, std::string_view path) {
  // Null here is not an error: the ordinary two calls below run instead and report whatever is
  // wrong.
  if (FilePtr at_once = target.OpenCopyTargetAtOnce(ctx, path)) return {std::move(at_once), {}, {}};
  if (auto made = target.MkdirAll(ctx, SlashDir(path)); !made) return {nullptr, made.error(), "targetVfs.MkdirAll"};
  auto opened = target.OpenFile(ctx, path, OpenCopyTarget);
  if (!opened) return {nullptr, opened.error(), "targetVfs.OpenFile"};
  return {std::move(*opened), {}, {}};
}

base::Status CopyOrMoveToVFS(VirtualFS& src, std::string_view path, VirtualFS& target, std::string_view target_path,
                             bool move) {
  const std::string_view op = move ? "MoveToVFS" : "CopyToVFS";
  const std::string svc = src.SvcName();
  const Time start = std::chrono::system_clock::now();
  auto fail = [&](std::string_view step, const base::Error& err, int64_t n = 0) {
    // The byte count is logged as bytes read; bytes written stays 0.
    src.Log(scribbet::SeverityError, svc, op, step, err, start, n, 0,
            {LKV("localFile", path), LKV("targetVfsPath", target_path)});
    return base::Fail(err);
  };
  const base::ContextPtr ctx = base::Background();
  auto in = src.Open(ctx, path, 0);
  if (!in) return fail("vfs.Open", in.error());
  CopyTarget opened = OpenTargetOfCopy(target, ctx, target_path);
  if (opened.file == nullptr) {
    (void)(*in)->Close();
    return fail(opened.step, opened.err);
  }
  FilePtr out = std::move(opened.file);
  CopyResult copied = CopyContents(*out, **in);
  // Both handles are closed with their results dropped, so the caller sees the copy error itself.
  if (!copied.err.ok()) {
    (void)out->Close();
    (void)(*in)->Close();
    return fail("io.Copy", copied.err, copied.n);
  }
  auto closed = out->Close();
  (void)(*in)->Close();
  if (!closed) return fail("targetVfs.Close", closed.error(), copied.n);
  src.Log(scribbet::SeverityDebug, svc, op, "copied", {}, start, copied.n, 0,
          {LKV("localFile", path), LKV("targetVfsPath", target_path)});
  if (!move) return base::Ok();
  // An error from the removal is returned as it is, without passing through fail.
  return src.Remove(ctx, path);
}

}  // namespace kavel
