// Shared pieces of the targets over the served-project side: scratch
// directories, the embedded templates written out and loaded, input splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "project/project.hpp"

namespace vorlan_fuzz {

// A fresh directory under /dev/shm (or /tmp), removed when the process ends.
std::string scratch_directory(std::string_view tag);

// Writes the bytes to the path, replacing the file; parents are created.
void put_file(const std::string& path, std::string_view bytes);

// The names of the embedded templates, sorted.
const std::vector<std::string>& template_names();

// Writes the template's files into the directory.
void write_template(std::string_view name, const std::string& directory);

// Loads the template from a directory it was written into; a failure aborts.
vorlan_app::project::Project load_template(std::string_view name, const std::string& directory);

// At most `limit` pieces split at `separator`; the last piece keeps the rest.
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t limit);

// Valid UTF-8 without leading and trailing Unicode White_Space, written
// from the property list independently of the program's.
std::string_view unicode_trim(std::string_view text);

// The error text of an expected value, or an empty text.
template <class E>
std::string error_of(const E& value) {
    if (value) return std::string();
    if constexpr (std::is_same_v<std::decay_t<decltype(value.error())>, vorlan_app::Error>) {
        return value.error().text();
    } else {
        return std::string(value.error());
    }
}

}  // namespace vorlan_fuzz
