// Lets the Cap'n Proto stream writer write into a std::ostream. A failed
// write is raised as the message library's own error, so the writer reports
// it as a Cap'n Proto error.
#pragma once

#include <kj/io.h>

#include <ostream>

namespace qor_package {

class OstreamOutput final : public kj::OutputStream {
 public:
  explicit OstreamOutput(std::ostream& out) : out_(out) {}

  void write(const void* buffer, size_t size) override;
  // Pushes buffered bytes to their destination, raising a failure there too.
  void flush();

 private:
  std::ostream& out_;
};

}  // namespace qor_package
