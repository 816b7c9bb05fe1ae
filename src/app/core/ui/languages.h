// The languages whisper transcribes, as the Text pane lists them: each by
// the code the server takes ("de") and by its own name ("Deutsch"), in
// whisper's own order (the languages it heard most in training first).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace hb::app {

struct Language {
  std::string_view code;     // what Config::language holds and the server reads
  std::string_view endonym;  // the language's name in itself
  std::string_view english;  // its English name, for those who cannot read the endonym's script
};

std::span<const Language> whisperLanguages();

// The language of `code`; absent for a code whisper does not know.
std::optional<Language> findLanguage(std::string_view code);

}  // namespace hb::app
