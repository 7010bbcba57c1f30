/*
 * Tests the JSON layer on three fronts: float text that is as short as possible yet reads back to
 * the same float, a parser that refuses duplicate names, trailing text and nesting beyond a depth
 * limit while building the same values as `Json::parse`, and `ObjectReader`'s typed member access
 * with its error messages. Every refusal is read as text through `Error::joined`, so most
 * expectations compare exact messages.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/error.hpp"

namespace vantle::json {
namespace {

TEST(JsonFloats, ShortestFormReadsBackToTheSameFloat) {
  struct Case {
    float value;
    const char* text;
  };
  // `0.1f + 0.2f` rounds to the same float as `0.3f`, so the shortest text that reads back is
  // `0.3`. Whole numbers keep `.0` so they read back as numbers with a fraction part.
  for (auto [value, text] : {Case{1.0f, "1.0"}, Case{0.05f, "0.05"}, Case{200.0f, "200.0"}, Case{0.8f, "0.8"},
                             Case{-0.25f, "-0.25"}, Case{0.707f, "0.707"}, Case{0.0f, "0.0"},
                             Case{0.1f + 0.2f, "0.3"}}) {
    EXPECT_EQ(format_f32(value), text);
    EXPECT_EQ(f32(value).dump(), text);
    EXPECT_EQ(static_cast<float>(std::strtod(text, nullptr)), value) << text;
  }
  // Very small and very large values use exponent form with no `+` sign and no leading zeros in
  // the exponent.
  EXPECT_EQ(format_f32(1e-5f), "1e-5");
  EXPECT_EQ(format_f32(3.0e12f), "3e12");
  // Whatever form the writer picks for extreme values, it reads back exactly.
  for (float value : {1e-5f, 3.0e12f, 1.17549435e-38f, 3.40282347e38f, 123456.789f, 1e-45f}) {
    EXPECT_EQ(static_cast<float>(parse(f32(value).dump()).get<double>()), value) << f32(value).dump();
  }
  // `f32_widened` writes the float's exact value as a double, so 0.8f shows its binary error.
  EXPECT_EQ(f32_widened(0.8f).dump(), "0.800000011920929");
  // NaN and infinity have no JSON number, so they become null.
  EXPECT_TRUE(f32(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(f32(std::numeric_limits<float>::infinity()).is_null());
}

// An empty result means the text was accepted.
std::string parse_error(const std::string& text, int depth = kMaxDepth) {
  try {
    parse(text, depth);
  } catch (const Error& e) {
    return e.joined();
  }
  return "";
}

TEST(JsonParse, RefusesDuplicatesGarbageAndDeepNesting) {
  EXPECT_EQ(parse_error(R"({"a": 1, "a": 2})"), "duplicate field `a`");
  // The inner `a` under `b` does not clash, but the outer object's second `a` does, so names are
  // tracked per object.
  EXPECT_EQ(parse_error(R"({"x": {"a": 1, "b": {"a": 2}, "a": 3}})"), "duplicate field `a`");
  // The same name in sibling objects is fine.
  EXPECT_EQ(parse_error(R"([{"a": 1}, {"a": 2}])"), "");
  EXPECT_EQ(parse_error(" {\"a\": 1}\n\t "), "");
  EXPECT_NE(parse_error(R"({"a": 1} x)"), "");
  EXPECT_NE(parse_error(""), "");
  EXPECT_EQ(parse_error(std::string(100, '[') + std::string(100, ']')), "nesting deeper than 64 levels");
  // A million unclosed brackets get the depth message, not an end-of-input error, so the limit is
  // checked as each level opens.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "nesting deeper than 64 levels");
  // A depth of 2 allows two nested arrays, and a third is refused.
  EXPECT_EQ(parse_error("[[1]]", 2), "");
  EXPECT_EQ(parse_error("[[[1]]]", 2), "nesting deeper than 2 levels");
  // Parser messages lose the library's tag.
  EXPECT_EQ(parse_error("{").rfind("parse error", 0), 0u) << parse_error("{");
}

// The values built are the library's own, member order included.
TEST(JsonParse, BuildsTheSameValuesAsTheLibraryInTheirOrder) {
  for (const char* text : {"null", "true", "-3", "18446744073709551615", "2.5e-3", R"("a\u00e9\n")", "[]", "{}",
                           R"({"z": 1, "a": [1, {"m": null, "b": [[]], "k": {}}, "s"], "y": {"q": false, "c": 0.5}})",
                           R"([{"b": 1, "a": 2}, [3, [4, {"x": []}]], -0.0])"}) {
    const Json parsed = parse(text);
    EXPECT_EQ(parsed, Json::parse(text)) << text;
    EXPECT_EQ(parsed.dump(), Json::parse(text).dump()) << text;
  }
}

// Tens of thousands of members: kept in their order, a late duplicate still refused.
TEST(JsonParse, WideObjectsKeepOrderAndRefuseLateDuplicates) {
  std::string text = R"({"op": "get_state")";
  // Names count down while values count up. A sorted object would put `m0` first, so `op` followed
  // by `m29999`, with `back()` equal to 29999, shows insertion order is kept.
  for (int i = 0; i < 30000; ++i) text += ",\"m" + std::to_string(29999 - i) + "\":" + std::to_string(i);
  const Json parsed = parse(text + "}");
  ASSERT_EQ(parsed.size(), 30001u);
  auto member = parsed.begin();
  EXPECT_EQ(member.key(), "op");
  EXPECT_EQ((++member).key(), "m29999");
  EXPECT_EQ(parsed.back(), 29999);
  EXPECT_EQ(parsed["m0"], 29999);
  // The duplicate comes after 30,000 distinct names and must still be found.
  EXPECT_EQ(parse_error(text + R"(,"m15000":0})"), "duplicate field `m15000`");
}

TEST(JsonObjectReader, TypedMembersWithClearErrors) {
  Json v = parse(R"({"s": "x", "b": true, "f": 2, "u": 70000, "neg": -1, "frac": 1.5, "n": null})");
  ObjectReader r(v, "a test");
  EXPECT_EQ(r.string("s"), "x");
  EXPECT_TRUE(r.boolean("b"));
  EXPECT_EQ(r.f32("f"), 2.0f);
  EXPECT_EQ(r.unsigned_int("u", 100000), 70000u);
  EXPECT_EQ(r.f32_or("missing", 0.5f), 0.5f);
  // A member that is null counts as absent for `has`, yet `find` still returns it.
  EXPECT_FALSE(r.has("n"));
  EXPECT_TRUE(r.find("n") != nullptr);

  auto error_of = [&](auto body) -> std::string {
    try {
      body();
    } catch (const Error& e) {
      return e.joined();
    }
    return "";
  };
  EXPECT_EQ(error_of([&] { r.string("missing"); }), "missing field `missing`");
  EXPECT_EQ(error_of([&] { r.unsigned_int("u", 65535); }),
            "invalid value for `u`: 70000 is out of range (at most 65535)");
  EXPECT_EQ(error_of([&] { r.unsigned_int("neg", 65535); }),
            "invalid type for `neg`: expected an unsigned integer, got -1");
  EXPECT_EQ(error_of([&] { r.unsigned_int("frac", 65535); }),
            "invalid type for `frac`: expected an unsigned integer, got 1.5");
  EXPECT_EQ(error_of([&] { r.boolean("f"); }), "invalid type for `f`: expected a boolean, got 2");
  EXPECT_EQ(error_of([&] { r.f32("s"); }), "invalid type for `s`: expected a number, got \"x\"");
  // A value that is not an object is refused as soon as the reader is built.
  EXPECT_EQ(error_of([&] { ObjectReader(Json::array(), "config"); }),
            "invalid type: expected config object, got an array");
}

}  // namespace
}  // namespace vantle::json
