/*
 * Forwards records to the handler and derives new Loggers through it, leaving the current one
 * unchanged.
 */
#include "structlog/structlog.hpp"

namespace structlog {

void Logger::Log(int level, std::string_view message, std::vector<Attr> attrs) const {
  // Also false without a handler, so handler_ is not null below.
  if (!Enabled(level)) return;
  handler_->Handle(Record{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)});
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

}  // namespace structlog
