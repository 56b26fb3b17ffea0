/*
 * Pins the exact text of command answers: errors as a JSON object, their debug form for the log,
 * and plain texts as JSON strings. The same awkward characters go through both escapers, whose
 * rules differ.
 */
#include "api/registry/answer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace halvo::api {
namespace {

// Every variant becomes the two-member object, code first, with its snake_case code.
TEST(ErrorAnswerTest, EveryVariantIsTheCodeAndMessageObject) {
  // Casting the index relies on the kinds being numbered from 0 without gaps, with the count kept
  // in step.
  for (std::size_t i = 0; i < core::kAppErrorKindCount; ++i) {
    auto kind = static_cast<core::AppErrorKind>(i);
    // Only kinds that carry a detail are built with one, and it holds a quote and a newline so
    // that escaping is exercised.
    core::AppError error = core::app_error_kind_has_detail(kind)
                               ? core::AppError(kind, "detail \"x\"\n")
                               : core::AppError(kind);
    std::string json = error_answer(error);
    boost::json::object object = boost::json::parse(json).as_object();
    ASSERT_EQ(object.size(), 2u) << json;
    EXPECT_EQ(object.begin()->key(), "code");
    EXPECT_EQ(object.at("code").as_string(), core::app_error_body_from(error).code);
    EXPECT_EQ(object.at("message").as_string(), error.message());
  }
  EXPECT_EQ(error_answer(core::AppError(core::AppErrorKind::ProfileLocked)),
            R"({"code":"profile_locked","message":"profile locked"})");
  EXPECT_EQ(error_answer(core::AppError(core::AppErrorKind::PairingRejected, "")),
            R"({"code":"pairing_rejected","message":""})");
  EXPECT_EQ(error_answer(core::AppError::internal("join error: a \"b\"\\")),
            R"({"code":"internal","message":"join error: a \"b\"\\"})");
}

// The log form names the record and quotes both texts, escaping what would break the line.
TEST(ErrorAnswerTest, BodyDebugFormQuotesAndEscapesBothTexts) {
  struct Row {
    core::AppError error;
    std::string debug;
  };
  const Row rows[] = {
      {core::AppError(core::AppErrorKind::ProfileLocked),
       R"(AppErrorBody { code: "profile_locked", message: "profile locked" })"},
      {core::AppError(core::AppErrorKind::PairingRejected, ""),
       R"(AppErrorBody { code: "pairing_rejected", message: "" })"},
      {core::AppError::internal("a \"b\"\\\n\x01"),
       R"(AppErrorBody { code: "internal", message: "a \"b\"\\\n\u{1}" })"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core::app_error_body_from(row.error).debug(), row.debug);
  }
}

TEST(ErrorAnswerTest, TextsAreJsonStrings) {
  // The space after \x01 is needed: "caf" are hex digits and would join the escape. The accented
  // letter stays as it is.
  EXPECT_EQ(text_answer("a\"b\n\x01 caf\u00e9"), "\"a\\\"b\\n\\u0001 caf\u00e9\"");
}

}  // namespace
}  // namespace halvo::api
