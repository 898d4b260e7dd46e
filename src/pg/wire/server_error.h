// The PostgreSQL server's error report (ErrorResponse) as an error value: its 17 kept fields, its
// text "SEVERITY: message (SQLSTATE code)" and its JSON form with every field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pg {

// The kind name of errors that carry a ServerError.
inline constexpr base::ErrorKind kServerErrorKind = "ServerError";

// Fields of an ErrorResponse or NoticeResponse, each empty (or 0) when the server did not send it.
struct ServerError final : base::ErrorDetail {
  std::string severity;           // S
  std::string code;               // C, the SQLSTATE
  std::string message;            // M
  std::string detail;             // D
  std::string hint;               // H
  int32_t position = 0;           // P
  int32_t internal_position = 0;  // p
  std::string internal_query;     // q
  std::string where;              // W
  std::string schema_name;        // s
  std::string table_name;         // t
  std::string column_name;        // c
  std::string data_type_name;     // d
  std::string constraint_name;    // n
  std::string file;               // F
  int32_t line = 0;               // L
  std::string routine;            // R

  // "SEVERITY: message (SQLSTATE code)".
  std::string Text() const;
  // The 17 fields as one object, in the order above, none left out.
  void WriteJson(base::JsonWriter& out) const override;
};

// An error value of kind kServerErrorKind carrying `fields`.
base::Error MakeServerError(ServerError fields);

// The ServerError carried by `error`, or null when it is of another kind.
const ServerError* AsServerError(const base::Error& error);

}  // namespace pg
