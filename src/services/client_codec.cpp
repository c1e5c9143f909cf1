#include "services/client_codec.hpp"

#include <string_view>
#include <utility>

#include "sqldb/string_list.hpp"
#include "strings/strings.hpp"

namespace services::codec {
namespace {

std::string_view StorageName(sqldb::ColumnType t) {
  switch (t) {
    case sqldb::ColumnType::kNull:
      return "NULL";
    case sqldb::ColumnType::kInteger:
      return "integer";
    case sqldb::ColumnType::kFloat:
      return "real";
    case sqldb::ColumnType::kText:
      return "text";
    case sqldb::ColumnType::kBlob:
      return "blob";
  }
  // Reached only by a value outside the enumerators above.
  return "value";
}

}  // namespace

// One invalid item fails the whole list before anything is encoded. An absent list skips the check
// and stays distinct from an empty one.
errors::Result<sqldb::Bytes> MarshalList(const std::optional<std::vector<std::string>>& list) {
  if (list) {
    for (const auto& item : *list) {
      if (!strings::ValidUTF8(item)) {
        return errors::Fail(errors::Errorf("marshal: invalid UTF-8 in {}", errors::Quote(item)));
      }
    }
  }
  return sqldb::EncodeNullableStringList(list);
}

errors::Status ListColumn::ScanColumn(const sqldb::ColumnValue& value) {
  if (value.type != sqldb::ColumnType::kBlob && value.type != sqldb::ColumnType::kText) {
    return errors::Fail(errors::Errorf("converting {} to JSON list is unsupported", StorageName(value.type)));
  }
  std::string_view json = value.bytes;
  const auto first = json.find_first_not_of(" \t\r\n");
  const auto last = json.find_last_not_of(" \t\r\n");
  if (first != std::string_view::npos && json.substr(first, last - first + 1) == "null") {
    list_.reset();
    return errors::Ok();
  }
  ERR_ASSIGN_OR_RETURN(list_, sqldb::DecodeStringList(json), "unmarshal");
  return errors::Ok();
}

errors::Status FlagColumn::ScanColumn(const sqldb::ColumnValue& value) {
  // Only 0 and 1 are accepted; a 2 is refused and out_ keeps its value.
  if (value.type == sqldb::ColumnType::kInteger && (value.integer == 0 || value.integer == 1)) {
    out_ = value.integer == 1;
    return errors::Ok();
  }
  if (value.type == sqldb::ColumnType::kInteger) {
    return errors::Fail(errors::Errorf("converting integer {} to bool is unsupported", value.integer));
  }
  return errors::Fail(errors::Errorf("converting {} to bool is unsupported", StorageName(value.type)));
}

}  // namespace services::codec
