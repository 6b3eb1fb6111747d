// Runs one entry function of a single source with its JSON file store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app::source_call {

// The reply object {"ok":true,"profile":...,"result":...,"steps":...}.
std::expected<Json, Error> invoke(const vorlan_verifier::application02::VerifiedApplication& application,
                                  std::string_view entry, const Json& args, std::optional<std::string_view> data_dir);

}  // namespace vorlan_app::source_call
