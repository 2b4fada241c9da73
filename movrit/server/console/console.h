// The web console: a file tree (the configuration folder's "ui" folder when it exists, else
// the embedded console), the single-page fallback to its start page, and a static file server
// over the tree with content types, conditional and range requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "movrit/server/web/http.h"

namespace movrit::server {

struct ConsoleFile {
  bool is_dir = false;
  // The content: bytes the tree keeps for as long as it lives (the embedded console's), or
  // those held by owned (a file read from a folder).
  std::string_view data;
  std::optional<std::chrono::system_clock::time_point> mtime;  // unknown for embedded files
  std::shared_ptr<const std::string> owned;
  web::BodyFile file;  // where data also lies, if anywhere (the larger embedded files)
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file or directory of a valid name ("a/b.js"; no empty, "." or ".." elements, no
  // leading or trailing "/"); nothing for an invalid name or one that names nothing.
  virtual std::optional<ConsoleFile> Open(std::string_view name) const = 0;
};

// The embedded console, its names indexed once: Open neither scans nor copies.
std::unique_ptr<FileTree> EmbeddedTree();
std::unique_ptr<FileTree> DirTree(std::string root);
bool ValidPath(std::string_view name);

// Chooses the tree on every request: <config folder>/ui when it is a directory, else the
// embedded console.
class Console {
 public:
  // Indexes the embedded console once.
  explicit Console(std::string ui_dir);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  const FileTree& Tree() const;

  // GET "/*": a file of the tree, else the start page.
  web::Status serveUI(web::Ctx& c) const;
  // The start page "index.html": 404 "Vue app not found" when missing.
  web::Status handleVueApp(web::Ctx& c) const;

 private:
  static web::Status ServeStartPage(web::Ctx& c, const FileTree& tree);

  std::string ui_dir_;
  // The folder that holds ui_dir_ (the configuration folder, which lasts as long as the
  // service), opened once, and ui_dir_'s name in it: the look on every request is then one
  // name in an open folder rather than a walk of the whole path. -1 when that folder could not
  // be opened (the whole path is looked up instead).
  int parent_fd_ = -1;
  std::string leaf_;
  std::unique_ptr<FileTree> embedded_;
  std::unique_ptr<FileTree> dir_;
};

// Answers a request for a file that exists: redirects for directories and ".../index.html",
// then the content with its type, honouring If-Modified-Since and a single byte range.
void ServeFile(web::Ctx& c, const FileTree& tree, std::string_view name, ConsoleFile file);

// The Cache-Control of a file: a year, never revalidated, for the build's hashed assets
// ("assets/<name>-<8 hash characters>.<ext>"), whose names change with their content;
// "no-cache" for the start page and every other file, so that a new build shows at once.
std::string_view CacheControlFor(std::string_view name);

// The content type for a file name's extension; empty when unknown.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace movrit::server
