/*
 * Checks that JoinErrors joins a server report and a client error into one message separated by ";
 * " and marks the result with kJoinedErrorKind. The joined error hides the server's fields:
 * AsServerError returns null and its JSON is empty. The server error alone writes Severity, Code
 * and Message.
 */
#include "pg/client_error.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "pg/wire/server_error.h"

namespace pg {
namespace {

std::string Json(const base::Error& error) {
  std::string out;
  base::JsonWriter writer(out, false);
  error.WriteJson(writer);
  return out;
}

TEST(ClientErrorTest, JoinedErrorsKeepBothTextsAndNoFields) {
  ServerError fields;
  fields.severity = "ERROR";
  fields.code = "22P02";
  fields.message = "invalid input syntax for type bigint: \"abc\"";
  base::Error server = MakeServerError(fields);
  base::Error joined = JoinErrors(server, ClientError("conn closed"));
  EXPECT_EQ(joined.message(),
            "ERROR: invalid input syntax for type bigint: \"abc\" (SQLSTATE 22P02); conn closed");
  EXPECT_EQ(joined.kind(), kJoinedErrorKind);
  EXPECT_EQ(AsServerError(joined), nullptr);
  // Only the server's report has public fields.
  EXPECT_EQ(Json(joined), "{}");
  EXPECT_EQ(Json(ClientError(std::string(kCommitRollbackText))), "{}");
  EXPECT_TRUE(Json(server).starts_with(R"({"Severity":"ERROR","Code":"22P02","Message":)"));
}

}  // namespace
}  // namespace pg
