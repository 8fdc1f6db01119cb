/*
 * Tests the blob store, the defaults, deep copies of host-exchange records and PackageError
 * formatting on Application. add_blob returns the position of the first stored blob with equal
 * content and appends a new blob only when none matches. The table-driven test shows that this
 * lookup follows the blobs vector as it currently stands, including after the vector is edited by
 * hand, copied, moved or assigned. The PackageError cases pin each error's kind, its prefixed
 * display text, its quoted and escaped debug text, and whether it carries a source.
 */
#include <qor/package/application.hpp>

#include <gtest/gtest.h>
#include <kj/exception.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace qor_package {
namespace {

// Two distinct contents get 0 and 1, and repeats return those same positions, so the list stays at
// two blobs in first-added order.
TEST(AddBlob, EqualContentIsStoredOnce) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({4, 5}), 1u);
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({4, 5}), 1u);
  ASSERT_EQ(app.blobs.size(), 2u);
  EXPECT_EQ(app.blobs[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(app.blobs[1].bytes, (std::vector<std::uint8_t>{4, 5}));
}

TEST(AddBlob, DigestIsTheSha256OfTheBytes) {
  Application app;
  app.add_blob({'a', 'b', 'c'});
  // hex_digest turns the 32 digest bytes into 64 lowercase hex characters, so any change to the
  // hash or its rendering breaks this pinned text.
  EXPECT_EQ(hex_digest(app.blobs[0].digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Empty content is a real blob: the second empty add finds the first one at 0 instead of
// appending.
TEST(AddBlob, EmptyContentIsOneBlob) {
  Application app;
  EXPECT_EQ(app.add_blob({}), 0u);
  EXPECT_EQ(app.add_blob({}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_EQ(hex_digest(app.blobs[0].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

using Bytes = std::vector<std::uint8_t>;

const Bytes content_a{1, 2, 3};
const Bytes content_b{4, 5};
const Bytes content_c{6};
const Bytes content_d{7, 8, 9, 10};

// Builds the Blob that add_blob makes for these bytes, digest included, in a throwaway
// Application, so tests can compare whole blobs without hashing anything themselves.
Blob blob_of(const Bytes& bytes) {
  Application scratch;
  scratch.add_blob(bytes);
  return scratch.blobs[0];
}

// The blob list edited directly between calls of add_blob: each row starts
// from A, B and C stored at 0, 1 and 2, edits the list, then adds A, B, C and
// D in turn and expects the positions a search of the edited list from its
// first blob gives (a content it lacks is appended).
struct BlobEditCase {
  const char* name;
  std::function<void(std::vector<Blob>&)> edit;
  // What add_blob returns for A, B, C and D, in that order, after the edit.
  std::uint64_t positions[4];
};

// Worked rows: "first erased" leaves B, C, so A is appended at 2, B is found at 0, C at 1, and D
// is appended at 3. "B replaced by a copy of A" leaves A, A, C, so A is found at 0 (the search
// starts at the first blob), B is appended at 3, C is found at 2, and D is appended at 4.
const BlobEditCase blob_edit_cases[] = {
    {"no edit", [](auto&) {}, {0, 1, 2, 3}},
    {"first two swapped", [](auto& blobs) { std::swap(blobs[0], blobs[1]); }, {1, 0, 2, 3}},
    {"cleared", [](auto& blobs) { blobs.clear(); }, {0, 1, 2, 3}},
    {"first erased", [](auto& blobs) { blobs.erase(blobs.begin()); }, {2, 0, 1, 3}},
    {"D appended", [](auto& blobs) { blobs.push_back(blob_of(content_d)); }, {0, 1, 2, 3}},
    {"C removed, D appended", [](auto& blobs) {
       // Drops C, the last of the three, so D takes position 2 and a later C is appended at 3.
       blobs.pop_back();
       blobs.push_back(blob_of(content_d));
     }, {0, 1, 3, 2}},
    {"B replaced by D", [](auto& blobs) { blobs[1] = blob_of(content_d); }, {0, 3, 2, 1}},
    {"B replaced by a copy of A", [](auto& blobs) { blobs[1] = blobs[0]; }, {0, 3, 2, 4}},
};

// Each row checks both the returned position and that the blob stored there matches the content,
// so a position into a stale view of the list fails.
TEST(AddBlob, FindsBlobsInAListEditedDirectly) {
  for (const BlobEditCase& c : blob_edit_cases) {
    SCOPED_TRACE(c.name);
    Application app;
    for (const Bytes* bytes : {&content_a, &content_b, &content_c}) app.add_blob(*bytes);
    c.edit(app.blobs);
    const Bytes* contents[] = {&content_a, &content_b, &content_c, &content_d};
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t position = app.add_blob(*contents[i]);
      EXPECT_EQ(position, c.positions[i]) << "content " << i;
      // Stops this row before indexing past the end of the list.
      ASSERT_LT(position, app.blobs.size());
      EXPECT_EQ(app.blobs[position], blob_of(*contents[i])) << "content " << i;
    }
  }
}

// After the copy, adding C to copy and D to app both give 2, so each Application looks only at its
// own blobs.
TEST(AddBlob, CopiesAndMovesFindTheirOwnBlobs) {
  Application app;
  app.add_blob(content_a);
  app.add_blob(content_b);
  Application copy = app;
  EXPECT_EQ(copy.add_blob(content_c), 2u);
  EXPECT_EQ(app.add_blob(content_d), 2u);
  EXPECT_EQ(app.add_blob(content_c), 3u);
  EXPECT_EQ(copy.add_blob(content_b), 1u);

  // moved takes over copy's A, B, C, so C is found at 2 and D is appended at 3.
  Application moved = std::move(copy);
  EXPECT_EQ(moved.add_blob(content_c), 2u);
  EXPECT_EQ(moved.add_blob(content_d), 3u);
  // A fresh Application assigned over the moved-from object starts empty, so D lands at 0.
  copy = Application{};
  EXPECT_EQ(copy.add_blob(content_d), 0u);

  // direct gets app's list A, B, D, C only by assignment to blobs, never through add_blob, yet C
  // is still found at 3.
  Application direct;
  direct.blobs = app.blobs;
  EXPECT_EQ(direct, app) << "packages compare by their contents";
  EXPECT_EQ(direct.add_blob(content_c), 3u);
}

// Pins the default compiler version, that every record list is empty, and the zero startup mark,
// command page and command offset of the host exchange.
TEST(Application, DefaultsAreEmpty) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.weights.empty() && app.entry_points.empty() && app.device_config_writes.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
}

TEST(HostExchange, CopyIsIndependent) {
  // Aggregate order here is startup mark, command page, command offset, pages, attach order and
  // calls.
  HostExchange source{23, 1, 0, {HostPage{0, 4096}}, {0}, {HostCall{"graph", 0, 1, {}, {}}}};
  // Growing the copy's pages and its first call's inputs leaves the source untouched, so nested
  // vectors are copied rather than shared.
  HostExchange copy = source;
  copy.pages.push_back(HostPage{1, 4096});
  copy.calls[0].inputs.push_back(HostSlice{0, 64, 0, 64});
  EXPECT_EQ(source.pages.size(), 1u);
  EXPECT_TRUE(source.calls[0].inputs.empty());
}

TEST(PackageError, DisplayDebugAndSource) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    const char* display;
    const char* debug;
    bool has_source;
  };
  const Case cases[] = {
      {PackageError::invalid("application has no tiles"), PackageError::Kind::Invalid,
       "invalid package: application has no tiles", "Invalid(\"application has no tiles\")", false},
      {PackageError::invalid("empty or duplicate binding a\"b\\\n"), PackageError::Kind::Invalid,
       "invalid package: empty or duplicate binding a\"b\\\n", "Invalid(\"empty or duplicate binding a\\\"b\\\\\\n\")",
       false},
      {PackageError::capnp("stream closed"), PackageError::Kind::Capnp, "Cap'n Proto error: stream closed",
       "Capnp(\"stream closed\")", true},
      {PackageError::io(std::error_code(ENOSPC, std::generic_category())), PackageError::Kind::Io,
       "I/O error: No space left on device", "Io(\"No space left on device\")", true},
      {PackageError::utf8("invalid byte at 3"), PackageError::Kind::Utf8, "invalid UTF-8 text: invalid byte at 3",
       "Utf8(\"invalid byte at 3\")", true},
      {PackageError::schema_enum("enum value 7"), PackageError::Kind::SchemaEnum,
       "unknown schema enum value: enum value 7", "SchemaEnum(\"enum value 7\")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source().has_value(), c.has_source);
    // Where a source exists, it equals the bare detail text without the kind prefix.
    if (c.has_source) {
      EXPECT_EQ(*c.error.source(), c.error.detail());
    }
  }
}

TEST(PackageError, ConvertsFromCapnpAndIoErrors) {
  // A PackageError built from a kj::Exception uses the exception's description as its detail.
  const kj::Exception exception(kj::Exception::Type::FAILED, "file.c++", 1, kj::heapString("write failed"));
  const PackageError capnp = PackageError::capnp(exception);
  EXPECT_EQ(capnp.kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(capnp.message(), "Cap'n Proto error: write failed");

  const std::error_code code(EIO, std::generic_category());
  // io_code gives back the stored error_code for an Io error and nothing for a Capnp error.
  EXPECT_EQ(PackageError::io(code).io_code(), code);
  EXPECT_FALSE(capnp.io_code().has_value());
}

}  // namespace
}  // namespace qor_package
