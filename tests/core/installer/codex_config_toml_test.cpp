/*
 * Tests the text edits that turn on the hooks flag in the features table of a TOML config file and
 * that set its top-level model key. Each edit works on the raw text, so everything outside the
 * edited span stays byte for byte. tomlWithHooksFeature gives the new text, or nullopt when
 * nothing should change. hooksFeatureEdit also tells whether the flag ends up on and, when it does
 * not, gives a problem sentence naming the line. Cases cover the three forms a features table can
 * take (header, inline table, dotted keys), look-alikes inside strings or other tables, files the
 * reader would refuse, line endings and a leading byte-order mark; tomlWithTopLevelModel replaces
 * or inserts one model line outside every table.
 */
#include "core/installer/codex_config_toml.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace codex_config_toml_test {

// One input and the whole expected output; name is printed on failure so the failing row can be
// found in the table.
struct Case {
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nullopt: leave the file alone
};

TEST(HooksFeatureEdit, OnlyTheFeaturesTableCounts) {
  // With no features table the flag is appended as a new table after one blank line, with no
  // trailing newline: "a = 1" and "a = 1\n" both become "a = 1\n\n[features]\nhooks = true", and
  // an empty file gets a leading newline. An existing header gets "hooks = true" as its first
  // line. Tables named otherwise, sub-tables and arrays of tables do not count as features.
  const Case cases[] = {
      {"empty file", "", "\n[features]\nhooks = true"},
      {"one line with a newline", "a = 1\n", "a = 1\n\n[features]\nhooks = true"},
      {"no trailing newline", "a = 1", "a = 1\n\n[features]\nhooks = true"},
      {"hooks false", "[features]\nhooks = false\n", "[features]\nhooks = true\n"},
      // Only the value changes: indentation, spacing, the key's spelling and a comment stay.
      {"hooks false, indented, after a blank line", "[features]\n\n  hooks = false # off\nx = 1",
       "[features]\n\n  hooks = true # off\nx = 1"},
      {"quoted key off, tight, with a comment naming false", "[features]\n\"hooks\"=false#false\n",
       "[features]\n\"hooks\"=true#false\n"},
      {"dotted key off with a comment", "\tfeatures . hooks = false  # note\n", "\tfeatures . hooks = true  # note\n"},
      {"hooks true with a comment", "[features]\nhooks = true # on\n", std::nullopt},
      {"hooks true without spaces", "[features]\nhooks=true", std::nullopt},
      {"quoted key", "[features]\n\"hooks\" = true\n", std::nullopt},
      {"features with other keys", "model = \"m\"\n\n[features]\nweb = true\n\n[tui]\nx = 1\n",
       "model = \"m\"\n\n[features]\nhooks = true\nweb = true\n\n[tui]\nx = 1\n"},
      {"hooks true in another table is not ours", "[other]\nhooks = true\n",
       "[other]\nhooks = true\n\n[features]\nhooks = true"},
      {"hooks false in another table stays", "[tools]\nhooks = false\n\n[features]\nweb = 1\n",
       "[tools]\nhooks = false\n\n[features]\nhooks = true\nweb = 1\n"},
      {"sub-table of features is another table", "[features.extra]\nhooks = true\n",
       "[features.extra]\nhooks = true\n\n[features]\nhooks = true"},
      {"header with spaces and a comment", "[ features ] # flags\nweb = 1",
       "[ features ] # flags\nhooks = true\nweb = 1"},
      {"dotted key at the top", "features.hooks = false\n[t]\n", "features.hooks = true\n[t]\n"},
      {"dotted key at the top, on", "features.hooks = true\n", std::nullopt},
      {"inline features table", "features = { web = true }\n", "features = { web = true, hooks = true }\n"},
      {"array of features tables", "[[features]]\nx = 1\n", std::nullopt},
      {"hooks of another kind", "[features]\nhooks = \"yes\"\n", std::nullopt},
      {"look-alikes inside a multi-line string",
       "note = \"\"\"\n[features]\nhooks = true\n\"\"\"\n",
       "note = \"\"\"\n[features]\nhooks = true\n\"\"\"\n\n[features]\nhooks = true"},
      {"look-alikes inside a literal multi-line string", "note = '''\n[features]\nhooks = false\n'''",
       "note = '''\n[features]\nhooks = false\n'''\n\n[features]\nhooks = true"},
      {"unterminated multi-line string", "note = \"\"\"\n[features]\n", std::nullopt},
      {"unclosed array", "list = [\n 1,\n", std::nullopt},
      {"one-line string left open", "model = \"o3\n[features]\n", std::nullopt},
      {"quoted key left open", "\"model = 1\n[features]\n", std::nullopt},
      // Codex refuses a broken table header; the features table it hides must not get a twin.
      {"features header left open", "[features\nhooks = true\n", std::nullopt},
      {"another header left open", "[features]\nhooks = false\n[tui\nx = 1\n", std::nullopt},
      {"text after a header", "[features] web\nhooks = false\n", std::nullopt},
      {"array header half closed", "[[hooks]\nx = 1\n", std::nullopt},
      {"CRLF lines", "[features]\r\nhooks = false\r\nx = 1\r\n", "[features]\r\nhooks = true\r\nx = 1\r\n"},
      {"CRLF header", "[features]\r\nx = 1\r\n", "[features]\r\nhooks = true\r\nx = 1\r\n"},
  };
  // tomlWithHooksFeature returns nullopt both when hooks is already true and when the file cannot
  // be edited, so these rows do not tell the two apart; hooksFeatureEdit below does.
  for (const auto& c : cases) EXPECT_EQ(tomlWithHooksFeature(c.in), c.out) << c.name;
  const HooksFeatureEdit open = hooksFeatureEdit("a = 1\n[features\nhooks = true\n");
  EXPECT_FALSE(open.on);
  EXPECT_EQ(open.problem, "line 2 holds a table header that is not well formed");
}

// A second features table or key would make the file one Codex refuses ("duplicate key"):
// the flag goes into the inline table or beside the dotted keys the user wrote.
TEST(HooksFeatureEdit, FlagGoesInTheFormTheFileUses) {
  // In the inline form ", hooks = true" goes after the last entry, before any trailing comma or
  // closing brace, with spacing added even in a tight table; an empty table becomes "{ hooks =
  // true }". Braces inside strings and nested values are skipped. In the dotted form a
  // "features.hooks = true" line goes right after the last dotted features key and its whole
  // multi-line value, with that line's indentation and line ending.
  const Case cases[] = {
      {"inline", "model = \"o3\"\nfeatures = { plugins = false }\n[tui]\nx = 1\n",
       "model = \"o3\"\nfeatures = { plugins = false, hooks = true }\n[tui]\nx = 1\n"},
      {"inline, tight, with a comment", "features={plugins=false}#mine", "features={plugins=false, hooks = true}#mine"},
      {"inline, empty", "features = {}\n", "features = { hooks = true }\n"},
      {"inline, empty with a space", "features = { }\n", "features = { hooks = true }\n"},
      {"inline, hooks off", "features = { plugins = false, hooks = false }\n",
       "features = { plugins = false, hooks = true }\n"},
      {"inline, quoted hooks key off", "features = { \"hooks\" = false, b = 1 }\n",
       "features = { \"hooks\" = true, b = 1 }\n"},
      {"inline, hooks on", "features = { hooks = true, plugins = false }\n", std::nullopt},
      {"inline, nested values and strings",
       "features = { a = { b = [1, { c = \"}\" }] }, s = '{', d = 1979-05-27 07:32:00Z }\n",
       "features = { a = { b = [1, { c = \"}\" }] }, s = '{', d = 1979-05-27 07:32:00Z, hooks = true }\n"},
      {"inline over lines, trailing comma and comments",
       "features = { # flags\n  plugins = false, # mine\n  web = true,\n}\nx = 1\n",
       "features = { # flags\n  plugins = false, # mine\n  web = true, hooks = true,\n}\nx = 1\n"},
      {"inline over lines, hooks off", "features = {\r\n  hooks = false,\r\n}\r\n",
       "features = {\r\n  hooks = true,\r\n}\r\n"},
      {"dotted", "features.plugins = false\n", "features.plugins = false\nfeatures.hooks = true\n"},
      {"dotted, last line without a newline", "features.plugins = false",
       "features.plugins = false\nfeatures.hooks = true"},
      {"dotted among other keys, indented",
       "model = \"o3\"\n  features.a = 1\nx = 2\n  features.b = [\n  1,\n]\nname = 'n'\n[tui]\n",
       "model = \"o3\"\n  features.a = 1\nx = 2\n  features.b = [\n  1,\n]\n  features.hooks = true\nname = 'n'\n[tui]\n"},
      {"dotted, quoted and spaced", "\"features\" . plugins = false\r\n",
       "\"features\" . plugins = false\r\nfeatures.hooks = true\r\n"},
      {"dotted, hooks off", "features.plugins = false\nfeatures.hooks = false # off\n",
       "features.plugins = false\nfeatures.hooks = true # off\n"},
      {"dotted, hooks on", "features.hooks = true\nfeatures.plugins = false\n", std::nullopt},
      {"dotted sub-table of features", "features.extra.x = 1\n", "features.extra.x = 1\nfeatures.hooks = true\n"},
  };
  // Every row must end with the flag on, whether the text changed or hooks was already true; in
  // the latter case edit.text is nullopt.
  for (const auto& c : cases) {
    const HooksFeatureEdit edit = hooksFeatureEdit(c.in);
    EXPECT_TRUE(edit.on) << c.name << ": " << edit.problem;
    EXPECT_EQ(edit.text, c.out) << c.name;
  }
}

// Where the flag cannot be set without a second key, or Codex could not read the file, the
// edit says why and changes nothing.
TEST(HooksFeatureEdit, DeclinesWhatItCannotSetInPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"features = 1\n", "line 1 sets features to a value that is not a table"},
      {"model = \"o3\"\nfeatures = \"all\" # c\n", "line 2 sets features to a value that is not a table"},
      {"features = [\n  1,\n]\n", "line 1 sets features to a value that is not a table"},
      {"features = { plugins = false, hooks = \"on\" }\n", "line 1 sets hooks to \"on\""},
      {"features = { hooks.x = true }\n", "line 1 makes hooks a table"},
      {"features = { a = 1 b = 2 }\n", "line 1 sets features in a form this edit cannot follow"},
      {"features.hooks.x = 1\n", "line 1 makes hooks a table"},
      {"[features]\nhooks.x = 1\n", "line 2 makes hooks a table"},
      {"[features.hooks]\nx = 1\n", "line 1 makes hooks a table"},
      {"features.hooks = 1\nfeatures.a = 2\n", "line 1 sets hooks to 1"},
      {"model = \"o\xff" "3\"\n", "it is not UTF-8 text: invalid byte at line 1, column 11 (byte 10)"},
      {std::string("a = 1\nmodel = \"o") + '\0' + "3\"\n", "it holds a NUL byte at line 2, column 11 (byte 16)"},
  };
  // When the flag cannot be set on, no text is offered, so the caller has nothing to write.
  for (const auto& [in, problem] : cases) {
    const HooksFeatureEdit edit = hooksFeatureEdit(in);
    EXPECT_FALSE(edit.on) << in;
    EXPECT_EQ(edit.text, std::nullopt) << in;
    EXPECT_EQ(edit.problem, problem) << in;
  }
}

// Codex reads a config.toml that begins with a byte-order mark as if the mark were not
// there: the features on the line after it are the user's, and the mark stays first.
TEST(HooksFeatureEdit, AByteOrderMarkIsNoPartOfTheFirstLine) {
  // The UTF-8 byte-order mark; every expected output keeps it as the first three bytes.
  const std::string bom = "\xEF\xBB\xBF";
  // With the mark set aside each row behaves like its plain counterpart: the mark alone acts as an
  // empty file, and an indented dotted key keeps its indentation on the added line.
  const Case cases[] = {
      {"inline", bom + "features = { plugins = false }\n", bom + "features = { plugins = false, hooks = true }\n"},
      {"inline, hooks off", bom + "features = { hooks = false }\r\n", bom + "features = { hooks = true }\r\n"},
      {"table", bom + "[features]\nplugins = false\n", bom + "[features]\nhooks = true\nplugins = false\n"},
      {"table, hooks off", bom + "[features]\nhooks = false\n", bom + "[features]\nhooks = true\n"},
      {"table, hooks on", bom + "[features]\nhooks = true\n", std::nullopt},
      {"dotted", bom + "features.plugins = false\n", bom + "features.plugins = false\nfeatures.hooks = true\n"},
      {"dotted, indented", bom + "  features.plugins = false\n",
       bom + "  features.plugins = false\n  features.hooks = true\n"},
      {"dotted, hooks off", bom + "features.hooks = false # off\n", bom + "features.hooks = true # off\n"},
      {"plain key", bom + "model = \"o3\"\n", bom + "model = \"o3\"\n\n[features]\nhooks = true"},
      {"the mark alone", bom, bom + "\n[features]\nhooks = true"},
  };
  for (const auto& c : cases) {
    const HooksFeatureEdit edit = hooksFeatureEdit(c.in);
    EXPECT_TRUE(edit.on) << c.name << ": " << edit.problem;
    EXPECT_EQ(edit.text, c.out) << c.name;
  }
  // A broken header right after the mark hides a features table as any other does.
  const HooksFeatureEdit broken = hooksFeatureEdit(bom + "[features\nhooks = true\n");
  EXPECT_FALSE(broken.on);
  EXPECT_EQ(broken.problem, "line 1 holds a table header that is not well formed");
}

TEST(HooksFeatureEdit, RealCodexConfig) {
  // The fixture already has hooks on, so the edit leaves it alone.
  std::string text = testsupport::fixtureText("codex/permission-request/config/config.toml");
  EXPECT_EQ(tomlWithHooksFeature(text), std::nullopt);

  // ASSERT_NE stops the test if the fixture lacks this exact text, so the checks after it really
  // run on a file with the flag off.
  std::string off = platform::text::replaceAll(text, "[features]\nhooks = true\n", "[features]\nhooks = false\n");
  ASSERT_NE(off, text);
  // Turning the flag back on must give the fixture back exactly, with no other byte moved.
  EXPECT_EQ(tomlWithHooksFeature(off), text);

  // The [hooks.state."..."] tables are not the feature flag.
  std::string none = platform::text::replaceAll(text, "[features]\nhooks = true\n", "[features]\n");
  // With the hooks line gone, the flag is put back right after the header, which gives the fixture
  // again.
  EXPECT_EQ(tomlWithHooksFeature(none), text);
}

// The model line replaces a top-level model key, together with its whole multi-line value.
// Otherwise it goes right before the first table header, or first in the file when there is none.
// Keys that only begin with "model" and model keys inside tables are not touched; a replaced line
// loses its indentation and trailing comment, and an empty file gets one line ending in a newline.
TEST(TopLevelModelEdit, StaysOutsideEveryTable) {
  const Case cases[] = {
      {"missing file", "", "model = \"m\"\n"},
      {"replaces the top-level line only", "model = \"old\"\nx = 1\n[t]\nmodel = \"t\"\n",
       "model = \"m\"\nx = 1\n[t]\nmodel = \"t\"\n"},
      {"model only inside a table", "x = 1\n\n[profiles.fast]\nmodel = \"t\"\n",
       "x = 1\n\nmodel = \"m\"\n[profiles.fast]\nmodel = \"t\"\n"},
      {"keys that merely begin with model", "model_provider = \"p\"\nmodel-x = 1\nmodels = 2\n[t]\n",
       "model_provider = \"p\"\nmodel-x = 1\nmodels = 2\nmodel = \"m\"\n[t]\n"},
      {"no table: first line", "# top\nx = 1", "model = \"m\"\n# top\nx = 1"},
      {"comment and literal string", "# c\n  model = 'old' # note\n", "# c\nmodel = \"m\"\n"},
      {"same line already", "model = \"m\"\n", "model = \"m\"\n"},
      {"array lines are no table header", "list = [\n  [1, 2],\n]\n[t]\n",
       "list = [\n  [1, 2],\n]\nmodel = \"m\"\n[t]\n"},
      {"a multi-line value goes with its key", "model = \"\"\"\nold\n\"\"\"\nx = 1\n", "model = \"m\"\nx = 1\n"},
      {"CRLF", "model = \"old\"\r\n[t]\r\n", "model = \"m\"\r\n[t]\r\n"},
  };
  // Each row inserts the id "m"; the expected text shows exactly where the line lands and that an
  // equal line gives back the same text, not nullopt.
  for (const auto& c : cases) EXPECT_EQ(tomlWithTopLevelModel(c.in, "m"), c.out) << c.name;
}

// The model line that becomes the file's first goes after a byte-order mark, never before it.
TEST(TopLevelModelEdit, AByteOrderMarkStaysFirst) {
  const std::string bom = "\xEF\xBB\xBF";
  // A header right after the mark gets the model line between mark and header, ending in the
  // header's CRLF.
  const Case cases[] = {
      {"the mark alone", bom, bom + "model = \"m\"\n"},
      {"replaces a model line right after the mark", bom + "model = \"old\"\nx = 1\n", bom + "model = \"m\"\nx = 1\n"},
      {"a multi-line value after the mark", bom + "model = \"\"\"\nold\n\"\"\"\nx = 1\n", bom + "model = \"m\"\nx = 1\n"},
      {"before a header right after the mark", bom + "[t]\r\nx = 1\r\n", bom + "model = \"m\"\r\n[t]\r\nx = 1\r\n"},
      {"no table: first line", bom + "# top\nx = 1", bom + "model = \"m\"\n# top\nx = 1"},
      {"before a later header", bom + "x = 1\n[t]\n", bom + "x = 1\nmodel = \"m\"\n[t]\n"},
      {"a model key of a table after the mark", bom + "[p]\nmodel = \"t\"\n", bom + "model = \"m\"\n[p]\nmodel = \"t\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlWithTopLevelModel(c.in, "m"), c.out) << c.name;
}

TEST(TopLevelModelEdit, IdIsATomlBasicString) {
  EXPECT_EQ(tomlWithTopLevelModel("", "a\"b\\c"), "model = \"a\\\"b\\\\c\"\n");
  EXPECT_EQ(tomlWithTopLevelModel("", "tab\there\x01"), "model = \"tab\\there\\u0001\"\n");
  // An id holding a newline or carriage return, or bytes that are not UTF-8, is refused with
  // nullopt rather than escaped; other non-ASCII text passes unchanged.
  EXPECT_EQ(tomlWithTopLevelModel("", "gpt-5\"\n[features]\nhooks = false"), std::nullopt);
  EXPECT_EQ(tomlWithTopLevelModel("", "x\ry"), std::nullopt);
  EXPECT_EQ(tomlWithTopLevelModel("", "bad\xff"), std::nullopt);
  EXPECT_EQ(tomlWithTopLevelModel("", "模型"), "model = \"模型\"\n");
}

TEST(TopLevelModelEdit, RealCodexConfig) {
  std::string text = testsupport::fixtureText("codex/permission-request/config/config.toml");
  // On the fixture only the model value changes; every other byte of the file stays.
  auto edited = tomlWithTopLevelModel(text, "o4");
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, platform::text::replaceAll(text, "model = \"gpt-5.1-codex\"", "model = \"o4\""));
}

}  // namespace codex_config_toml_test
}  // namespace flarepost::Installer
