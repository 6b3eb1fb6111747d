/*
 * Runs one entry function and, if it uses storage, wraps the run in a store session: open and
 * lock, execute on a copy of the entries, commit a changed map, unlock, reply. An execution error
 * returns before the commit, so the stored document stays as it was.
 */
#include "source_call/source_call.hpp"

#include <utility>

#include "core/limits.hpp"
#include "store/store.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app::source_call {

namespace runtime = vorlan_runtime::application02;

std::expected<Json, Error> invoke(const vorlan_verifier::application02::VerifiedApplication& application,
                                  std::string_view entry, const Json& args, std::optional<std::string_view> data_dir) {
    const auto function = application.functions.find(std::string(entry));
    if (function == application.functions.end()) return fail(Category::Text, "unknown entry function");

    std::optional<store::Store> opened;
    std::optional<runtime::StorageMap> storage;
    // A function without the storage effect needs no data directory, and one that is given is
    // ignored.
    if (function->second.storage) {
        if (!data_dir) return fail(Category::Text, "storage effect requires --data-dir");
        auto store = store::Store::open(*data_dir, application.module);
        VORLAN_PROPAGATE(store);
        opened.emplace(std::move(*store));
        // This is a copy; the store keeps the entries as read, which the comparison before the
        // commit relies on.
        storage = opened->entries();
    }

    auto execution = runtime::execute(application, entry, args, std::move(storage), standard_limits);
    if (!execution) return fail(Category::Text, execution.error().text());

    // An error Result hands back no map; an unchanged map is not rewritten.
    if (opened && execution->storage && *execution->storage != opened->entries()) {
        auto committed = opened->commit(*execution->storage);
        VORLAN_PROPAGATE(committed);
    }
    opened.reset();  // the lock is dropped before the reply goes out

    return Json{{"ok", true}, {"profile", profile}, {"result", std::move(execution->value)}, {"steps", execution->steps}};
}

}  // namespace vorlan_app::source_call
