// Connected documents: files on the user's disk registered with a startup as "document" nodes
// of the graph (the graph is their registry), read, opened in their default program, and edited
// by an approved proposal with a backup of the old content in ".veskel-versions" beside them.
//
// Paths are absolute and compared after lexical normalisation ("/a/./b/../c" is "/a/c", no
// trailing "/"), so one file spelled two ways is one document. Documents are not scoped by
// startup when listed, read, opened or edited.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "graph/capture.hpp"

namespace documents {

// The path trimmed of white space and lexically normalised, without a trailing "/" (the root
// stays "/"). Not made absolute and not resolved.
std::string normalize(std::string_view path);

// True when one of `nodes` is a document node whose "path", normalised, equals `path`
// normalised.
bool is_connected(const capture::RecordList& nodes, std::string_view path);
bool is_connected(const graph_record::List& nodes, std::string_view path);

// Appends the document node of `path` for the startup (node id "{startup}/document/{FNV-1a of
// the normalised path}"); connecting it again answers the same id and writes nothing. Errors,
// in order: "startup_id and path are required", "document path must be absolute: {}", "no
// file at {}" (the entry must exist, symlinks followed; a folder passes), the store's text.
// Answers {node_id, path}.
std::expected<nlohmann::json, std::string> doc_connect(capture::GraphStore& store,
                                                       const std::string& startup_id,
                                                       const std::string& path);

// Every document node of every startup, whole, newest `created_at` first (stable).
nlohmann::json doc_list(capture::GraphStore& store);

// The whole file as UTF-8 text. Errors: "not a connected document", "read {}: {}".
std::expected<std::string, std::string> doc_read(capture::GraphStore& store, const std::string& path);

// Starts the system opener on the absolute path, detached. Errors: "not a connected document",
// "open {}: {}".
std::expected<void, std::string> doc_open(capture::GraphStore& store, const std::string& path);

// The backups of the document ("{name}.*.bak" in ".veskel-versions" beside it) as {backup,
// bytes, name}, by name, greatest (newest) first. A missing folder gives none; never fails.
nlohmann::json doc_versions(const std::string& path);

struct EditOptions {
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
};

// Replaces the document's content. Does not check that it is connected: its caller does.
// Under a per-document mutex: when the file exists, its content is first copied to
// ".veskel-versions/{name}.{%Y%m%dT%H%M%SZ}.bak" beside the path (a name already taken within
// the second gets "_002", "_003", … before ".bak", so no backup is overwritten); then the new
// content replaces the file atomically (temporary file, sync, rename) at the resolved target of
// a symlink, keeping its mode. A crash or failure leaves the old content whole. Errors:
// "document path must be absolute: {}", "create versions dir: {}", "backup {}: {}", "write {}:
// {}" (the backup stays). Answers {backup: its path or null for a new file, bytes, path}.
std::expected<nlohmann::json, std::string> apply_doc_edit(const std::string& path,
                                                          const std::string& content,
                                                          const EditOptions& options = {});

}  // namespace documents
