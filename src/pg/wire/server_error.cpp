/*
 * Formats and wraps a server error report. Text builds the one-line message, and WriteJson emits
 * every field under a fixed key. MakeServerError packs the fields into an error value of
 * kServerErrorKind, and AsServerError gets them back from such a value.
 */
#include "pg/wire/server_error.h"

#include <memory>
#include <utility>

#include "base/json_writer.h"

namespace pg {

std::string ServerError::Text() const {
  std::string text;
  // The 14 covers the fixed text: ": " (2) plus " (SQLSTATE " (11) plus ")" (1).
  text.reserve(severity.size() + message.size() + code.size() + 14);
  text.append(severity).append(": ").append(message).append(" (SQLSTATE ").append(code).append(")");
  return text;
}

void ServerError::WriteJson(base::JsonWriter& out) const {
  out.BeginObject();
  out.Key("Severity");
  out.String(severity);
  out.Key("Code");
  out.String(code);
  out.Key("Message");
  out.String(message);
  out.Key("Detail");
  out.String(detail);
  out.Key("Hint");
  out.String(hint);
  out.Key("Position");
  out.Int(position);
  out.Key("InternalPosition");
  out.Int(internal_position);
  out.Key("InternalQuery");
  out.String(internal_query);
  out.Key("Where");
  out.String(where);
  out.Key("SchemaName");
  out.String(schema_name);
  out.Key("TableName");
  out.String(table_name);
  out.Key("ColumnName");
  out.String(column_name);
  out.Key("DataTypeName");
  out.String(data_type_name);
  out.Key("ConstraintName");
  out.String(constraint_name);
  out.Key("File");
  out.String(file);
  out.Key("Line");
  out.Int(line);
  out.Key("Routine");
  out.String(routine);
  out.EndObject();
}

base::Error MakeServerError(ServerError fields) {
  // The text is built before fields is moved into the shared detail.
  std::string text = fields.Text();
  return base::Error(std::move(text), kServerErrorKind,
                     std::make_shared<const ServerError>(std::move(fields)));
}

const ServerError* AsServerError(const base::Error& error) {
  if (error.kind() != kServerErrorKind) return nullptr;
  // The cast relies on errors of this kind carrying a ServerError as their detail, as
  // MakeServerError makes them.
  return static_cast<const ServerError*>(error.detail());
}

}  // namespace pg
