// The logging set-up reads its three variables once and installs the line
// subscriber; a second set-up is refused by the logging layer and ignored.
#include <qor/runtime/tracing.hpp>

#include <qor/log_lines.hpp>
#include <qor/runtime/environment.hpp>

#include <cstdlib>

namespace qor_runtime {
namespace {

qor_log::LineOptions options_from_environment() {
  qor_log::LineOptions options;
  if (const auto directives = environment_text("SPDLOG_LEVEL")) {
    options.filter = qor_log::Filter::parse(*directives).value_or(qor_log::Filter::info());
  }
  options.format = environment_text("QOR_LOG_FORMAT") == "json" ? qor_log::LineFormat::json
                                                                 : qor_log::LineFormat::text;
  const char* no_colour = std::getenv("NO_COLOR");
  options.colour = no_colour == nullptr || *no_colour == '\0';
  return options;
}

}  // namespace

void init_tracing() {
  // A subscriber already installed stays; the refusal is the documented outcome.
  qor_log::install(qor_log::make_line_subscriber(options_from_environment()));
}

}  // namespace qor_runtime
