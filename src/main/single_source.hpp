// Single-source commands (check, call, serve) and `invoke`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app {

// `entry` is present exactly for `call`.
std::expected<Json, std::string> single_source(std::string_view command, std::string_view path,
                                               std::optional<std::string_view> entry, const Options& options);

// Runs one entry function with the JSON file store of `data_dir`.
std::expected<Json, std::string> invoke(const vorlan_verifier::application02::VerifiedApplication& application,
                                        std::string_view entry, const Json& args,
                                        std::optional<std::string_view> data_dir);

}  // namespace vorlan_app
