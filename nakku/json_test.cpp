#include "nakku/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nakku {
namespace {

// A record: its fields are written in declared order.
struct Record {
  std::string zeta;
  int alpha = 0;
  std::map<std::string, double> weights;
};
void to_json(Json& j, const Record& r) {
  j = Json{{"zeta", r.zeta}, {"alpha", r.alpha}, {"weights", r.weights}};
}
void from_json(const Json& j, Record& r) {
  j.at("zeta").get_to(r.zeta);
  j.at("alpha").get_to(r.alpha);
  j.at("weights").get_to(r.weights);
}

struct Explodes {};
void to_json(Json&, const Explodes&) {
  throw std::runtime_error("boom");
}
void from_json(const Json&, Explodes&) {
  throw 42;
}

TEST(EncodeJSON, EscapingAndNumbers) {
  Json v = Json::object();
  v["html"] = "<a href=\"x\">&</a>";
  v["ctl"] = "tab\there\nnl \x01";
  v["bad"] = "ok\xff\xfeok";
  v["uni"] = "\xC3\xBC \xE2\x80\xA8";
  v["ints"] = {0, -7, 9007199254740993LL, std::numeric_limits<uint64_t>::max()};
  v["floats"] = {5.0, 0.1, 1e21, 1.5e-7, -2.5, 1e20};
  v["misc"] = {true, false, nullptr};
  v["empty"] = {{"o", Json::object()}, {"a", Json::array()}};
  auto got = EncodeJSON(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"ctl\":\"tab\\there\\nnl \\u0001\","
            "\"bad\":\"ok\xEF\xBF\xBD\xEF\xBF\xBDok\","
            "\"uni\":\"\xC3\xBC \\u2028\","
            "\"ints\":[0,-7,9007199254740993,18446744073709551615],"
            "\"floats\":[5,0.1,1e+21,1.5e-07,-2.5,100000000000000000000],"
            "\"misc\":[true,false,null],"
            "\"empty\":{\"o\":{},\"a\":[]}}");
}

TEST(EncodeJSON, KeyOrder) {
  // Records keep their declared order; std::map members come sorted.
  Record r{"z", 1, {{"b", 2}, {"a", 1}, {"<", 0.5}}};
  EXPECT_EQ(*EncodeJSON(r), "{\"zeta\":\"z\",\"alpha\":1,\"weights\":{\"\\u003c\":0.5,\"a\":1,\"b\":2}}");

  Json built = Json::object();
  built["b"] = 1;
  built["a"] = Json::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(*EncodeJSON(built), "{\"b\":1,\"a\":{\"y\":1,\"x\":2}}");
  EXPECT_EQ(*EncodeJSON(SortedKeys(built)), "{\"a\":{\"x\":2,\"y\":1},\"b\":1}");
  EXPECT_EQ(*EncodeJSON(SortedKeys(Json::array({built}))), "[{\"a\":{\"x\":2,\"y\":1},\"b\":1}]");

  // Decoding keeps the text's order.
  EXPECT_EQ(*EncodeJSON(*DecodeJSON(R"({"z":1,"a":2,"m":[1.0,2.5]})")), "{\"z\":1,\"a\":2,\"m\":[1,2.5]}");
}

TEST(EncodeJSON, Failures) {
  auto nan = EncodeJSON(Json(std::nan("")));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
  auto inf = EncodeJSON(Json::array({-std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().message(), "json: unsupported value: -Inf");

  auto boom = EncodeJSON(Explodes{});
  ASSERT_FALSE(boom.has_value());
  EXPECT_EQ(boom.error().message(), "JSON encoding panic: boom");

  EXPECT_EQ(*EncodeJSON(Json::binary({1, 2, 3, 250})), "\"AQID+g==\"");
}

TEST(DecodeJSON, IntoTargets) {
  Record r;
  ASSERT_TRUE(DecodeJSON(R"({"alpha":3,"zeta":"<z>","weights":{"k":0.25}})", r).has_value());
  EXPECT_EQ(r.alpha, 3);
  EXPECT_EQ(r.zeta, "<z>");
  EXPECT_EQ(r.weights.at("k"), 0.25);

  // The reader's own errors come back as errors; the target is left alone.
  Record kept{"keep", 9, {}};
  auto syntax = DecodeJSON("{\"alpha\":", kept);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().message().find("parse error"), std::string::npos) << syntax.error().message();
  auto type = DecodeJSON(R"({"alpha":"x","zeta":"","weights":{}})", kept);
  ASSERT_FALSE(type.has_value());
  EXPECT_NE(type.error().message().find("type must be number"), std::string::npos) << type.error().message();
  EXPECT_EQ(kept.zeta, "keep");

  Explodes e;
  auto panic = DecodeJSON("{}", e);
  ASSERT_FALSE(panic.has_value());
  EXPECT_EQ(panic.error().message(), "JSON decoding panic: 42");

  // Invalid UTF-8 inside a string reads as U+FFFD.
  auto bad_utf8 = DecodeJSON(
      "\"a\xff"
      "b\"");
  ASSERT_TRUE(bad_utf8.has_value()) << bad_utf8.error().message();
  EXPECT_EQ(bad_utf8->get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");

  std::vector<int> nums;
  ASSERT_TRUE(DecodeJSON("[1, 2 ,3]", nums).has_value());
  EXPECT_EQ(nums, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace nakku
