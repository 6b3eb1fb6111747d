/*
 * Adds up one unit for each node of a JSON value plus the byte lengths of its strings and member
 * names, and fails as soon as the value proves too deep, too wide or heavier than the caller's
 * bound.
 */
#include "vorlan_runtime/weight.hpp"

#include <utility>
#include <vector>

#include "vorlan_runtime/runtime.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;

std::expected<std::uint64_t, ast::Diagnostic> json_weight(const Json& value, std::uint64_t bound) {
    std::vector<std::pair<const Json*, std::size_t>> pending;
    pending.emplace_back(&value, 0);
    std::uint64_t weight = 0;
    while (!pending.empty()) {
        // Children come off the back, so the last item is visited first; when a value breaks
        // several limits, this order decides which error is returned.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        // The root has depth 0, so nodes at depth 36 still pass.
        if (depth > stored_nesting_limit) return std::unexpected(err(ErrorKind::StorageCorrupt, "stored value nesting limit"));
        weight = saturating_add(weight, 1);
        switch (node->type()) {
            case Json::value_t::string:
                weight = saturating_add(weight, node->get_ref<const Json::string_t&>().size());
                break;
            case Json::value_t::array: {
                const auto& items = node->get_ref<const Json::array_t&>();
                if (items.size() > list_limit) return std::unexpected(err(ErrorKind::ValueLimit, "stored List limit"));
                for (const Json& item : items) pending.emplace_back(&item, depth + 1);
                break;
            }
            case Json::value_t::object: {
                const auto& members = node->get_ref<const Json::object_t&>();
                if (members.size() > stored_member_limit) {
                    return std::unexpected(err(ErrorKind::ValueLimit, "stored record field limit"));
                }
                for (const auto& [name, member] : members) {
                    // {"ab":"xyz"} weighs 1 for the object, 2 for the name and 1 + 3 for the
                    // string: 7.
                    weight = saturating_add(weight, name.size());
                    pending.emplace_back(&member, depth + 1);
                }
                break;
            }
            default: break;
        }
        // Tested after each node, so a heavy value ends the walk early; a weight equal to bound
        // passes.
        if (weight > bound) return std::unexpected(err(ErrorKind::WorkLimit, "stored value work budget exhausted"));
    }
    return weight;
}

}  // namespace vorlan_runtime::application02
