/*
 * Checks how a vocabulary list becomes a prompt: entries split on lines and commas, trimmed,
 * joined with ", " and cut at a whole entry within a character limit. Also checks that the prompt
 * reaches the form fields of both server flavors only when set.
 */
#include "app/core/dictation/vocabulary.h"

#include <gtest/gtest.h>

#include "app/core/dictation/transcriber.h"
#include "app/core/text/text.h"

namespace hb::app {
namespace {

// Each row wants the text, whether it was cut, the entries found and the entries sent whole. One
// entry over the limit keeps whole words but counts as not sent; "ééé, ü" is 6 characters and 10
// bytes, so it fits a limit of 6.
TEST(VocabularyPrompt, EntriesAreTrimmedJoinedAndCutAtAWholeEntry) {
  struct Case {
    std::string vocabulary;
    std::size_t max;
    VocabularyPrompt want;
  };
  const Case cases[] = {
      {"", 800, {"", false, 0, 0}},
      {" \n , \n", 800, {"", false, 0, 0}},
      {"Kubernetes\nZoë Müller, HushBeacon\r\n", 800, {"Kubernetes, Zoë Müller, HushBeacon", false, 3, 3}},
      // "alpha, beta" is 11 characters; "gamma" would need 7 more.
      {"alpha,beta,gamma", 11, {"alpha, beta", true, 3, 2}},
      // A single long entry keeps its whole words.
      {"one two three", 9, {"one two", true, 1, 0}},
      // Characters, not bytes: "ééé" is 3.
      {"ééé,ü", 6, {"ééé, ü", false, 2, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vocabularyPrompt(c.vocabulary, c.max), c.want) << c.vocabulary;
  }
}

// 300 entries outrun kMaxPromptChars, so the text is cut, stays within 10 characters of the limit
// and ends on the last entry sent.
TEST(VocabularyPrompt, ALongVocabularyStaysWithinTheModelsWindow) {
  std::string vocabulary;
  for (int i = 0; i < 300; ++i) vocabulary += "Wort" + std::to_string(i) + "\n";
  const VocabularyPrompt p = vocabularyPrompt(vocabulary);
  EXPECT_TRUE(p.cut);
  EXPECT_LE(codePointCount(p.text), kMaxPromptChars);
  EXPECT_GT(codePointCount(p.text), kMaxPromptChars - 10);
  const std::string last = ", Wort" + std::to_string(p.entriesSent - 1);
  EXPECT_EQ(p.text.substr(p.text.size() - last.size()), last) << "ends with a whole entry";
}

// The prompt field follows the flavor's fields and the language, and is left out when empty.
TEST(VocabularyPrompt, PromptFieldGoesToBothServerKindsOnlyWhenSet) {
  using F = FormFields;
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::whispercpp, std::nullopt, "de", "Zoë"),
            (F{{"response_format", "json"}, {"language", "de"}, {"prompt", "Zoë"}}));
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::openai, std::nullopt, "", "Zoë"),
            (F{{"model", "whisper-1"}, {"prompt", "Zoë"}}));
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::openai, std::nullopt, "", ""), (F{{"model", "whisper-1"}}));
}

}  // namespace
}  // namespace hb::app
