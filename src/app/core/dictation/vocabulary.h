// The user's vocabulary (words and names the model keeps getting wrong) as
// the prompt sent with each recording.
//
// The vocabulary is typed one entry per line or comma separated; the prompt
// is the entries, trimmed, empty ones dropped, joined by ", ". Whisper reads
// at most 224 tokens of prompt, about kMaxPromptChars characters of text:
// longer vocabularies are cut after the last whole entry (or the last whole
// word, when a single entry is that long) that fits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hb::app {

struct VocabularyPrompt {
  std::string text;             // empty: no prompt is sent
  bool cut = false;             // some of the vocabulary did not fit
  std::size_t entries = 0;      // entries in the vocabulary
  std::size_t entriesSent = 0;  // whole entries in the prompt
  bool operator==(const VocabularyPrompt&) const = default;
};

// Characters (code points) of prompt that whisper's 224-token window holds.
inline constexpr std::size_t kMaxPromptChars = 800;

VocabularyPrompt vocabularyPrompt(std::string_view vocabulary, std::size_t maxChars = kMaxPromptChars);

}  // namespace hb::app
