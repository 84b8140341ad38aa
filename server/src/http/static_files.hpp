#pragma once
// Files of a directory served under a scope (see Scope::route_rest).

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "http/handler.hpp"

namespace sentrel::http {

// 200 with the file's bytes (shared with every other answer that sends them), a content type
// from its name and an ETag; 304 when the request's If-None-Match names that ETag. The error
// is that of reading the file.
std::expected<Response, std::error_code> file_response(const std::filesystem::path& file, const Request& request);

// Answers the file that the request's `tail` names inside `directory`; a directory answers
// its `index_name`. A path that names no file, one with a segment starting with a dot, or one
// that would leave the directory (a NUL or a backslash after decoding, or a link pointing
// outside), goes to `fallback`. Directories are never listed.
Handler static_files(std::filesystem::path directory, std::string index_name, Handler fallback);

// Sets the headers that keep a served browser application to its own files: scripts, styles and
// connections from its origin only (images also from data: URLs), never framed, no base element,
// no content-type sniffing, and no Referer sent from its pages. Every answer of its scope, the
// single-page fallback and refusals included, carries them.
Middleware browser_application_policy();

}  // namespace sentrel::http
