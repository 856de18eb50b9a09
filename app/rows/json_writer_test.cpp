/*
 * Checks the writer against exact JSON text, so key order, commas and escapes all count. Each
 * table row pairs a small function that builds one string with the text it must produce. Pair
 * stands in for a real record: its append_json is what the list, record and to_json templates
 * call.
 */
#include "app/rows/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nolvane::app::rows {
namespace {

struct Pair {
  std::string a;
  std::optional<std::int64_t> b;
};

// It has to sit in Pair's own namespace, where the templates find it through the argument type. An
// absent `b` drops the key.
void append_json(std::string& out, const Pair& p) {
  JsonObject o(out);
  o.text("a", p.a).time_if("b", p.b);
  o.close();
}

TEST(JsonWriter, AbsentRules) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and each builds its own
    // string.
    std::string (*write)();
    const char* want;
  };
  const Row rows[] = {
      {"always keys in call order",
       [] {
         std::string s;
         JsonObject o(s);
         // The integer is the largest 64-bit unsigned value, which a signed type or a double would
         // not hold exactly; the negative time shows that times are signed.
         o.text("z", "x").integer("a", 18446744073709551615ull).time("t", -5).boolean("f", false).null("n");
         o.close();
         return s;
       },
       R"({"z":"x","a":18446744073709551615,"t":-5,"f":false,"n":null})"},
      {"null when absent",
       [] {
         std::string s;
         JsonObject o(s);
         o.text_or_null("a", std::nullopt).integer_or_null("b", 3).time_or_null("c", std::nullopt);
         o.boolean_or_null("d", std::nullopt).number_or_null("e", std::nullopt);
         o.close();
         return s;
       },
       R"({"a":null,"b":3,"c":null,"d":null,"e":null})"},
      {"left out when absent",
       [] {
         std::string s;
         JsonObject o(s);
         o.text_if("a", std::nullopt).integer_if("b", std::nullopt).time_if("c", 7);
         // False and the empty string are present values, so "d" and "f" are written although "a",
         // "b" and "e" vanish.
         o.boolean_if("d", false).number_if("e", std::nullopt).text_if("f", std::string());
         o.close();
         return s;
       },
       R"({"c":7,"d":false,"f":""})"},
      {"only when true and lists",
       [] {
         std::string s;
         JsonObject o(s);
         o.true_only("no", false).true_only("yes", true);
         o.list("all", std::vector<Pair>{}).list_if_any("some", std::vector<Pair>{});
         o.list("texts", std::vector<std::string>{"q\"", "\x01"});
         o.list("pairs", std::vector<Pair>{{"x", 1}, {"y", std::nullopt}});
         o.close();
         return s;
       },
       R"({"yes":true,"all":[],"texts":["q\"","\u0001"],"pairs":[{"a":"x","b":1},{"a":"y"}]})"},
      {"numbers not finite are null",
       [] {
         std::string s;
         JsonObject o(s);
         o.number("a", 0.5).number("b", std::numeric_limits<double>::infinity());
         // The integer 2 converts to double and comes out as 2.0, which keeps it recognisable as a
         // number with a fraction.
         o.number("c", std::numeric_limits<double>::quiet_NaN()).number("d", 2);
         o.close();
         return s;
       },
       R"({"a":0.5,"b":null,"c":null,"d":2.0})"},
      {"nested records",
       [] {
         std::string s;
         JsonObject o(s);
         o.record("p", Pair{"k", std::nullopt}).record_or_null("q", std::optional<Pair>());
         o.record_if("r", std::optional<Pair>()).record_if("s", std::optional<Pair>(Pair{"m", 2}));
         o.close();
         return s;
       },
       R"({"p":{"a":"k"},"q":null,"s":{"a":"m","b":2}})"},
      {"empty object", [] { return to_json(Pair{"", std::nullopt}); }, R"({"a":""})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.write(), row.want);
  }
  // A vector picks the more specialised to_json overload, which writes an array and needs no
  // append_json for the vector itself.
  EXPECT_EQ(to_json(std::vector<Pair>{}), "[]");
}

}  // namespace
}  // namespace nolvane::app::rows
