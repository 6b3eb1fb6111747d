// Project commands and the test runner.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "project/project.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app::workflow {

// One case of tests.json: an entry, its argument array and the result expected.
struct Case {
    std::string entry;
    Json args;
    Json expected;
};

// The cases of a parsed tests.json, read as fixed records (object or
// three-element array form); failures are the record reader's descriptions.
std::expected<std::vector<Case>, Error> read_cases(const Json& value);

// Runs the cases in order against one storage map kept in memory, stopping
// at the first failure; the success object of the `test` command.
std::expected<Json, Error> run_cases(const vorlan_verifier::application02::VerifiedApplication& application,
                                     const std::vector<Case>& cases);

// JSON equality with integers and fractions told apart.
bool same_json(const Json& a, const Json& b);

// The `test` command: the cases of tests.json under `root`, run on the
// loaded project's application from empty storage.
std::expected<Json, Error> test(std::string_view root, const project::Project& project);

// The project commands, each with its project path and its options (already
// checked against what it accepts); the output object or an error message.
// All but `create` load the project first.
std::expected<Json, Error> create(std::string_view path, const Options& options);    // new
std::expected<Json, Error> describe(std::string_view path, const Options& options);  // check, inspect
std::expected<Json, Error> run_tests(std::string_view path, const Options& options);
std::expected<Json, Error> generate_sdk(std::string_view path, const Options& options);
std::expected<Json, Error> serve(std::string_view path, const Options& options);
std::expected<Json, Error> backup(std::string_view path, const Options& options);
std::expected<Json, Error> migrate(std::string_view path, const Options& options);
std::expected<Json, Error> restore(std::string_view path, const Options& options);
std::expected<Json, Error> add_user(std::string_view path, const Options& options);

}  // namespace vorlan_app::workflow
