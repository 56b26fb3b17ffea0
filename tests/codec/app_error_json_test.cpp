/*
 * Turns an internal error into its body and that into JSON, then reads the text back, so writer
 * and reader are held to the same member order and minimal escaping.
 */
#include <gtest/gtest.h>

#include "codec/app_error_json.h"

namespace halvo::codec {
namespace {

TEST(AppErrorJson, CodeThenMessageEscapedMinimally) {
  core::AppErrorBody body = core::app_error_body_from(core::AppError::internal("disk \"full\"\n"));
  std::string json = app_error_body_json(body);
  EXPECT_TRUE(json.starts_with(R"({"code":"internal","message":")")) << json;
  EXPECT_TRUE(json.ends_with(R"(disk \"full\"\n"})")) << json;
  EXPECT_EQ(from_json<core::AppErrorBody>(json).value(), body);
  EXPECT_EQ(app_error_body_json({"wrong_password", "é/x"}),
            R"({"code":"wrong_password","message":"é/x"})");
  // The column counts through the closing brace, the twelfth character.
  EXPECT_EQ(from_json<core::AppErrorBody>(R"({"code":"x"})").error().text(),
            "missing field `message` at line 1 column 12");
}

}  // namespace
}  // namespace halvo::codec
