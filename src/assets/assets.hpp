// Files under assets/ (the browser page, client library and project
// templates), embedded into the program at build time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vorlan_app::assets {

struct File {
  std::string_view path;     // relative to assets/, e.g. "web/index.html"
  std::string_view content;  // the file's bytes
};

// Every embedded file, sorted by path in byte order.
std::span<const File> all();

// The content of one file by its exact relative path.
std::optional<std::string_view> file(std::string_view relative_path);

// The files whose path starts with prefix (e.g. "templates/todo/"), sorted
// by path. A view into all(); no copy.
std::span<const File> under(std::string_view prefix);

}  // namespace vorlan_app::assets
