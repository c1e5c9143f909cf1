/*
 * Adapts structured records to the logger's output core. Each handler holds the core and a stack
 * of scopes whose attributes are already encoded, so Handle just splices that text into every line
 * and encodes the record's own attributes. WithAttrs and WithGroup copy the stack into a new
 * handler and leave the receiver unchanged. Handle filters by level, builds one complete line in
 * JSON or console form and passes it on in a single WriteLine.
 */
#include "logger/bridge.hpp"

#include <string>
#include <utility>
#include <vector>

#include "logger/attrs.hpp"
#include "logger/core.hpp"
#include "logger/encode.hpp"

namespace logger {

namespace {

// Tests the thresholds from the highest down, so a value between two of them falls to the lower: 6
// is warn, 100 is error, -100 is debug. No record maps above error.
config::Level MapLevel(int level) {
  if (level >= structlog::kLevelError) return config::Level::kError;
  if (level >= structlog::kLevelWarn) return config::Level::kWarn;
  if (level >= structlog::kLevelInfo) return config::Level::kInfo;
  return config::Level::kDebug;
}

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
    // Checked here as well, since a caller may hand over a record without asking Enabled first.
    if (!core_->Enabled(level)) return;
    try {
      const Clock& clock = core_->GetClock();
      // A default-constructed time, which is the epoch, counts as "not set".
      const Clock::Time time = record.time == Clock::Time() ? clock.Now() : record.time;
      detail::LineBuffer buffer;
      std::string& line = buffer.Get();
      // The encoder keeps a reference to line, so direct appends and encoded members land in one
      // string in call order.
      detail::AttrEncoder encoder(line, clock, Style());
      if (core_->Format() == config::LogFormat::kJSON) {
        detail::AppendJSONLineStart(line, time, level);
        line += R"(,"msg":")";
        // QuoteTail needs the opening quote at message - 1, so the position is taken right after
        // it and before the raw text.
        const std::size_t message = line.size();
        line += record.message;
        detail::QuoteTail(line, message);
        // The members ts, level and msg precede, so the first attribute needs a comma. The result
        // is not needed, as the object is closed either way.
        Scopes(encoder, line, 0, record.attrs, true);
        line += "}\n";
      } else {
        detail::AppendTime(line, time, clock.UtcOffset(time));
        line += '\t';
        detail::AppendColouredLevel(line, level);
        line += '\t';
        line += record.message;
        // Lets the tab and the opening brace be cut off again when no attribute follows.
        const std::size_t mark = line.size();
        line += "\t{";
        if (Scopes(encoder, line, 0, record.attrs, false)) {
          line += '}';
        } else {
          line.resize(mark);
        }
        line += '\n';
      }
      core_->WriteLine(level, time, line);
    } catch (...) {
      // Out of memory: the record is lost, the producer goes on.
    }
  }

  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    std::vector<Scope> scopes = scopes_;
    // Attributes belong to the innermost open scope. A second call finds text there, so wrote
    // starts true and "a": 1 is continued with , "b": 2.
    std::string& members = scopes.back().members;
    bool wrote = !members.empty();
    detail::AttrEncoder(members, core_->GetClock(), Style()).Members(attrs, wrote);
    return std::make_shared<Bridge>(core_, std::move(scopes));
  }

  std::shared_ptr<structlog::Handler> WithGroup(std::string name) const override {
    // An empty name opens no scope, so later attributes stay at the current level.
    if (name.empty()) return std::make_shared<Bridge>(core_, scopes_);
    std::vector<Scope> scopes = scopes_;
    Scope scope;
    detail::AppendJSONString(scope.quoted_name, name);
    scopes.push_back(std::move(scope));
    return std::make_shared<Bridge>(core_, std::move(scopes));
  }

 private:
  [[nodiscard]] detail::AttrStyle Style() const {
    return core_->Format() == config::LogFormat::kJSON ? detail::AttrStyle::kJSON : detail::AttrStyle::kConsole;
  }

  // Appends the members of scope `index` and everything nested in it, after
  // a member already written when `preceded`; returns whether anything was
  // written.
  bool Scopes(detail::AttrEncoder& encoder, std::string& line, std::size_t index,
              const std::vector<structlog::Attr>& attrs, bool preceded) const {
    const Scope& scope = scopes_[index];
    const std::size_t start = line.size();
    bool wrote = preceded;
    if (!scope.members.empty()) {
      if (wrote) line += encoder.Separator();
      line += scope.members;
      wrote = true;
    }
    // The innermost scope takes the record's attributes, which puts them after all members added
    // beforehand.
    if (index + 1 == scopes_.size()) {
      encoder.Members(attrs, wrote);
      // The length is compared because wrote may have come in as true for a member outside this
      // scope.
      return line.size() != start;
    }
    const std::size_t mark = line.size();
    if (wrote) line += encoder.Separator();
    line += scopes_[index + 1].quoted_name;
    line += encoder.Colon();
    line += '{';
    // Nothing precedes the first member after the brace, hence false.
    if (Scopes(encoder, line, index + 1, attrs, false)) {
      line += '}';
      return true;
    }
    // Drops the separator, name and brace of the empty group but keeps this scope's own members:
    // "a": 1, "g": { goes back to "a": 1.
    line.resize(mark);
    return line.size() != start;
  }

  // Shared ownership keeps this core alive for as long as the bridge or a handler derived from it
  // exists.
  const std::shared_ptr<const detail::Core> core_;
  const std::vector<Scope> scopes_;  // Never empty: [0] is the top level.
};

}  // namespace

std::shared_ptr<structlog::Handler> NewBridge() {
  // The single default Scope is the top level that back() in WithAttrs and index 0 in Scopes rely
  // on.
  return std::make_shared<Bridge>(detail::CurrentCoreShared(), std::vector<Scope>(1));
}

}  // namespace logger
