#include "logger/bridge.hpp"

#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "logger/core.hpp"
#include "logger/encode.hpp"

namespace logger {

namespace {

config::Level MapLevel(int level) {
  if (level >= structlog::kLevelError) return config::Level::kError;
  if (level >= structlog::kLevelWarn) return config::Level::kWarn;
  if (level >= structlog::kLevelInfo) return config::Level::kInfo;
  return config::Level::kDebug;
}

bool Ignored(const structlog::Attr& attr) {
  return attr.key.empty() && std::holds_alternative<std::nullptr_t>(attr.value);
}

class AttrEncoder {
 public:
  AttrEncoder(std::string& out, const Clock& clock) : out_(out), clock_(clock) {}

  // Appends `attrs` as object members; `wrote` says whether a member
  // precedes them and becomes true once one is written.
  void Members(const std::vector<structlog::Attr>& attrs, bool& wrote) {
    for (const auto& attr : attrs) {
      if (Ignored(attr)) continue;
      if (const auto* group = std::get_if<structlog::Group>(&attr.value)) {
        if (attr.key.empty()) {
          Members(*group, wrote);
          continue;
        }
        const std::size_t mark = out_.size();
        if (wrote) out_ += ", ";
        detail::AppendJSONString(out_, attr.key);
        out_ += ": {";
        bool inner = false;
        Members(*group, inner);
        if (!inner) {
          out_.resize(mark);
          continue;
        }
        out_ += '}';
        wrote = true;
        continue;
      }
      if (wrote) out_ += ", ";
      detail::AppendJSONString(out_, attr.key);
      out_ += ": ";
      Value(attr.value);
      wrote = true;
    }
  }

 private:
  void Value(const structlog::Value& value) {
    std::visit([this](const auto& v) { Scalar(v); }, value);
  }

  void Scalar(std::nullptr_t) { out_ += "null"; }
  void Scalar(bool v) { out_ += v ? "true" : "false"; }
  void Scalar(std::int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void Scalar(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void Scalar(double v) {
    // JSON has no NaN or infinities; write them as strings.
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
      fmt::format_to(std::back_inserter(out_), "{}", v);
    }
  }
  void Scalar(const std::string& v) { detail::AppendJSONString(out_, v); }
  void Scalar(const structlog::Time& v) {
    out_ += '"';
    detail::AppendTime(out_, v, clock_.UtcOffset(v));
    out_ += '"';
  }
  void Scalar(const structlog::Duration& v) {
    out_ += '"';
    detail::AppendDuration(out_, v);
    out_ += '"';
  }
  void Scalar(const structlog::RawJSON& v) { out_ += v.json.empty() ? std::string_view("null") : v.json; }
  void Scalar(const structlog::Group& v) {
    // Reached only for a group inside a list position; Members handles keyed ones.
    out_ += '{';
    bool wrote = false;
    Members(v, wrote);
    out_ += '}';
  }

  std::string& out_;
  const Clock& clock_;
};

// One level of nesting: the group's quoted name (empty for the top level) and
// its members added beforehand, already encoded.
struct Scope {
  std::string quoted_name;
  std::string members;
};

class Bridge final : public structlog::Handler {
 public:
  Bridge(std::shared_ptr<const detail::Core> core, std::vector<Scope> scopes)
      : core_(std::move(core)), scopes_(std::move(scopes)) {}

  // structlog::Handler
  bool Enabled(int level) const override { return core_->Enabled(MapLevel(level)); }

  void Handle(const structlog::Record& record) override {
    const config::Level level = MapLevel(record.level);
    if (!core_->Enabled(level)) return;
    try {
      const Clock& clock = core_->GetClock();
      const Clock::Time time = record.time == Clock::Time() ? clock.Now() : record.time;
      detail::LineBuffer buffer;
      std::string& line = buffer.Get();
      detail::AppendTime(line, time, clock.UtcOffset(time));
      line += '\t';
      detail::AppendColouredLevel(line, level);
      line += '\t';
      line += record.message;
      const std::size_t mark = line.size();
      line += "\t{";
      AttrEncoder encoder(line, clock);
      if (Scopes(encoder, line, 0, record.attrs)) {
        line += '}';
      } else {
        line.resize(mark);
      }
      line += '\n';
      core_->WriteLine(level, time, line);
    } catch (...) {
      // Out of memory: the record is lost, the producer goes on.
    }
  }

  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    std::vector<Scope> scopes = scopes_;
    std::string& members = scopes.back().members;
    bool wrote = !members.empty();
    AttrEncoder(members, core_->GetClock()).Members(attrs, wrote);
    return std::make_shared<Bridge>(core_, std::move(scopes));
  }

  std::shared_ptr<structlog::Handler> WithGroup(std::string name) const override {
    if (name.empty()) return std::make_shared<Bridge>(core_, scopes_);
    std::vector<Scope> scopes = scopes_;
    Scope scope;
    detail::AppendJSONString(scope.quoted_name, name);
    scopes.push_back(std::move(scope));
    return std::make_shared<Bridge>(core_, std::move(scopes));
  }

 private:
  // Appends the members of scope `index` and everything nested in it;
  // returns whether anything was written.
  bool Scopes(AttrEncoder& encoder, std::string& line, std::size_t index,
              const std::vector<structlog::Attr>& attrs) const {
    const Scope& scope = scopes_[index];
    bool wrote = !scope.members.empty();
    line += scope.members;
    if (index + 1 == scopes_.size()) {
      encoder.Members(attrs, wrote);
      return wrote;
    }
    const std::size_t mark = line.size();
    if (wrote) line += ", ";
    line += scopes_[index + 1].quoted_name;
    line += ": {";
    if (Scopes(encoder, line, index + 1, attrs)) {
      line += '}';
      return true;
    }
    line.resize(mark);
    return wrote;
  }

  const std::shared_ptr<const detail::Core> core_;
  const std::vector<Scope> scopes_;  // Never empty: [0] is the top level.
};

}  // namespace

std::shared_ptr<structlog::Handler> NewBridge() {
  return std::make_shared<Bridge>(detail::CurrentCoreShared(), std::vector<Scope>(1));
}

}  // namespace logger
