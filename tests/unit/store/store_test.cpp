/*
 * Exercises the application store on a real file system: opening a directory takes store.lock and
 * reads store.json, and a commit replaces that document as a whole. Each test gets its own
 * directory under root, so tests share no state on disk. The lock lives as long as the Store, so a
 * test that wants to open the same directory again must first drop the one it holds. Error texts
 * are compared in full, including the order in which problems are reported. The last tests address
 * the file helpers directly, with the same refusal of symlinks, directories and FIFOs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using vorlan_app::store::StorageMap;
using vorlan_app::store::Store;
using Json = nlohmann::json;

// The same text is expected for the lock file, the document and the bare file helpers, so it is
// kept in one place.
constexpr std::string_view not_regular = "a regular file is required (no symlink)";
// One message stands for three causes, so a case that expects it does not tell which of them was
// hit; each such case therefore departs from a good document in one respect.
constexpr std::string_view wrong_schema = "STORAGE_SCHEMA: wrong module, schema or key count";

// Gives each test an empty directory and the helpers to plant files in it and look at what is
// left.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "store-test-XXXXXX").string();
        // mkdtemp fills in the pattern in place, so root is taken from it only after the call has
        // succeeded. A fatal failure here keeps the test body from running.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // Replaces any earlier content. The explicit length lets the bytes contain NUL.
    static void write_file(const fs::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A store document with the given entries object text.
    static std::string document(std::string_view module, std::string_view entries) {
        // Both arguments are pasted in unescaped, so callers can supply odd entries but must pass
        // well-formed JSON text. There is no whitespace: document("m", "{}") is 67 bytes long,
        // which the column in one expected error relies on.
        return std::string(R"({"schema":"vorlan.application-store/0.2","module":")") + std::string(module) +
               R"(","entries":)" + std::string(entries) + "}";
    }
    // The Store, if any, is destroyed on return and its lock with it, so this can be called again
    // and again on the same directory. Success gives the word "opened", which lets tables hold
    // good and bad cases side by side.
    std::string open_error(std::string_view module = "m") {
        auto store = Store::open((root / "data").string(), module);
        return store ? std::string("opened") : store.error().text();
    }
    std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
};

// Integers are stored as decimal strings: counter(2) holds {"type":"Int","value":"2"}.
StorageMap counter(int n) {
    return StorageMap{{"count", Json{{"type", "Int"}, {"value", std::to_string(n)}}}};
}

// All missing levels are created, and the trailing slash is gone from the reported path, which is
// canonical. Opening alone writes the lock file but no document.
TEST_F(StoreTest, MissingDirectoryIsCreatedAndOpensEmpty) {
    const fs::path dir = root / "a" / "b" / "c";
    auto store = Store::open((dir.string() + "/"), "m");
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_EQ(store->dir(), fs::canonical(dir).string());
    EXPECT_EQ(names(dir), std::vector<std::string>{"store.lock"});
}

TEST_F(StoreTest, DirectoryMustBeARealDirectory) {
    fs::create_directory(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    write_file(root / "file", "x");
    // The link is tried with a trailing slash as well, because path lookup then follows it to the
    // real directory and a plain lstat would no longer see a symlink.
    for (const auto& path : {root / "link", fs::path((root / "link").string() + "/"), root / "file"}) {
        auto store = Store::open(path.string(), "m");
        ASSERT_FALSE(store.has_value()) << path;
        EXPECT_EQ(store.error(), "storage requires a regular directory") << path;
    }
    // A regular file in the middle of the path is an input/output error and not the wrong kind of
    // directory, hence the different message.
    auto below_file = Store::open((root / "file" / "sub").string(), "m");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error(), "IO: Not a directory (os error 20)");
}

TEST_F(StoreTest, LockFileMustBeRegular) {
    fs::create_directory(root / "data");
    write_file(root / "elsewhere", "");
    // The target is a plain regular file, so it is the link itself that has to be refused.
    fs::create_symlink(root / "elsewhere", root / "data" / "store.lock");
    EXPECT_EQ(open_error(), not_regular);
    fs::remove(root / "data" / "store.lock");
    fs::create_directory(root / "data" / "store.lock");
    EXPECT_EQ(open_error(), not_regular);
}

// The second open comes from the same process. The lock must therefore conflict between two opens,
// and not merely between two processes.
TEST_F(StoreTest, LockIsExclusiveUntilTheStoreIsDropped) {
    {
        auto first = Store::open((root / "data").string(), "m");
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(open_error(), "STORAGE_BUSY: cannot acquire storage lock: Resource temporarily unavailable (os error 11)");
    }
    // The scope above has ended, which destroyed the first store and released its lock.
    EXPECT_EQ(open_error(), "opened");
}

// Three stages show in the expected errors: JSON syntax, then the shape of the record, then
// schema, module and key count. An earlier stage hides the later ones.
TEST_F(StoreTest, DocumentIsCheckedAtOpening) {
    fs::create_directory(root / "data");
    const fs::path file = root / "data" / "store.json";
    std::string keys128 = "{";
    for (int k = 0; k < 128; ++k) keys128 += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":null";
    // Must be built before the closing brace is added to keys128. The pair brackets the limit: 128
    // keys open and 129 do not. The null values also show that opening does not check the form of
    // an entry.
    const std::string keys129 = keys128 + ",\"k128\":null}";
    keys128 += "}";
    struct Case {
        std::string text;
        std::string error;
    };
    // The first syntax cases pin positions: the stray x follows a 67-byte document, so it is at
    // column 68, and the duplicate key is reported at its closing quote, column 22. A record may
    // also be an array holding schema, module and entries in that order. There elements are read
    // one by one, so ["s",1] fails on the type of the 1 before its short length is noticed.
    const Case cases[] = {
        {"", "JSON: EOF while parsing a value at line 1 column 0"},
        {document("m", "{}") + "x", "JSON: trailing characters at line 1 column 68"},
        {R"({"schema":"a","schema":"b"})", "JSON: duplicate JSON key at line 1 column 22"},
        {document("m", keys128), "opened"},
        {document("m", keys129), std::string(wrong_schema)},
        {document("other", "{}"), std::string(wrong_schema)},
        {document("M", "{}"), std::string(wrong_schema)},
        {R"({"schema":"vorlan.application-store/0.1","module":"m","entries":{}})", std::string(wrong_schema)},
        {R"(["vorlan.application-store/0.2","m",{"a":{"type":"Int","value":"1"}}])", "opened"},
        // Record reading: sorted keys, unknown or mistyped first, then missing.
        {R"({"schema":"vorlan.application-store/0.2","module":"m","entries":{},"extra":1})",
         "STORAGE_CORRUPT: unknown field `extra`, expected one of `schema`, `module`, `entries`"},
        {R"({"a":1,"entries":5})",
         "STORAGE_CORRUPT: unknown field `a`, expected one of `schema`, `module`, `entries`"},
        {R"({"entries":[],"module":5})", "STORAGE_CORRUPT: invalid type: sequence, expected a map"},
        {R"({"entries":{},"module":5})", "STORAGE_CORRUPT: invalid type: integer `5`, expected a string"},
        {R"({"schema":null})", "STORAGE_CORRUPT: invalid type: null, expected a string"},
        {R"({"entries":{}})", "STORAGE_CORRUPT: missing field `schema`"},
        {R"({"schema":"s","entries":{}})", "STORAGE_CORRUPT: missing field `module`"},
        {R"({"schema":"s","module":"m"})", "STORAGE_CORRUPT: missing field `entries`"},
        {"[]", "STORAGE_CORRUPT: invalid length 0, expected struct Document with 3 elements"},
        {R"(["s","m"])", "STORAGE_CORRUPT: invalid length 2, expected struct Document with 3 elements"},
        {R"(["s",1])", "STORAGE_CORRUPT: invalid type: integer `1`, expected a string"},
        {R"(["s","m",{},0])", "STORAGE_CORRUPT: invalid length 4, expected fewer elements in array"},
        {R"("text")", "STORAGE_CORRUPT: invalid type: string \"text\", expected struct Document"},
        {"true", "STORAGE_CORRUPT: invalid type: boolean `true`, expected struct Document"},
    };
    // The same file is rewritten for each case, which works because open_error holds no lock
    // between calls.
    for (const auto& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(open_error(), c.error) << c.text;
    }
}

TEST_F(StoreTest, DocumentFileMustBeRegularAndBounded) {
    fs::create_directory(root / "data");
    write_file(root / "real.json", document("m", "{}"));
    fs::create_symlink(root / "real.json", root / "data" / "store.json");
    EXPECT_EQ(open_error(), not_regular);
    fs::remove(root / "data" / "store.json");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
    // careless open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((root / "data" / "store.json").c_str(), 0600), 0);
    EXPECT_EQ(open_error(), not_regular);  // and does not block
    fs::remove(root / "data" / "store.json");
    std::string big = document("m", "{}");
    // Trailing spaces are legal JSON whitespace, so the document stays valid while its size
    // reaches document_limit exactly. One more space, below, is refused by size.
    big += std::string(vorlan_app::store::document_limit - big.size(), ' ');
    write_file(root / "data" / "store.json", big);
    EXPECT_EQ(open_error(), "opened");
    write_file(root / "data" / "store.json", big + " ");
    EXPECT_EQ(open_error(), "file size limit exceeded");
}

// The fields are written as schema, module, entries, although sorted order would put entries
// first. Keys inside entries are sorted, so "a" precedes "count".
TEST_F(StoreTest, CommitWritesTheDocumentInFieldOrder) {
    auto store = Store::open((root / "data").string(), "demo.counter");
    ASSERT_TRUE(store.has_value()) << store.error();
    StorageMap entries = counter(2);
    // One value covers the escaping rules: the quote, newline and control byte are escaped, while
    // the slash and the two UTF-8 bytes pass through unchanged.
    entries.emplace("a", Json{{"type", "String"}, {"value", "x\"\n\x01/\xc3\xa9"}});
    // Looking at the number does not use it up, so one commit between two looks moves it by
    // exactly one.
    const auto before = vorlan_app::fs::next_temporary_number();
    ASSERT_TRUE(store->commit(entries).has_value());
    const auto after = vorlan_app::fs::next_temporary_number();
    EXPECT_EQ(after, before + 1);
    const fs::path file = root / "data" / "store.json";
    EXPECT_EQ(read_file(file),
              "{\"schema\":\"vorlan.application-store/0.2\",\"module\":\"demo.counter\",\"entries\":{"
              "\"a\":{\"type\":\"String\",\"value\":\"x\\\"\\n\\u0001/\xc3\xa9\"},"
              "\"count\":{\"type\":\"Int\",\"value\":\"2\"}}}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The document must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The store keeps what it read; a second commit takes the next number.
    EXPECT_TRUE(store->entries().empty());
    ASSERT_TRUE(store->commit(counter(3)).has_value());
    EXPECT_EQ(vorlan_app::fs::next_temporary_number(), after + 1);
    EXPECT_EQ(names(root / "data"), (std::vector<std::string>{"store.json", "store.lock"}));
    store = std::unexpected(vorlan_app::Error{vorlan_app::Category::Text, "dropped"});  // release the lock
    auto reopened = Store::open((root / "data").string(), "demo.counter");
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    // The "a" entry of the first commit is gone: a commit replaces the whole document and does not
    // merge into it.
    EXPECT_EQ(reopened->entries(), counter(3));
}

TEST_F(StoreTest, CommitSizeLimitIsExact) {
    auto store = Store::open((root / "data").string(), "m");
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(store->commit(counter(1)).has_value());
    const fs::path file = root / "data" / "store.json";
    const std::string old = read_file(file);

    // Builds entries whose document has exactly the requested size. It measures the text with an
    // empty value and fills the rest with x, which needs no escaping and so adds one byte each.
    // For module "m" the empty form takes 101 bytes, so sized(200) would hold 99 of them.
    auto sized = [](std::size_t total) {
        StorageMap entries{{"big", Json{{"type", "String"}, {"value", ""}}}};
        const std::size_t overhead = vorlan_app::store::document_text("m", entries).size();
        entries["big"] = Json{{"type", "String"}, {"value", std::string(total - overhead, 'x')}};
        return entries;
    };
    const auto too_big = sized(vorlan_app::store::document_limit + 1);
    // Checks the helper itself, so that the refusal below is known to come from a single byte too
    // many.
    ASSERT_EQ(vorlan_app::store::document_text("m", too_big).size(), vorlan_app::store::document_limit + 1);
    auto refused = store->commit(too_big);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "STORAGE_LIMIT: transaction exceeds 4 MiB; no changes committed");
    // The previous document survives a refused commit byte for byte.
    EXPECT_EQ(read_file(file), old);

    // The same store accepts another commit after a refusal, and the limit itself is still
    // allowed.
    ASSERT_TRUE(store->commit(sized(vorlan_app::store::document_limit)).has_value());
    EXPECT_EQ(fs::file_size(file), vorlan_app::store::document_limit);
    EXPECT_EQ(names(root / "data"), (std::vector<std::string>{"store.json", "store.lock"}));
}

TEST_F(StoreTest, StaleTemporaryDoesNotBlockCommits) {
    auto store = Store::open((root / "data").string(), "m");
    ASSERT_TRUE(store.has_value()) << store.error();
    // What a process with our id left behind when it died mid-commit.
    const auto next = vorlan_app::fs::next_temporary_number();
    // This is the very name the next commit would choose: process id, then number. A commit that
    // creates its temporary exclusively would collide with it and must get past that.
    const std::string stale = ".store-" + std::to_string(::getpid()) + "-" + std::to_string(next) + ".tmp";
    write_file(root / "data" / stale, "partial");
    ASSERT_TRUE(store->commit(counter(7)).has_value());
    EXPECT_EQ(names(root / "data"), (std::vector<std::string>{"store.json", "store.lock"}));
    // Putting an error in place of the store destroys it and frees the lock; otherwise the reopen
    // below would be refused as busy.
    store = std::unexpected(vorlan_app::Error{vorlan_app::Category::Text, "dropped"});
    auto reopened = Store::open((root / "data").string(), "m");
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_EQ(reopened->entries(), counter(7));
}

// A commit removes the temporaries that killed commits left, and nothing else.
TEST_F(StoreTest, CommitRemovesOnlyLeftoverTemporaries) {
    const fs::path dir = root / "data";
    auto store = Store::open(dir.string(), "m");
    ASSERT_TRUE(store.has_value()) << store.error();
    // Process ids other than ours count too, and the number may go up to the largest unsigned
    // 64-bit value.
    const char* leftovers[] = {".store-1-0.tmp", ".store-4194304-18446744073709551615.tmp", ".store-0-7.tmp"};
    // Near misses of the name pattern, such as a missing part, a leading zero, a sign, a number
    // beyond 64 bits, a third part, other letter case, or extra text at either end. These may
    // belong to somebody else and have to stay.
    const char* kept[] = {
        ".store-1-0.tmp.x", ".store--0.tmp", ".store-1-.tmp", ".store-1.tmp", ".store-a-1.tmp", ".store-01-1.tmp",
        ".store-1-1-1.tmp", ".store-+1-1.tmp", ".store-1-18446744073709551615000.tmp", "store-1-1.tmp",
        ".store-1-1.TMP", ".Store-1-1.tmp", "x.store-1-1.tmp",
    };
    for (const char* name : leftovers) write_file(dir / name, "partial");
    for (const char* name : kept) write_file(dir / name, "mine");
    // Matching names that are no regular file: never followed, never removed.
    const fs::path outside = root / "outside.txt";
    write_file(outside, "precious");
    fs::create_symlink(outside, dir / ".store-2-2.tmp");
    fs::create_directory(dir / ".store-3-3.tmp");
    // The name inside the directory matches as well, so its survival shows that the cleanup does
    // not descend.
    write_file(dir / ".store-3-3.tmp" / ".store-4-4.tmp", "inside");

    ASSERT_TRUE(store->commit(counter(1)).has_value());
    // The link and the directory stay and the three leftovers are absent. The list is sorted
    // because names() returns sorted names.
    std::vector<std::string> expected = {".store-2-2.tmp", ".store-3-3.tmp", "store.json", "store.lock"};
    for (const char* name : kept) expected.emplace_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(dir), expected);
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_EQ(read_file(dir / ".store-3-3.tmp" / ".store-4-4.tmp"), "inside");

    // A refused commit touches nothing on disk, leftovers included.
    write_file(dir / ".store-5-5.tmp", "partial");
    // The value alone is as long as the whole document may be, so the surrounding text pushes it
    // over the limit.
    StorageMap huge{{"big", Json{{"type", "String"}, {"value", std::string(vorlan_app::store::document_limit, 'x')}}}};
    ASSERT_FALSE(store->commit(huge).has_value());
    EXPECT_TRUE(fs::exists(dir / ".store-5-5.tmp"));
}

TEST_F(StoreTest, CommitRefusesADocumentThatIsNotARegularFile) {
    auto store = Store::open((root / "data").string(), "m");
    ASSERT_TRUE(store.has_value()) << store.error();
    // The directory is planted after the store has been opened, so the refusal must come from a
    // check made by the commit itself.
    fs::create_directory(root / "data" / "store.json");
    auto refused = store->commit(counter(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), not_regular);
    // No temporary is left behind by the failed commit, and the directory in the document's place
    // is untouched.
    EXPECT_EQ(names(root / "data"), (std::vector<std::string>{"store.json", "store.lock"}));
    EXPECT_TRUE(fs::is_directory(root / "data" / "store.json"));
}

// The limit is inclusive: four bytes pass with a limit of 4 and fail with 3, and an empty file
// passes with 0.
TEST_F(StoreTest, ReadBoundedChecksKindAndSize) {
    using vorlan_app::fs::read_bounded;
    write_file(root / "f", "abcd");
    auto exact = read_bounded((root / "f").string(), 4);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, "abcd");
    auto over = read_bounded((root / "f").string(), 3);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "file size limit exceeded");
    write_file(root / "empty", "");
    // The fallback "?" differs from the expected empty content, so an error cannot pass for an
    // empty file.
    EXPECT_EQ(read_bounded((root / "empty").string(), 0).value_or("?"), "");

    fs::create_symlink(root / "f", root / "link");
    fs::create_directory(root / "dir");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    for (const auto* name : {"link", "dir", "fifo"}) {
        auto refused = read_bounded((root / name).string(), 100);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error(), not_regular) << name;
    }
    auto missing = read_bounded((root / "missing").string(), 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "IO: No such file or directory (os error 2)");
    // The explicit length keeps the NUL and the x in the string. A C call would stop at the NUL
    // and look up "f", a different path from the one given, so the name has to be refused
    // beforehand.
    auto nul = read_bounded(std::string("f\0x", 3), 100);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "IO: file name contained an unexpected NUL byte");
}

// Only a missing path is forgiven, and only by existing_regular; regular reports it as an error.
// What does exist must still be a regular file.
TEST_F(StoreTest, ExistingRegularLetsMissingPathsPass) {
    using vorlan_app::fs::existing_regular;
    using vorlan_app::fs::regular;
    EXPECT_TRUE(existing_regular((root / "missing").string()).has_value());
    EXPECT_EQ(regular((root / "missing").string()).error(), "IO: No such file or directory (os error 2)");
    EXPECT_EQ(existing_regular(root.string()).error(), not_regular);
    write_file(root / "f", "");
    EXPECT_TRUE(existing_regular((root / "f").string()).has_value());
    // A path below a regular file fails with "Not a directory", which does not count as missing.
    EXPECT_EQ(existing_regular((root / "f" / "x").string()).error(), "IO: Not a directory (os error 20)");
}

}  // namespace
