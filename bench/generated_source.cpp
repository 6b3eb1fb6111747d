/*
 * Builds large source texts so that two compilers can be timed on matching input. Two templates
 * hold the same three functions, one in each language, with placeholders made of @ and a capital
 * letter, and instantiate turns a template and a group number k into concrete text. Both public
 * functions start from a head and append groups for k = 0, 1, 2 and so on; one stays under a byte
 * limit, the other runs until it reaches one. The text depends only on the arguments, so equal
 * calls give equal bytes. A change to one template needs its twin in the other.
 */
#include "generated_source.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlan_bench {

namespace {

// A group of three business functions: a summary over order lines, a
// discount rule it calls, and a validation with string checks.
constexpr std::string_view vorlan_group = R"src(fn summarize_@K(items: List<Item>, customer: Customer, limit: Int) -> Result<Summary> effects [pure] {
    if (limit <= 0 || !customer.active) {
        return err("summarize_@K: inactive customer or bad limit");
    }
    let mut total: Int = 0;
    let mut count: Int = 0;
    let mut skipped: Int = 0;
    let mut names: List<String> = [];
    let mut i: Int = 0;
    while (i < len(items) && count < limit) {
        let item: Item = items[i];
        if (item.quantity > 0 && item.cents >= @C) {
            total = total + item.quantity * item.cents;
            count = count + 1;
            names = list_push(names, string_lower(string_trim(item.name)));
        } else {
            skipped = skipped + 1;
        }
        i = i + 1;
    }
    let mut tagged: Int = 0;
    let mut urgent: Int = 0;
    let mut k: Int = 0;
    while (k < len(items)) {
        let tags: List<String> = items[k].tags;
        let mut t: Int = 0;
        while (t < len(tags)) {
            let tag: String = string_lower(tags[t]);
            if (string_contains(tag, "urgent")) {
                urgent = urgent + 1;
            } else {
                if (string_len(tag) > 0) {
                    tagged = tagged + 1;
                }
            }
            t = t + 1;
        }
        k = k + 1;
    }
    let mut tax: Int = 0;
    if (total > @T * 4) {
        tax = total * 21 / 100;
    } else {
        if (total > @T) {
            tax = total * 9 / 100;
        } else {
            tax = total * 4 / 100;
        }
    }
    if (urgent > 0 && tagged > urgent * 2) {
        tax = tax - urgent;
    }
    total = total + tax;
    let mut heavy: Int = 0;
    let mut q: Int = 0;
    while (q < len(items)) {
        let quantity: Int = items[q].quantity;
        if (quantity > @M * 10) {
            heavy = heavy + quantity / 10;
        }
        q = q + 1;
    }
    if (heavy > limit) {
        return err("summarize_@K: " + int_to_string(heavy) + " heavy lines for " + customer.name);
    }
    let discount: Int = discount_@K(total, customer.id % @M);
    let mut label: String = customer.name + " <" + customer.email + ">";
    if (string_contains(label, "@example.")) {
        label = label + " (test)";
    } else {
        label = label + " #" + int_to_string(customer.id);
    }
    let mut preview: String = "";
    let mut n: Int = 0;
    while (n < len(names) && n < 5) {
        if (n > 0) {
            preview = preview + ", ";
        }
        preview = preview + names[n];
        n = n + 1;
    }
    if (len(names) > 5) {
        preview = preview + " and " + int_to_string(len(names) - 5) + " more";
    }
    if (string_len(preview) > 0) {
        label = label + ": " + preview;
    }
    if (string_len(label) > 120) {
        return err("summarize_@K: label too long");
    }
    return ok(Summary { count: count, total: total - discount, skipped: skipped, label: label, names: names });
}

fn discount_@K(total: Int, tier: Int) -> Int effects [pure] {
    if (tier == 0) {
        return 0;
    }
    if (total < 0) {
        return 0;
    }
    let limits: List<Int> = [0, @R, @R + 3, @R + 7, @R + 12];
    let mut rate: Int = @R;
    if (tier < len(limits)) {
        rate = limits[tier];
    } else {
        rate = limits[len(limits) - 1] + tier % 3;
    }
    if (total > @T) {
        rate = rate + tier * 2;
    } else {
        rate = rate - 1;
    }
    if (rate < 0) {
        return 0;
    }
    if (rate > 40) {
        rate = 40;
    }
    let mut ladder: List<Int> = [@T, @T * 2, @T * 5, @T * 10];
    let mut step: Int = 0;
    let mut bonus: Int = 0;
    while (step < len(ladder)) {
        if (total >= ladder[step]) {
            bonus = bonus + 1;
            ladder = list_set(ladder, step, 0);
        }
        step = step + 1;
    }
    if (bonus > 2 && tier > 1) {
        rate = rate + bonus;
    }
    let cut: Int = total * rate / 100;
    if (cut > total / 2) {
        return total / 2;
    }
    return cut;
}

fn validate_@K(customer: Customer, address: Address, note: String) -> Result<Customer> effects [pure] {
    let name: String = string_trim(customer.name);
    if (string_len(name) == 0) {
        return err("validate_@K: name required");
    }
    if (!string_contains(customer.email, "@")) {
        return err("validate_@K: email must contain @");
    }
    let city: String = string_lower(string_trim(address.city));
    if (string_len(city) < 2 || string_len(address.postcode) != @P) {
        return err("validate_@K: bad address");
    }
    let mut digits: Int = 0;
    let mut letters: Int = 0;
    let code: String = string_lower(address.postcode);
    let alphabet: List<String> = ["0", "1", "2", "3", "4", "5", "6", "7", "8", "9"];
    let mut d: Int = 0;
    while (d < len(alphabet)) {
        if (string_contains(code, alphabet[d])) {
            digits = digits + 1;
        } else {
            letters = letters + 1;
        }
        d = d + 1;
    }
    if (digits == 0 || letters > @P + 6) {
        return err("validate_@K: postcode needs digits");
    }
    let street: String = string_trim(address.street);
    if (string_len(street) > 80 || string_contains(street, "  ")) {
        return err("validate_@K: street " + street + " is malformed in " + city);
    }
    let mut flags: List<Bool> = [customer.active, string_len(note) > 0, digits > 2];
    let mut seen: Int = 0;
    let mut j: Int = 0;
    while (j < len(flags)) {
        if (flags[j]) {
            seen = seen + 1;
        }
        j = j + 1;
    }
    let words: List<String> = [note, customer.name, address.city];
    let mut w: Int = 0;
    let mut blocked: Int = 0;
    while (w < len(words)) {
        let word: String = string_lower(words[w]);
        if (string_contains(word, "test") || string_contains(word, "spam")) {
            blocked = blocked + 1;
        }
        w = w + 1;
    }
    if (blocked > 1) {
        return err("validate_@K: " + int_to_string(blocked) + " blocked words");
    }
    if (seen == 0 && customer.id > @C) {
        flags = list_set(flags, 0, true);
        return err("validate_@K: nothing to check for " + int_to_string(customer.id));
    }
    return ok(Customer { id: customer.id, name: name, email: string_lower(customer.email), active: flags[0] });
}

)src";

// Written once, ahead of the groups, because every group refers to these record names and
// repeating them per group would declare them again. It holds no placeholders and is never passed
// through instantiate. A field renamed here must be renamed in vorlan_group too, for instance
// `cents`, which the summary reads and compares.
constexpr std::string_view vorlan_head = R"src(// Generated compile workload: records and groups of business functions.
module bench.generated;

record Item {
    name: String,
    quantity: Int,
    cents: Int,
    tags: List<String>,
}

record Customer {
    id: Int,
    name: String,
    email: String,
    active: Bool,
}

record Address {
    street: String,
    city: String,
    postcode: String,
}

record Summary {
    count: Int,
    total: Int,
    skipped: Int,
    label: String,
    names: List<String>,
}

)src";

// The same group written in Lua; records are tables, the result is a table
// with `ok` and `value` or `error`.
constexpr std::string_view lua_group = R"src(function M.summarize_@K(items, customer, limit)
  if limit <= 0 or not customer.active then
    return { ok = false, error = "summarize_@K: inactive customer or bad limit" }
  end
  local total = 0
  local count = 0
  local skipped = 0
  local names = {}
  local i = 0
  while i < #items and count < limit do
    local item = items[i + 1]
    if item.quantity > 0 and item.cents >= @C then
      total = total + item.quantity * item.cents
      count = count + 1
      names[#names + 1] = string.lower(trim(item.name))
    else
      skipped = skipped + 1
    end
    i = i + 1
  end
  local tagged = 0
  local urgent = 0
  local k = 0
  while k < #items do
    local tags = items[k + 1].tags
    local t = 0
    while t < #tags do
      local tag = string.lower(tags[t + 1])
      if string.find(tag, "urgent", 1, true) then
        urgent = urgent + 1
      else
        if utf8.len(tag) > 0 then
          tagged = tagged + 1
        end
      end
      t = t + 1
    end
    k = k + 1
  end
  local tax = 0
  if total > @T * 4 then
    tax = total * 21 // 100
  else
    if total > @T then
      tax = total * 9 // 100
    else
      tax = total * 4 // 100
    end
  end
  if urgent > 0 and tagged > urgent * 2 then
    tax = tax - urgent
  end
  total = total + tax
  local heavy = 0
  local q = 0
  while q < #items do
    local quantity = items[q + 1].quantity
    if quantity > @M * 10 then
      heavy = heavy + quantity // 10
    end
    q = q + 1
  end
  if heavy > limit then
    return { ok = false, error = "summarize_@K: " .. tostring(heavy) .. " heavy lines for " .. customer.name }
  end
  local discount = M.discount_@K(total, customer.id % @M)
  local label = customer.name .. " <" .. customer.email .. ">"
  if string.find(label, "@example.", 1, true) then
    label = label .. " (test)"
  else
    label = label .. " #" .. tostring(customer.id)
  end
  local preview = ""
  local n = 0
  while n < #names and n < 5 do
    if n > 0 then
      preview = preview .. ", "
    end
    preview = preview .. names[n + 1]
    n = n + 1
  end
  if #names > 5 then
    preview = preview .. " and " .. tostring(#names - 5) .. " more"
  end
  if utf8.len(preview) > 0 then
    label = label .. ": " .. preview
  end
  if utf8.len(label) > 120 then
    return { ok = false, error = "summarize_@K: label too long" }
  end
  return { ok = true, value = { count = count, total = total - discount, skipped = skipped, label = label, names = names } }
end

function M.discount_@K(total, tier)
  if tier == 0 then
    return 0
  end
  if total < 0 then
    return 0
  end
  local limits = { 0, @R, @R + 3, @R + 7, @R + 12 }
  local rate = @R
  if tier < #limits then
    rate = limits[tier + 1]
  else
    rate = limits[#limits] + tier % 3
  end
  if total > @T then
    rate = rate + tier * 2
  else
    rate = rate - 1
  end
  if rate < 0 then
    return 0
  end
  if rate > 40 then
    rate = 40
  end
  local ladder = { @T, @T * 2, @T * 5, @T * 10 }
  local step = 0
  local bonus = 0
  while step < #ladder do
    if total >= ladder[step + 1] then
      bonus = bonus + 1
      ladder[step + 1] = 0
    end
    step = step + 1
  end
  if bonus > 2 and tier > 1 then
    rate = rate + bonus
  end
  local cut = total * rate // 100
  if cut > total // 2 then
    return total // 2
  end
  return cut
end

function M.validate_@K(customer, address, note)
  local name = trim(customer.name)
  if utf8.len(name) == 0 then
    return { ok = false, error = "validate_@K: name required" }
  end
  if not string.find(customer.email, "@", 1, true) then
    return { ok = false, error = "validate_@K: email must contain @" }
  end
  local city = string.lower(trim(address.city))
  if utf8.len(city) < 2 or utf8.len(address.postcode) ~= @P then
    return { ok = false, error = "validate_@K: bad address" }
  end
  local digits = 0
  local letters = 0
  local code = string.lower(address.postcode)
  local alphabet = { "0", "1", "2", "3", "4", "5", "6", "7", "8", "9" }
  local d = 0
  while d < #alphabet do
    if string.find(code, alphabet[d + 1], 1, true) then
      digits = digits + 1
    else
      letters = letters + 1
    end
    d = d + 1
  end
  if digits == 0 or letters > @P + 6 then
    return { ok = false, error = "validate_@K: postcode needs digits" }
  end
  local street = trim(address.street)
  if utf8.len(street) > 80 or string.find(street, "  ", 1, true) then
    return { ok = false, error = "validate_@K: street " .. street .. " is malformed in " .. city }
  end
  local flags = { customer.active, utf8.len(note) > 0, digits > 2 }
  local seen = 0
  local j = 0
  while j < #flags do
    if flags[j + 1] then
      seen = seen + 1
    end
    j = j + 1
  end
  local words = { note, customer.name, address.city }
  local w = 0
  local blocked = 0
  while w < #words do
    local word = string.lower(words[w + 1])
    if string.find(word, "test", 1, true) or string.find(word, "spam", 1, true) then
      blocked = blocked + 1
    end
    w = w + 1
  end
  if blocked > 1 then
    return { ok = false, error = "validate_@K: " .. tostring(blocked) .. " blocked words" }
  end
  if seen == 0 and customer.id > @C then
    flags[1] = true
    return { ok = false, error = "validate_@K: nothing to check for " .. tostring(customer.id) }
  end
  return { ok = true, value = { id = customer.id, name = name, email = string.lower(customer.email), active = flags[1] } }
end

)src";

// The functions are stored as fields of M rather than as locals, so the number of groups does not
// run into Lua's limit of 200 local variables per function. The trim helper fills in for
// string_trim, which Lua's string library lacks. The extra parentheses around gsub keep only its
// first result; without them trim would also return the match count.
constexpr std::string_view lua_head = R"src(-- Generated compile workload: groups of business functions.
local M = {}

local function trim(s)
  return (string.gsub(s, "^%s*(.-)%s*$", "%1"))
end

)src";

// Kept apart from the head because `return` must be the last statement of a Lua chunk: it can only
// be added once the last group is in place.
constexpr std::string_view lua_tail = "return M\n";

// Copies the template in one pass from left to right and swaps each placeholder for a number
// worked out from k. Inserted text is not scanned again. For k = 0, `discount_@K` becomes
// `discount_0` and `@T * 4` becomes `1000 * 4`; the arithmetic stays in the text for the compiler
// under test to handle.
std::string instantiate(std::string_view group, std::size_t k) {
    std::string out;
    // Only a hint to avoid regrowth: the text may end up longer or shorter than this, since a
    // two-character placeholder can turn into one digit or several.
    out.reserve(group.size() + 64);
    // The group number makes function names unique; the other values vary the constants so that
    // groups are not plain copies. For k = 3 the entries are 3, 211, 5, 8, 1039 and 4. The second
    // stays within 100 to 999. The third runs from 2 to 6, so `customer.id % @M` never divides by
    // zero, and at 6 a tier of 5 goes past the five-entry `limits` list and takes its other
    // branch.
    const std::string values[] = {
        std::to_string(k),                    // @K
        std::to_string(100 + (k * 37) % 900),  // @C
        std::to_string(2 + k % 5),            // @M
        std::to_string(5 + k % 11),           // @R
        std::to_string(1000 + k * 13),        // @T
        std::to_string(4 + k % 3),            // @P
    };
    // Position in this string is the index into `values`: R is at 3 and picks values[3]. A new
    // placeholder needs a letter here and a value at the same place above, or the wrong numbers
    // land in the text.
    constexpr std::string_view keys = "KCMRTP";
    for (std::size_t i = 0; i < group.size(); ++i) {
        // The bound check comes before the next character is read, so an @ at the very end of a
        // template is copied as it stands.
        if (group[i] == '@' && i + 1 < group.size()) {
            // The template also contains @ as ordinary text, in `"@example."` and in the email
            // check. The characters after those are a small e and a quote, which find does not
            // locate among the capitals, so they fall through to the plain copy.
            const auto at = keys.find(group[i + 1]);
            if (at != std::string_view::npos) {
                out += values[at];
                // Steps over the letter; the loop's own increment then moves past it. Without
                // this, `@K` for k = 12 would come out as `12K`.
                ++i;
                continue;
            }
        }
        out += group[i];
    }
    return out;
}

}  // namespace

// Adds groups in order until either limit is met. The head is always returned, even when
// max_groups is 0 or max_bytes is smaller than the head, so the byte limit governs the groups and
// not the head.
std::string generated_vorlan(std::size_t max_bytes, std::size_t max_groups) {
    std::string out(vorlan_head);
    for (std::size_t k = 0; k < max_groups; ++k) {
        // The group is built before its size is tested because its length depends on k: from k =
        // 10 on, each `@K` takes two digits instead of one.
        auto group = instantiate(vorlan_group, k);
        // Stops at the first group that does not fit, so the text ends on a whole group; cutting
        // at the byte limit would leave a function half written. A group that lands exactly on
        // max_bytes is still taken.
        if (out.size() + group.size() > max_bytes) break;
        out += group;
    }
    return out;
}

// Works towards a minimum size where generated_vorlan works under a maximum. The result has at
// least `bytes` characters and overshoots by less than one group. If head and tail alone reach
// that size, no group is added.
std::string generated_lua(std::size_t bytes) {
    std::string out(lua_head);
    // The tail is counted in the test although it is added later, so the final text and not just
    // the loop's part meets the target. Lua groups differ in length from their twins, so the
    // number of groups may differ as well; callers compare by bytes.
    for (std::size_t k = 0; out.size() + lua_tail.size() < bytes; ++k) out += instantiate(lua_group, k);
    out += lua_tail;
    return out;
}

}  // namespace vorlan_bench
