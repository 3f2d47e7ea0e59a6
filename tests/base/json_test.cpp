/*
 * Tests for ParseJSON and ToWireText. Each case parses the text and writes it back, so one
 * comparison checks both directions. Members keep the order they have in the text; a repeated name
 * keeps its first place and takes its last value. Malformed text raises nlohmann's parse_error,
 * while nesting past kMaxJSONDepth raises EVelmoraError.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

// Wraps inner in depth brackets on each side, so Nested(2) gives "[[1]]".
std::string Nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJSON, ValuesAndMemberOrderAsInTheText) {
  struct {
    const char* Text;
    const char* Written;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x"],"c":{"z":-2,"y":2.5}})", R"({"b":1,"a":[true,null,"x"],"c":{"z":-2,"y":2.5}})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},  // a repeated name: first place, last value
      {R"( [ ] )", "[]"},
      {R"("text")", R"("text")"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToWireText(ParseJSON(c.Text)), c.Written) << c.Text;
}

TEST(ParseJSON, TextThatIsNotJSONRaises) {
  for (const char* text : {"", "not json", "{\"a\":1", "{\"a\":1}x", "[1,]", "{'a':1}"})
    EXPECT_THROW(ParseJSON(text), nlohmann::json::parse_error) << text;
}

TEST(ParseJSON, NestingIsBounded) {
  // Exactly kMaxJSONDepth levels are accepted and round-trip; the next line shows that one more
  // level is refused.
  EXPECT_EQ(ToWireText(ParseJSON(Nested(kMaxJSONDepth))), Nested(kMaxJSONDepth));
  EXPECT_THROW(ParseJSON(Nested(kMaxJSONDepth + 1)), EVelmoraError);
  // The enclosing object counts as a level, so kMaxJSONDepth arrays inside it go one past the
  // bound.
  EXPECT_THROW(ParseJSON("{\"a\":" + Nested(kMaxJSONDepth) + "}"), EVelmoraError);
  // Far deeper than any stack would take, refused at its first levels.
  EXPECT_THROW(ParseJSON(R"({"id":)" + Nested(60000) + R"(,"type":"ping"})"), EVelmoraError);
  // A megabyte of opening brackets with no closing ones gives EVelmoraError rather than
  // parse_error, because the depth bound is reached first.
  EXPECT_THROW(ParseJSON(std::string(1 << 20, '[')), EVelmoraError);
}

TEST(ParseJSON, WideObjectsKeepOrderAndRepeatedNames) {
  // Hundreds of thousands of members: a search per member would take minutes here.
  const int members = 320000;
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(members - i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"again\"}";
  TJSON parsed = ParseJSON(text);
  // The object's Container is indexed like a vector of name and value pairs, in text order.
  const TJSON::object_t::Container& list = *parsed.get_ptr<const TJSON::object_t*>();
  ASSERT_EQ(list.size(), static_cast<size_t>(members));
  EXPECT_EQ(list[0].first, "k" + std::to_string(members));
  EXPECT_EQ(list[1].first, "k" + std::to_string(members - 1));
  // "k7" was first written at i = members - 7, which is also its index; the repeat at the end
  // replaces only its value, so the size stays at members.
  EXPECT_EQ(list[members - 7].first, "k7");  // kept its first place
  EXPECT_EQ(list[members - 7].second, "again");
}

}  // namespace
