// The strict reader measuring the document instead of building it, for
// stored text that is kept as text.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/json.hpp"
#include "vorlan_json/scanner.hpp"

namespace vorlan_app::json {

namespace {

// Objects wider than this look their keys up in a set.
constexpr std::size_t linear_keys = 16;

std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

class Measure {
public:
    static constexpr bool keeps_text = false;
    static constexpr bool accepted = false;
    static constexpr bool notes_form = true;

    struct Frame {
        std::size_t first = 0;  // its keys: keys_[first, first + count)
        std::size_t count = 0;  // members or items so far
        std::unique_ptr<std::unordered_set<std::string>> wide;
        bool object = false;
    };

    TextShape shape;

    Frame open(bool object) { return Frame{keys_used_, 0, nullptr, object}; }
    void empty(bool) {}
    // A value at nesting `depth` (the top value has depth 0).
    void start(std::size_t depth) {
        shape.nodes = sum(shape.nodes, 1);
        shape.depth = std::max(shape.depth, depth);
    }
    void text(std::string&&, std::uint64_t length) { shape.bytes = sum(shape.bytes, length); }
    void boolean(bool) {}
    void null() {}
    void unsigned_number(std::uint64_t) {}
    void signed_number(std::int64_t) {}
    void float_number(double) {}

    std::string& key_slot(Frame&) {
        if (keys_used_ == keys_.size()) keys_.emplace_back();
        return keys_[keys_used_];
    }
    bool add_key(Frame& frame) {
        const std::string& name = keys_[keys_used_];
        const std::string* begin = keys_.data() + frame.first;
        const std::string* end = keys_.data() + keys_used_;
        bool repeated = false;
        if (frame.wide) {
            repeated = !frame.wide->insert(name).second;
        } else {
            repeated = std::find(begin, end, name) != end;
            if (!repeated && frame.count + 1 > linear_keys) {
                frame.wide = std::make_unique<std::unordered_set<std::string>>(begin, end);
                frame.wide->insert(name);
            }
        }
        if (repeated) return false;
        // The writer puts members in byte order of their names.
        if (frame.count > 0 && !(end[-1] < name)) shape.compact = false;
        ++keys_used_;
        ++frame.count;
        shape.members = std::max(shape.members, frame.count);
        shape.bytes = sum(shape.bytes, name.size());
        return true;
    }
    void add(Frame& top) {
        if (!top.object) {
            ++top.count;
            shape.items = std::max(shape.items, top.count);
        }
    }
    void close(Frame& top) { keys_used_ = top.first; }
    void finish() {}
    void loose() { shape.compact = false; }

private:
    std::vector<std::string> keys_;  // the open objects' keys; slots are reused
    std::size_t keys_used_ = 0;
};

}  // namespace

std::expected<TextShape, Error> check(std::string_view text) {
    Measure measure;
    vorlan_json::Scanner<Measure> scanner(text, measure);
    if (!scanner.run()) return propagate(std::move(scanner.error()));
    return measure.shape;
}

}  // namespace vorlan_app::json
