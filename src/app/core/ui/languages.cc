/*
 * Holds the fixed table of 100 languages the Text pane offers and answers two questions about it:
 * the whole list in table order, and the entry for one code. Both functions read the same constant
 * array, which sits in an unnamed namespace so that only they can reach it. The order of its rows
 * is the order callers see.
 */
#include "app/core/ui/languages.h"

#include <array>

namespace hb::app {

namespace {

// whisper.cpp's language table, in its order.
constexpr std::array<Language, 100> kLanguages{{
    {"en", "English", "English"},
    {"zh", "中文", "Chinese"},
    {"de", "Deutsch", "German"},
    {"es", "Español", "Spanish"},
    {"ru", "Русский", "Russian"},
    {"ko", "한국어", "Korean"},
    {"fr", "Français", "French"},
    {"ja", "日本語", "Japanese"},
    {"pt", "Português", "Portuguese"},
    {"tr", "Türkçe", "Turkish"},
    {"pl", "Polski", "Polish"},
    {"ca", "Català", "Catalan"},
    {"nl", "Nederlands", "Dutch"},
    {"ar", "العربية", "Arabic"},
    {"sv", "Svenska", "Swedish"},
    {"it", "Italiano", "Italian"},
    {"id", "Bahasa Indonesia", "Indonesian"},
    {"hi", "हिन्दी", "Hindi"},
    {"fi", "Suomi", "Finnish"},
    {"vi", "Tiếng Việt", "Vietnamese"},
    {"he", "עברית", "Hebrew"},
    {"uk", "Українська", "Ukrainian"},
    {"el", "Ελληνικά", "Greek"},
    {"ms", "Bahasa Melayu", "Malay"},
    {"cs", "Čeština", "Czech"},
    {"ro", "Română", "Romanian"},
    {"da", "Dansk", "Danish"},
    {"hu", "Magyar", "Hungarian"},
    {"ta", "தமிழ்", "Tamil"},
    {"no", "Norsk", "Norwegian"},
    {"th", "ไทย", "Thai"},
    {"ur", "اردو", "Urdu"},
    {"hr", "Hrvatski", "Croatian"},
    {"bg", "Български", "Bulgarian"},
    {"lt", "Lietuvių", "Lithuanian"},
    {"la", "Latina", "Latin"},
    {"mi", "Māori", "Maori"},
    {"ml", "മലയാളം", "Malayalam"},
    {"cy", "Cymraeg", "Welsh"},
    {"sk", "Slovenčina", "Slovak"},
    {"te", "తెలుగు", "Telugu"},
    {"fa", "فارسی", "Persian"},
    {"lv", "Latviešu", "Latvian"},
    {"bn", "বাংলা", "Bengali"},
    {"sr", "Српски", "Serbian"},
    {"az", "Azərbaycan", "Azerbaijani"},
    {"sl", "Slovenščina", "Slovenian"},
    {"kn", "ಕನ್ನಡ", "Kannada"},
    {"et", "Eesti", "Estonian"},
    {"mk", "Македонски", "Macedonian"},
    {"br", "Brezhoneg", "Breton"},
    {"eu", "Euskara", "Basque"},
    {"is", "Íslenska", "Icelandic"},
    {"hy", "Հայերեն", "Armenian"},
    {"ne", "नेपाली", "Nepali"},
    {"mn", "Монгол", "Mongolian"},
    {"bs", "Bosanski", "Bosnian"},
    {"kk", "Қазақ тілі", "Kazakh"},
    {"sq", "Shqip", "Albanian"},
    {"sw", "Kiswahili", "Swahili"},
    {"gl", "Galego", "Galician"},
    {"mr", "मराठी", "Marathi"},
    {"pa", "ਪੰਜਾਬੀ", "Punjabi"},
    {"si", "සිංහල", "Sinhala"},
    {"km", "ខ្មែរ", "Khmer"},
    {"sn", "ChiShona", "Shona"},
    {"yo", "Yorùbá", "Yoruba"},
    {"so", "Soomaali", "Somali"},
    {"af", "Afrikaans", "Afrikaans"},
    {"oc", "Occitan", "Occitan"},
    {"ka", "ქართული", "Georgian"},
    {"be", "Беларуская", "Belarusian"},
    {"tg", "Тоҷикӣ", "Tajik"},
    {"sd", "سنڌي", "Sindhi"},
    {"gu", "ગુજરાતી", "Gujarati"},
    {"am", "አማርኛ", "Amharic"},
    {"yi", "ייִדיש", "Yiddish"},
    {"lo", "ລາວ", "Lao"},
    {"uz", "Oʻzbek", "Uzbek"},
    {"fo", "Føroyskt", "Faroese"},
    {"ht", "Kreyòl ayisyen", "Haitian Creole"},
    {"ps", "پښتو", "Pashto"},
    {"tk", "Türkmen", "Turkmen"},
    {"nn", "Norsk nynorsk", "Norwegian Nynorsk"},
    {"mt", "Malti", "Maltese"},
    {"sa", "संस्कृतम्", "Sanskrit"},
    {"lb", "Lëtzebuergesch", "Luxembourgish"},
    {"my", "မြန်မာ", "Burmese"},
    {"bo", "བོད་སྐད", "Tibetan"},
    {"tl", "Tagalog", "Tagalog"},
    {"mg", "Malagasy", "Malagasy"},
    {"as", "অসমীয়া", "Assamese"},
    {"tt", "Татар", "Tatar"},
    {"haw", "ʻŌlelo Hawaiʻi", "Hawaiian"},
    {"ln", "Lingála", "Lingala"},
    {"ha", "Hausa", "Hausa"},
    {"ba", "Башҡорт", "Bashkir"},
    {"jw", "Basa Jawa", "Javanese"},
    {"su", "Basa Sunda", "Sundanese"},
    {"yue", "粵語", "Cantonese"},
}};

}  // namespace

// Hands out a view of the whole array rather than a copy. The array has static storage, so the
// span stays valid for the whole run and a caller may keep it.
std::span<const Language> whisperLanguages() { return kLanguages; }

// Walks the table front to back and returns the first entry whose code equals `code` exactly, so
// the match is case-sensitive and whole: "de" finds German, while "DE", "de-AT" or an empty code
// find nothing.
std::optional<Language> findLanguage(std::string_view code) {
  for (const Language& l : kLanguages) {
    // The returned Language holds views of string literals, so its three texts outlive the
    // optional that carries them.
    if (l.code == code) return l;
  }
  // Reached only after all 100 rows fail to match, which happens for any code outside the table.
  return std::nullopt;
}

}  // namespace hb::app
