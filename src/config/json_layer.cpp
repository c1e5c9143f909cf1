#include "config/json_layer.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "strings/strings.hpp"

namespace config::detail {

namespace {

namespace json = boost::json;

// Deep enough for any hand-written file, bounded so a hostile one stays cheap.
constexpr std::size_t kMaxDepth = 10000;

// One node of the file schema: an object, or a member with its index into
// the caller's values. `path` is the dotted name shown in errors.
struct Member {
  std::string key = {};
  std::string path = {};
  bool object = false;
  FileType type = FileType::kString;  // of a member
  std::size_t index = 0;              // of a member
  std::vector<Member> members = {};   // of an object
};

// The objects and members that the dotted paths name, objects in the order
// they first appear.
Member Schema(std::span<const FileMember> members) {
  Member root{.key = "", .path = "", .object = true};
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member* node = &root;
    std::string_view rest = members[i].path;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      const std::string_view part = rest.substr(0, dot);
      Member* next = nullptr;
      for (Member& m : node->members) {
        if (m.object && m.key == part) next = &m;
      }
      if (next == nullptr) {
        std::string path = node->path.empty() ? std::string(part) : fmt::format("{}.{}", node->path, part);
        node->members.push_back(Member{.key = std::string(part), .path = std::move(path), .object = true});
        next = &node->members.back();
      }
      // Only `next`'s own list grows from here on, so the pointer stays valid.
      node = next;
    }
    node->members.push_back(Member{.key = std::string(rest),
                                   .path = std::string(members[i].path),
                                   .object = false,
                                   .type = members[i].type,
                                   .index = i});
  }
  return root;
}

// The first pass lets an exact match win; the second accepts a difference in case, so "PORT" finds
// port. Null means an unknown key, whose value is skipped. Repeated keys are not detected: a later
// value overwrites the earlier one.
const Member* FindMember(const Member& object, std::string_view key) {
  for (const Member& m : object.members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : object.members) {
    if (strings::EqualFold(m.key, key)) return &m;
  }
  return nullptr;
}

std::string_view KindName(const Member& member) {
  if (member.object) return "object";
  switch (member.type) {
    case FileType::kString:
      return "string";
    case FileType::kInteger:
      return "integer";
    case FileType::kBoolean:
      return "boolean";
    case FileType::kStringList:
      return "array of strings";
  }
  return "value";
}

// Parser events applied to the schema. After the first type error the rest of
// the document is only checked for syntax: a syntax error must still win.
class Decoder {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t leaves sizes
  // unlimited, so only the nesting depth is bounded.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Decoder(const Member* root, std::vector<std::optional<FileValue>>* values) : root_(root), values_(values) {}

  [[nodiscard]] const std::optional<std::string>& TypeError() const { return type_error_; }

  // Returning true tells the parser to go on. The handlers do so even after a type error, which
  // goes to type_error_ instead of the error code.
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (const Member* list = ListTarget()) Mismatch(*list, "object");
    const Member* target = TakeTarget();
    if (target != nullptr && !target->object) {
      Mismatch(*target, "object");
      target = nullptr;
    }
    frames_.push_back(Frame{target, false});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (const Member* list = ListTarget()) Mismatch(*list, "array");
    const Member* target = TakeTarget();
    if (IsMember(target, FileType::kStringList)) {
      items_.clear();
      frames_.push_back(Frame{nullptr, true, target});
      return true;
    }
    if (target != nullptr) Mismatch(*target, "array");
    frames_.push_back(Frame{nullptr, true});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    const Member* list = frames_.back().list;
    frames_.pop_back();
    if (list != nullptr && !type_error_) (*values_)[list->index] = FileValue(std::move(items_));
    items_.clear();
    return true;
  }

  // The parser may deliver a key in pieces; they collect in key_ until on_key brings the last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    const Member* object = frames_.back().object;
    pending_ = object == nullptr ? nullptr : FindMember(*object, key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (WantsText(PeekTarget()) || ListTarget() != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (const Member* list = ListTarget()) {
      text_.append(s.data(), s.size());
      if (text_.find('\0') != std::string::npos) {
        Fail(fmt::format("cannot read {}: string contains a NUL byte", list->path));
      } else {
        items_.push_back(std::move(text_));
      }
      text_.clear();
      return true;
    }
    const Member* target = TakeTarget();
    if (WantsText(target)) {
      text_.append(s.data(), s.size());
      // "\u0000" decodes to a NUL byte, which every C interface the settings
      // reach (getaddrinfo, open, bind) would take as the end of the text.
      if (text_.find('\0') != std::string::npos) {
        Fail(fmt::format("cannot read {}: string contains a NUL byte", target->path));
        text_.clear();
        return true;
      }
      (*values_)[target->index] = FileValue(std::move(text_));
    } else if (target != nullptr) {
      Mismatch(*target, "string");
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    if (ListItemMismatch(fmt::format("number {}", number_))) return true;
    const Member* target = TakeTarget();
    if (target != nullptr) {
      if (IsMember(target, FileType::kInteger)) {
        (*values_)[target->index] = FileValue(value);
      } else {
        Mismatch(*target, fmt::format("number {}", number_));
      }
    }
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    if (ListItemMismatch(fmt::format("number {}", number_))) return true;
    if (const Member* target = TakeTarget()) {
      if (IsMember(target, FileType::kInteger)) {
        Fail(fmt::format("cannot read {}: integer {} out of range", target->path, number_));
      } else {
        Mismatch(*target, fmt::format("number {}", number_));
      }
    }
    number_.clear();
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    if (ListItemMismatch(fmt::format("number {}", number_))) return true;
    if (const Member* target = TakeTarget()) Mismatch(*target, fmt::format("number {}", number_));
    number_.clear();
    return true;
  }
  bool on_bool(bool value, json::error_code&) {
    if (ListItemMismatch("boolean")) return true;
    if (const Member* target = TakeTarget()) {
      if (IsMember(target, FileType::kBoolean)) {
        (*values_)[target->index] = FileValue(value);
      } else {
        Mismatch(*target, "boolean");
      }
    }
    return true;
  }
  bool on_null(json::error_code&) {
    if (ListItemMismatch("null")) return true;
    (void)TakeTarget();  // null leaves the member as it was
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    const Member* object;  // null: an ignored object, or an array
    bool array;
    const Member* list = nullptr;  // the list member an array's strings go to
  };

  static bool IsMember(const Member* m, FileType type) { return m != nullptr && !m->object && m->type == type; }
  static bool WantsText(const Member* m) { return IsMember(m, FileType::kString); }

  // The schema member the next value decodes onto, or null when it is ignored.
  const Member* PeekTarget() const {
    if (type_error_) return nullptr;
    if (frames_.empty()) return document_done_ ? nullptr : root_;
    if (frames_.back().array) return nullptr;
    return pending_;
  }
  // The list member whose array the next value is an item of, or null.
  const Member* ListTarget() const {
    if (type_error_ || frames_.empty()) return nullptr;
    return frames_.back().list;
  }
  // A list item that is not a string: a type error. True when it was one
  // (the value is then dealt with), and the number text is spent.
  bool ListItemMismatch(std::string_view found) {
    const Member* list = ListTarget();
    if (list == nullptr) return false;
    Mismatch(*list, found);
    number_.clear();
    return true;
  }
  const Member* TakeTarget() {
    const Member* target = PeekTarget();
    if (frames_.empty()) document_done_ = true;
    pending_ = nullptr;
    return target;
  }

  void Mismatch(const Member& target, std::string_view found) {
    if (target.path.empty()) {
      Fail(fmt::format("cannot read the top-level value: expected {}, found {}", KindName(target), found));
    } else {
      Fail(fmt::format("cannot read {}: expected {}, found {}", target.path, KindName(target), found));
    }
  }
  void Fail(std::string message) {
    if (!type_error_) type_error_ = std::move(message);
  }

  const Member* root_;
  std::vector<std::optional<FileValue>>* values_;  // one per member of the schema
  std::vector<Frame> frames_;
  const Member* pending_ = nullptr;
  bool document_done_ = false;
  std::string key_;
  std::string text_;
  std::string number_;
  std::vector<std::string> items_;  // of the list being read
  std::optional<std::string> type_error_;
};

// Shared by the real parse and the prefix probes, which must fail under the same rules for the
// offset to be right.
json::parse_options Options() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// The offset of the byte at which parsing fails; the parser reports no
// position of its own. Only called once a syntax error is known. A syntax
// error shows on the byte that causes it, whatever follows, so the shortest
// failing prefix (binary search, each probe a fresh parse) ends with that byte;
// an error that no prefix shows is the end of the text.
std::size_t SyntaxErrorOffset(std::string_view data, const Member* root,
                              std::vector<std::optional<FileValue>>* scratch) {
  const auto prefix_fails = [&](std::size_t length) {
    json::basic_parser<Decoder> parser(Options(), root, scratch);
    json::error_code ec;
    parser.write_some(true, data.data(), length, ec);
    return static_cast<bool>(ec);
  };
  if (!prefix_fails(data.size())) return data.size();
  std::size_t lo = 1;  // the shortest failing prefix lies in [lo, hi]
  std::size_t hi = data.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (prefix_fails(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

std::string SyntaxError(std::string_view data, std::size_t offset, const json::error_code& ec) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < data.size(); ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // count characters, not UTF-8 continuation bytes
      ++column;
    }
  }
  return fmt::format("{} at line {}, column {}", ec.message(), line, column);
}

}  // namespace

errors::Status DecodeFile(std::string_view data, std::span<const FileMember> members,
                          std::vector<std::optional<FileValue>>& values) {
  try {
    values.resize(members.size());
    const Member root = Schema(members);
    json::basic_parser<Decoder> parser(Options(), &root, &values);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, data.data(), data.size(), ec);
    if (!ec && used < data.size()) {
      // The parser stops after one complete value (and the blanks after it).
      return errors::Fail(errors::New(SyntaxError(data, used, json::error::extra_data)));
    }
    if (ec) {
      // Decode onto scratch values so the position search cannot touch `values`.
      std::vector<std::optional<FileValue>> scratch(members.size());
      return errors::Fail(errors::New(SyntaxError(data, SyntaxErrorOffset(data, &root, &scratch), ec)));
    }
    if (const auto& type_error = parser.handler().TypeError()) {
      return errors::Fail(errors::Wrap("failed to read JSON", errors::New(*type_error)));
    }
    return errors::Ok();
  } catch (const std::bad_alloc&) {
    return errors::Fail(errors::New("out of memory while reading JSON"));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("unexpected failure while reading JSON: {}", e.what()));
  }
}

}  // namespace config::detail
