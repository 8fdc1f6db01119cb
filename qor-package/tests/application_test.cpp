#include <qor/package/application.hpp>

#include <gtest/gtest.h>
#include <kj/exception.h>

#include <cerrno>

namespace qor_package {
namespace {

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
  EXPECT_EQ(hex_digest(app.blobs[0].digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AddBlob, EmptyContentIsOneBlob) {
  Application app;
  EXPECT_EQ(app.add_blob({}), 0u);
  EXPECT_EQ(app.add_blob({}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_EQ(hex_digest(app.blobs[0].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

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
  HostExchange source{23, 1, 0, {HostPage{0, 4096}}, {0}, {HostCall{"graph", 0, 1, {}, {}}}};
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
    if (c.has_source) {
      EXPECT_EQ(*c.error.source(), c.error.detail());
    }
  }
}

TEST(PackageError, ConvertsFromCapnpAndIoErrors) {
  const kj::Exception exception(kj::Exception::Type::FAILED, "file.c++", 1, kj::heapString("write failed"));
  const PackageError capnp = PackageError::capnp(exception);
  EXPECT_EQ(capnp.kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(capnp.message(), "Cap'n Proto error: write failed");

  const std::error_code code(EIO, std::generic_category());
  EXPECT_EQ(PackageError::io(code).io_code(), code);
  EXPECT_FALSE(capnp.io_code().has_value());
}

}  // namespace
}  // namespace qor_package
