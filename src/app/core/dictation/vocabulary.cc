/*
 * Turns the vocabulary text into the prompt. entriesOf splits the text at newlines, commas and
 * carriage returns into trimmed, non-empty views. vocabularyPrompt then joins those views with ",
 * " while counting code points against maxChars. The first entry that does not fit sets cut, may
 * add its leading whole words, and ends the joining.
 */
#include "app/core/dictation/vocabulary.h"

#include <vector>

#include "app/core/text/text.h"

namespace hb::app {
namespace {

std::vector<std::string_view> entriesOf(std::string_view vocabulary) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one past the end so that the last entry, which has no separator after it, is
  // still taken; "a,,b\r\n" gives "a" and "b", with the empty pieces dropped.
  for (std::size_t i = 0; i <= vocabulary.size(); ++i) {
    if (i == vocabulary.size() || vocabulary[i] == '\n' || vocabulary[i] == ',' || vocabulary[i] == '\r') {
      std::string_view entry = trimWhitespaceAndNewlines(vocabulary.substr(start, i - start));
      if (!entry.empty()) out.push_back(entry);
      start = i + 1;
    }
  }
  return out;
}

// The longest run of whole words of `entry` within `room` code points.
std::string_view wholeWords(std::string_view entry, std::size_t room) {
  std::size_t best = 0;
  for (std::size_t i = 0; i <= entry.size(); ++i) {
    if (i != entry.size() && entry[i] != ' ') continue;
    // Each space, and the end, is a possible cut; the loop stops at the first prefix wider than
    // room and keeps the one before it. For "New York City" with room 8, it keeps "New York" (8)
    // and stops at the 13-character whole.
    if (codePointCount(entry.substr(0, i)) > room) break;
    best = i;
  }
  return trimWhitespaceAndNewlines(entry.substr(0, best));
}

}  // namespace

VocabularyPrompt vocabularyPrompt(std::string_view vocabulary, std::size_t maxChars) {
  VocabularyPrompt out;
  const std::vector<std::string_view> entries = entriesOf(vocabulary);
  out.entries = entries.size();
  std::size_t used = 0;
  for (std::string_view entry : entries) {
    const std::size_t sep = out.text.empty() ? 0 : 2;
    const std::size_t chars = codePointCount(entry);
    if (used + sep + chars <= maxChars) {
      if (sep) out.text += ", ";
      out.text += entry;
      used += sep + chars;
      ++out.entriesSent;
      continue;
    }
    out.cut = true;
    // The comparison is strict, so at least one code point of room is left after the separator;
    // when no whole word fits, wholeWords returns empty and nothing is added.
    if (used + sep < maxChars) {
      std::string_view part = wholeWords(entry, maxChars - used - sep);
      if (!part.empty()) {
        if (sep) out.text += ", ";
        out.text += part;
      }
    }
    break;
  }
  return out;
}

}  // namespace hb::app
