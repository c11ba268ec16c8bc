/*
 * Checks that handleHealth answers GET, POST and HEAD alike, ignoring the request body; the
 * version is spelled out in the expected text and has to change together with kVersion.
 */
#include "app/health.hpp"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

TEST(HealthTest, AnswersTheFixedDocumentWhateverTheRequest) {
  for (auto verb : {http::verb::get, http::verb::post, http::verb::head}) {
    HttpReq req{verb, "/health", 11};
    req.body() = "ignored";
    HttpRes res;
    handleHealth(req, res);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), "{\"plugin\":\"tolvin\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n");
  }
  EXPECT_EQ(kVersion, "1.0.0");
}

}  // namespace
}  // namespace tolvin
