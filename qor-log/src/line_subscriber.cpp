// The subscriber hands each finished line to a logger of the logging library
// whose pattern is the bare message, so the library owns the output stream and
// we own the layout.
#include <qor/log_lines.hpp>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace qor_log {
namespace {

class LineSubscriber : public Subscriber {
 public:
  explicit LineSubscriber(LineOptions options)
      : options_(std::move(options)),
        logger_("qor", std::make_shared<spdlog::sinks::stdout_sink_st>()) {
    logger_.set_pattern("%v");
    logger_.set_level(spdlog::level::trace);
    logger_.flush_on(spdlog::level::trace);
  }

  bool enabled(Level level, std::string_view target) const override {
    return options_.filter.enables(level, target);
  }

  void write(const Event& event) override {
    logger_.log(spdlog::level::info, format_line(event, options_, std::chrono::system_clock::now()));
  }

 private:
  LineOptions options_;
  spdlog::logger logger_;
};

}  // namespace

std::unique_ptr<Subscriber> make_line_subscriber(LineOptions options) {
  return std::make_unique<LineSubscriber>(std::move(options));
}

}  // namespace qor_log
