// The table of embedded files, generated at configure time (embedded.cpp).
#pragma once

#include <cstddef>

namespace vorlan_app::assets::detail {

struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};

// Sorted by path in byte order.
extern const Entry table[];
extern const std::size_t table_size;

}  // namespace vorlan_app::assets::detail
