# Every file under assets/ is linked into vorlan_app_assets with .incbin:
# the bytes come straight from the file, so the binary carries exactly what
# is on disk. Adding or removing a file re-runs the glob; editing one
# recompiles the generated table through OBJECT_DEPENDS.
set(asset_root ${PROJECT_SOURCE_DIR}/assets)
file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${asset_root} ${asset_root}/*)
list(SORT asset_files COMPARE STRING)
set(asset_asm "")
set(asset_table "")
set(asset_decls "")
set(asset_abs "")
set(asset_index 0)
foreach(rel ${asset_files})
  if(rel MATCHES "(~|\\.swp)$")
    continue()  # editor leftovers are not assets
  endif()
  if(NOT rel MATCHES "^[A-Za-z0-9_./ +@,=#%()-]+$")
    message(WARNING "asset skipped, its name cannot be embedded: ${rel}")
    continue()
  endif()
  set(abs ${asset_root}/${rel})
  list(APPEND asset_abs ${abs})
  string(APPEND asset_asm
    "    \".balign 16\\n\"\n"
    "    \"vorlan_asset_${asset_index}:\\n\"\n"
    "    \".incbin \\\"${abs}\\\"\\n\"\n"
    "    \"vorlan_asset_${asset_index}_end:\\n\"\n"
    "    \".byte 0\\n\"\n")
  string(APPEND asset_table "    {\"${rel}\", vorlan_asset_${asset_index}, vorlan_asset_${asset_index}_end},\n")
  string(APPEND asset_decls "extern const char vorlan_asset_${asset_index}[];\nextern const char vorlan_asset_${asset_index}_end[];\n")
  math(EXPR asset_index "${asset_index} + 1")
endforeach()
list(LENGTH asset_abs asset_count)
if(asset_count EQUAL 0)
  set(asset_table "    {\"\", nullptr, nullptr},\n")
endif()
set(asset_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded.cpp)
file(CONFIGURE OUTPUT ${asset_cpp} CONTENT "// Generated at configure time from the files under assets/.
#include \"assets/table.hpp\"

asm(\".pushsection .rodata.vorlan_assets,\\\"a\\\"\\n\"
@asset_asm@    \".popsection\\n\");

extern \"C\" {
@asset_decls@}

namespace vorlan_app::assets::detail {
const Entry table[] = {
@asset_table@};
const std::size_t table_size = ${asset_count};
}  // namespace vorlan_app::assets::detail
" @ONLY)
target_sources(vorlan_app_assets PRIVATE ${asset_cpp})
set_source_files_properties(${asset_cpp} PROPERTIES OBJECT_DEPENDS "${asset_abs}")
