/*
 * Pins down the list helpers, mostly with tables of named cases whose inputs sit at the edges of a
 * rule. The identity filters share one mixed list, and their expected results are written as
 * indexes into it, which makes both the selection and the order visible.
 */
#include "app/rows/list_shaping.h"

#include <gtest/gtest.h>

namespace nolvane::app::rows {
namespace {

TEST(DeviceRows, Labels) {
  struct Row {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::string> shown;
  };
  // The choice is made per label, not per list: in the third case the two laptops keep their full
  // names while "desk-000000" still shortens to "desk". A suffix is cut only if at least one
  // character remains before it.
  const Row rows[] = {
      {"a lone computer shows its plain name", {"laptop-1a2b3c"}, {"laptop"}},
      {"two named alike keep their suffixes",
       {"laptop-1a2b3c", "laptop-4d5e6f"},
       {"laptop-1a2b3c", "laptop-4d5e6f"}},
      {"a plain name that equals another's label",
       {"laptop", "laptop-4d5e6f", "desk-000000"},
       {"laptop", "laptop-4d5e6f", "desk"}},
      {"upper-case hex is no suffix", {"laptop-1A2B3C"}, {"laptop-1A2B3C"}},
      {"seven characters are never shortened", {"-1a2b3c"}, {"-1a2b3c"}},
      {"one character before the suffix", {"x-1a2b3c"}, {"x"}},
      {"nothing", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(device_rows(row.names), row.shown);
  }
}

TEST(SafeFileName, Characters) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // The DEL literal is split in two because a hex escape would otherwise swallow the "b" after it.
  // The NUL case gives its length, 3, since a plain literal would end at the NUL.
  const Row rows[] = {
      {"slashes and backslashes", "a/b\\c", "a_b_c"},
      {"a tab and a newline", "a\tb\nc", "a_b_c"},
      {"DEL and a C1 control",
       "a\x7f"
       "b\u0085c",
       "a_b_c"},
      {"accents, dots and spaces stay", "Résumé final.v2 .pdf", "Résumé final.v2 .pdf"},
      {"other scripts stay", "计划.md", "计划.md"},
      {"a name made of dots stays", "..", ".."},
      {"NUL", std::string("a\0b", 3), "a_b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(safe_file_name(row.in), row.out);
  }
}

TEST(HexText, Bytes) {
  EXPECT_EQ(hex_text(Bytes{0, 255}), "00ff");
  EXPECT_EQ(hex_text(Bytes{}), "");
  // Parentheses make 32 bytes of value 0xab, hence 64 digits; braces would make a list of two
  // bytes.
  EXPECT_EQ(hex_text(Bytes(32, 0xab)).size(), 64u);
}

TEST(OutsideAgentDeviceName, Spaces) {
  EXPECT_EQ(outside_agent_device_name("night owl"), "night-owl");
  // Spaces are replaced one for one and runs are not merged, so two spaces give two dashes.
  EXPECT_EQ(outside_agent_device_name("a  b"), "a--b");
}

TEST(SamePath, Components) {
  struct Row {
    const char* name;
    std::filesystem::path a;
    std::filesystem::path b;
    bool same;
  };
  const Row rows[] = {
      {"a trailing separator", "/home/ann/agents/", "/home/ann/agents", true},
      {"doubled separators", "/home//ann///agents", "/home/ann/agents", true},
      {"both", "home//ann/", "home/ann", true},
      {"another folder", "/home/ann/agents", "/home/ann/agent", false},
      {"relative and absolute", "home/ann", "/home/ann", false},
      {"a dot is a component", "/home/./ann", "/home/ann", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(same_path(row.a, row.b), row.same);
    // Swapping the arguments checks that the comparison is symmetric.
    EXPECT_EQ(same_path(row.b, row.a), row.same);
  }
}

TEST(NotPhotoFlags, ByMimeType) {
  std::vector<core::store::MessageFile> files(3);
  files[0].mime = "image/png";
  // A document's name on an image type: the flag stays false, which shows that the name plays no
  // part.
  files[0].name = "a.md";
  files[1].mime = "text/markdown";
  // The type is matched by case, so the upper-case spelling does not count as a photo.
  files[2].mime = "IMAGE/PNG";
  EXPECT_EQ(not_photo_flags(files), (std::vector<bool>{false, true, true}));
}

TEST(IdentityFilters, KeepOrder) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  // Person `a` has one plain device and three agent identities, two of them of the same agent;
  // person `b` has one device; one text is no identity at all.
  const std::vector<std::string> ids = {
      b + "/pad",    a + "/agent.0123456789ab.laptop", "not an identity",
      a + "/laptop", a + "/agent.0123456789ab.desk",   a + "/agent.111111111111.desk"};
  EXPECT_EQ(members_other_than(ids, a + "/laptop", b + "/pad"),
            (std::vector<std::string>{ids[1], ids[2], ids[4], ids[5]}));
  EXPECT_EQ(members_other_than(ids, "not an identity", std::nullopt),
            (std::vector<std::string>{ids[0], ids[1], ids[3], ids[4], ids[5]}));
  EXPECT_EQ(identities_of_person(ids, a), (std::vector<std::string>{ids[1], ids[3], ids[4], ids[5]}));
  EXPECT_EQ(agents_of_person(ids, a), (std::vector<std::string>{ids[1], ids[4], ids[5]}));
  EXPECT_EQ(devices_of_agent(ids, a, "0123456789ab"), (std::vector<std::string>{ids[1], ids[4]}));
  // ids[2], which is no identity, stays here but is missing from the person filter's result above.
  EXPECT_EQ(people_only(ids), (std::vector<std::string>{ids[0], ids[2], ids[3]}));
  EXPECT_EQ(agent_in_room(ids, a, "111111111111"), ids[5]);
  // Person `b` is in the list, but only with a plain device, so no agent is found.
  EXPECT_EQ(agent_in_room(ids, b, "111111111111"), std::nullopt);
}

}  // namespace
}  // namespace nolvane::app::rows
