/*
 * Checks the text and values handed to the page and the agent: which words may be placed between
 * the quotes of a script, the script built from such a word, and the GVariant dictionary that
 * carries a call.
 */
#include <gtest/gtest.h>

#include "web/PageScripts.h"

using quorvel::web::agentCallArguments;
using quorvel::web::commandEventScript;
using quorvel::web::isCommandWord;

TEST(CommandWord, LettersOnly) {
  struct Case {
    // A std::string carries its length, so the rows with a NUL or a broken UTF-8 byte arrive
    // whole.
    std::string word;
    bool ok;
  } cases[] = {
      {"new", true},
      {"previous", true},
      {"", true},  // nothing that could break the quotes
      {"Ünïcödé", true},
      {"новый", true},  // Cyrillic letters
      {"保存", true},   // CJK letters
      {"save'", false},
      {"it's", false},
      {"new conversation", false},
      {"a\\b", false},
      {"x');alert(1);('", false},
      {"tab\t", false},
      {"line\n", false},
      {"v2", false},
      {"save-as", false},
      {"emoji😀", false},
      {"é\u0301", false},                 // a combining mark is not a letter
      {std::string("ab\xff", 3), false},  // not UTF-8
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCommandWord(c.word), c.ok) << c.word;
}

TEST(CommandWord, ScriptCarriesTheWordAsDetail) {
  EXPECT_EQ(*commandEventScript("save"),
            "dispatchEvent(new CustomEvent('quorvel:command', { detail: 'save' }))");
  EXPECT_FALSE(commandEventScript("sa ve"));
  EXPECT_FALSE(commandEventScript("'"));
}

TEST(AgentCallArguments, IsAVardictWithMethodAndParamsStrings) {
  struct Case {
    std::string method, params;
  } cases[] = {
      {"status", R"({"p":[]})"},
      {"import", R"({"p":{"chat":"a\"b","n":[1,2]}})"},
      {"", R"({"p":null})"},
      {"ünï", "{\"p\":\"\\u0000\"}"},
  };
  for (const auto& c : cases) {
    // Sinking a floating reference makes the test its owner, which the unref below balances.
    GVariant* args = g_variant_ref_sink(agentCallArguments(c.method, c.params));
    ASSERT_TRUE(g_variant_is_of_type(args, G_VARIANT_TYPE("a{sv}")));
    EXPECT_EQ(g_variant_n_children(args), 2u);
    const char* method = nullptr;
    const char* params = nullptr;
    // "&s" lends a pointer into the dictionary, so both strings must be compared before the unref.
    ASSERT_TRUE(g_variant_lookup(args, "method", "&s", &method));
    ASSERT_TRUE(g_variant_lookup(args, "params", "&s", &params));
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(params, c.params);
    g_variant_unref(args);
  }
}
