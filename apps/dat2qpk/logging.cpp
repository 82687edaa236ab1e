#include "logging.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "velmora/cli/terminal.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_cli::StderrLine;

// Forwards records to the coloured stderr sink after erasing a drawn progress bar, so bar and
// records never share a line.
class BarAwareStderrSink final : public spdlog::sinks::sink {
 public:
  explicit BarAwareStderrSink(spdlog::color_mode mode)
      : inner_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(StderrLine::instance().mutex());
    StderrLine::instance().clear_bar_locked();
    inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> inner_;
};

constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v";

std::shared_ptr<spdlog::logger> make_logger(std::string name, const spdlog::sink_ptr& sink) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), sink);
  spdlog::register_logger(logger);
  return logger;
}

void apply_env_levels() {
  // Errors only unless the environment asks for more; the directives are applied after the
  // default so that naming one target leaves the others at error.
  spdlog::set_level(spdlog::level::err);
  if (const char* directives = std::getenv("DAT2QPK_LOG"); directives != nullptr)
    spdlog::cfg::helpers::load_levels(directives);
}

void register_loggers() {
  const auto mode = velmora_cli::stderr_colour_enabled(kLogStyleVariable) ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto sink = std::make_shared<BarAwareStderrSink>(mode);
  sink->set_pattern(kPattern);
  make_logger(std::string(kToolTarget), sink);
  make_logger(std::string(kArchiveTarget), sink);
  // Anything logged through spdlog's free functions goes to stderr as well, never stdout.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("velmora", sink));
  apply_env_levels();
}

}  // namespace

void init_logging() {
  static std::once_flag once;
  std::call_once(once, register_loggers);
}

spdlog::logger& tool_logger() {
  static spdlog::logger& logger = [] () -> spdlog::logger& {
    init_logging();
    return *spdlog::get(std::string(kToolTarget));
  }();
  return logger;
}

}  // namespace velmora_tools::dat2qpk
