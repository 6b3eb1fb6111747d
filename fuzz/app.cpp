/*
 * Hands the fuzz targets directories to work in, fills them from the embedded templates, and cuts
 * input text into pieces. A target takes a directory from scratch_directory, has write_template
 * put the files there through put_file, and only then calls load_template, which reads them back
 * and aborts on an error. split and unicode_trim return views into the caller's text, which must
 * outlive them.
 */
#include "app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "assets/assets.hpp"
#include "common.hpp"

namespace vorlan_fuzz {

namespace {

// The vector is allocated once and never destroyed, so the exit handler can still read it while
// static objects are being torn down.
std::vector<std::string>& scratch() {
    static auto* directories = new std::vector<std::string>();
    return *directories;
}

// UTF-8 code point at the front or back of valid UTF-8.
std::size_t length_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}
// Strips the length bits of the lead byte, then appends six bits per following byte: E3 80 80
// gives 0x3, 0xC0 and at last 0x3000.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}
bool unicode_space(char32_t c) {
    static constexpr char32_t spaces[] = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
    for (const char32_t s : spaces)
        if (c == s) return true;
    return false;
}

}  // namespace

std::string scratch_directory(std::string_view tag) {
    // tmpfs when there is one: the database targets sync files.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string path = (base / ("vorlan-fuzz-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(scratch().size())))
                                 .string();
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    // The handler is registered while the list is still empty, hence once per process; this test
    // must stay ahead of the push_back.
    if (scratch().empty())
        std::atexit([] {
            std::error_code ignored;
            for (const auto& d : scratch()) std::filesystem::remove_all(d, ignored);
        });
    scratch().push_back(path);
    return path;
}

void put_file(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also sees a write that fails only at that
    // point.
    out.close();
    require(out.good(), "cannot write a file", path);
}

const std::vector<std::string>& template_names() {
    static const auto names = [] {
        std::vector<std::string> out;
        for (const auto& file : vorlan_app::assets::under("templates/")) {
            std::string_view rest = file.path.substr(10);
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos) continue;
            std::string name(rest.substr(0, slash));
            // Only the last name is compared, so this relies on the files of one template being
            // listed next to each other.
            if (out.empty() || out.back() != name) out.push_back(name);
        }
        return out;
    }();
    return names;
}

void write_template(std::string_view name, const std::string& directory) {
    const std::string prefix = "templates/" + std::string(name) + "/";
    for (const auto& file : vorlan_app::assets::under(prefix))
        put_file(directory + "/" + std::string(file.path.substr(prefix.size())), file.content);
}

vorlan_app::project::Project load_template(std::string_view name, const std::string& directory) {
    auto loaded = vorlan_app::project::load(directory);
    if (!loaded) fail("a template does not load", std::string(name) + ": " + loaded.error().text());
    return std::move(*loaded);
}

// Returns at least one piece, even for empty text or a limit of 0. With ':' and limit 2, "a:b:c"
// gives "a" and "b:c".
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t limit) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < limit) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) break;
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    out.push_back(text);
    return out;
}

std::string_view unicode_trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = length_at(s, 0);
        if (!unicode_space(decode_at(s, 0, n))) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Steps back over continuation bytes to the lead byte, so that a whole character is tested
        // and removed.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!unicode_space(decode_at(s, start, s.size() - start))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace vorlan_fuzz
