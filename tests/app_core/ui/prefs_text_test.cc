// The preferences' Text pane: the language list, the vocabulary and its
// note, the history's retention and the button to the history window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "client_fakes.h"

#include "app/core/dictation/vocabulary.h"
#include "app/core/ui/languages.h"
#include "app/core/ui/prefs_model.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/temp_dir.h"
#include "base/files.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using Item = PrefsModel::LanguageItem;

// Fixed wall-clock time in milliseconds handed to AppState, so the history record written in the
// retention test carries the same instant the app treats as now.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Builds an AppState whose config and history files live in a temporary directory, with a frozen
// clock, and a PrefsModel whose openHistory callback only counts its calls.
class PrefsTextTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  PrefsTextTest() {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.historyPath = dir_.file("history.jsonl");
    s.wallClockMs = [] { return kNow; };
    app_ = std::make_unique<AppState>(s);
    PrefsModel::Env env{*app_, loop_, login_, {}, {}, [] { return true; }};
    env.openHistory = [this] { ++historyOpened_; };
    model_ = PrefsModel::create(env);
  }
  // The model is released before the AppState it was created with, so its teardown, which can
  // still write the vocabulary, runs while that state exists.
  ~PrefsTextTest() override {
    model_.reset();
    app_.reset();
  }
  // Reads the config back from disk rather than from memory, so an assertion on it proves the
  // value was actually written.
  Config saved() const { return Config::load(dir_.file("config.json")); }

  testing::TempDir dir_;
  testing::FakeLoginItem login_;
  std::unique_ptr<AppState> app_;
  std::shared_ptr<PrefsModel> model_;
  int historyOpened_ = 0;
};

// The language table must hold 100 entries with unique codes and non-empty names in both forms,
// keep whisper's order with English first, and look codes up exactly as stored, so the empty
// string and upper-case codes find nothing.
TEST(Languages, WhispersCodesEachOnceByTheirOwnNames) {
  const auto all = whisperLanguages();
  EXPECT_EQ(all.size(), 100u);
  std::set<std::string_view> codes;
  for (const Language& l : all) {
    // set::insert reports false for a code already seen, so a duplicate fails with that code in
    // the message.
    EXPECT_TRUE(codes.insert(l.code).second) << "twice: " << l.code;
    EXPECT_FALSE(l.endonym.empty()) << l.code;
    EXPECT_FALSE(l.english.empty()) << l.code;
  }
  const struct {
    const char* code;
    const char* endonym;
  } known[] = {{"en", "English"},         {"de", "Deutsch"},       {"fr", "Français"},
               {"es", "Español"},         {"ja", "日本語"},        {"zh", "中文"},
               {"ru", "Русский"},         {"nn", "Norsk nynorsk"}, {"jw", "Basa Jawa"},
               {"haw", "ʻŌlelo Hawaiʻi"}, {"yue", "粵語"}};
  for (const auto& k : known) {
    const auto found = findLanguage(k.code);
    ASSERT_TRUE(found) << k.code;
    EXPECT_EQ(found->endonym, k.endonym);
  }
  EXPECT_EQ(all.front().code, "en") << "whisper's order";
  EXPECT_FALSE(findLanguage(""));
  EXPECT_FALSE(findLanguage("EN")) << "codes are whisper's, lower case";
}

// The list is the 100 languages behind a leading Automatic item with an empty code, so whisper's
// entry k sits at index k+1 and English at index 1.
TEST_F(PrefsTextTest, LanguageListRoundTripsTheStoredCode) {
  auto items = model_->languageItems();
  ASSERT_EQ(items.size(), 101u);
  EXPECT_EQ(items[0], (Item{"", "Automatic"}));
  EXPECT_EQ(items[3], (Item{"de", "Deutsch"}));
  EXPECT_EQ(model_->selectedLanguage(), 0u) << "no language stored: Automatic";

  // Each choice, Automatic included, goes into memory and the config file at once, and
  // selectedLanguage maps back to the item carrying that code.
  for (const char* code : {"fr", "ja", "yue", ""}) {
    model_->chooseLanguage(code);
    EXPECT_EQ(app_->config().language, code);
    EXPECT_EQ(saved().language, code) << "saved at once";
    EXPECT_EQ(model_->languageItems()[model_->selectedLanguage()].code, code);
  }

  // A code whisper does not know (the file edited by hand) is listed, by
  // itself, and stays chosen: nothing is lost by opening the pane.
  app_->updateConfig([](Config& c) { c.language = "tlh"; });
  // An unknown stored code is appended as one extra item labelled with the code itself, giving 102
  // items with the selection on the last, index 101.
  items = model_->languageItems();
  ASSERT_EQ(items.size(), 102u);
  EXPECT_EQ(items.back(), (Item{"tlh", "tlh"}));
  EXPECT_EQ(model_->selectedLanguage(), 101u);
  model_->chooseLanguage("de");
  EXPECT_EQ(saved().language, "de");
  EXPECT_EQ(model_->languageItems().size(), 101u) << "a code no longer stored leaves the list";
}

// vocabularyNote is empty while the text fits within kMaxPromptChars, a limit that is inclusive;
// past it the note tells how many whole entries are sent, or that not even the first entry fits.
TEST_F(PrefsTextTest, VocabularyNoteOnlyWhenThePromptIsCut) {
  std::string forty;
  // Each line is 24 characters plus its newline, so the forty lines make 1000 characters, well
  // over the limit.
  for (int i = 0; i < 40; ++i) forty += "Entry number " + std::to_string(100 + i) + " is long\n";  // 24 characters
  const struct {
    const char* name;
    std::string vocabulary;
    std::optional<std::string> note;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"short", "Siobhán, Kubernetes\nHushBeacon", std::nullopt},
      {"exactly the limit", std::string(kMaxPromptChars, 'x'), std::nullopt},
      {"forty entries", forty,
       "Too long: whisper reads about 800 characters, so only the first 30 of 40 entries are sent."},
      {"one long entry", std::string(900, 'y') + " tail",
       "Too long: whisper reads about 800 characters, so only the start of the first entry is sent."},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefsModel::vocabularyNote(c.vocabulary), c.note) << c.name;
}

// Each setVocabulary restarts a kVocabularyDelay timer; the edit at delay-1ms pushes the write to
// delay-1ms after it, so only the final 1ms step fires one write.
TEST_F(PrefsTextTest, VocabularyIsWrittenOnceTypingPausesOrThePaneGoes) {
  app_->updateConfig([](Config& c) { c.vocabulary = "Siobhán"; });
  model_->show(PrefsTab::text);
  EXPECT_EQ(model_->vocabulary(), "Siobhán") << "loaded when the pane appears";

  int changes = 0;
  // Counts each config write; the observer is removed before the last section so those writes are
  // not counted.
  const auto id = app_->observeConfig([&changes](const Config&) { ++changes; });
  model_->setVocabulary("Siobhán, K");
  loop_.advance(PrefsModel::kVocabularyDelay - 1ms);
  model_->setVocabulary("Siobhán, Kubernetes");
  // The note is computed from the text as typed, not from the saved config, so it changes before
  // any write.
  EXPECT_FALSE(model_->vocabularyNote());
  loop_.advance(PrefsModel::kVocabularyDelay - 1ms);
  EXPECT_EQ(changes, 0) << "not written while typing";
  EXPECT_EQ(app_->config().vocabulary, "Siobhán");
  loop_.advance(1ms);
  EXPECT_EQ(changes, 1) << "one write for the whole word";
  EXPECT_EQ(saved().vocabulary, "Siobhán, Kubernetes");

  // The note follows the typing at once; switching tabs writes what is typed.
  model_->setVocabulary(std::string(900, 'y') + " tail");
  EXPECT_TRUE(model_->vocabularyNote());
  // Leaving the text tab writes the pending text at once and drops the timer, which is why the
  // later second of waiting adds no third write.
  model_->selectTab(PrefsTab::general);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(saved().vocabulary, std::string(900, 'y') + " tail");
  loop_.advance(1s);
  EXPECT_EQ(changes, 2) << "nothing left to write";
  app_->removeConfigObserver(id);

  // Typed just before the window goes away for good: still kept.
  model_->show(PrefsTab::text);
  model_->setVocabulary("Zoë");
  // Destroying the model while a write is still pending saves the typed text instead of losing it.
  model_.reset();
  EXPECT_EQ(saved().vocabulary, "Zoë");
}

// The three retention items are keep, one day and none, with keep as the default; each choice is
// saved at once, and none also deletes the history file, while one day leaves it.
TEST_F(PrefsTextTest, RetentionIsWrittenAndNoneDeletesTheHistory) {
  const auto& items = PrefsModel::retentionItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].retention, HistoryRetention::keep);
  EXPECT_STREQ(items[1].label, "Keep for 1 day");
  EXPECT_STREQ(items[2].label, "Keep none");
  EXPECT_EQ(model_->historyRetention(), HistoryRetention::keep) << "the default";

  // One recorded dictation makes the history file exist, so its deletion can be observed.
  DictationRecord r;
  r.timeMs = kNow;
  r.outcome = DictationRecord::Outcome::pasted;
  r.text = "hello";
  app_->history().record(r);
  ASSERT_TRUE(isRegularFile(dir_.file("history.jsonl")));

  model_->setHistoryRetention(HistoryRetention::day);
  EXPECT_EQ(saved().historyRetention, HistoryRetention::day);
  EXPECT_TRUE(isRegularFile(dir_.file("history.jsonl")));
  model_->setHistoryRetention(HistoryRetention::none);
  EXPECT_EQ(saved().historyRetention, HistoryRetention::none);
  EXPECT_FALSE(isRegularFile(dir_.file("history.jsonl"))) << "turning the history off deletes it";

  // openHistory only forwards to the callback given in the model's environment.
  EXPECT_EQ(historyOpened_, 0);
  model_->openHistory();
  EXPECT_EQ(historyOpened_, 1);
}

}  // namespace
}  // namespace hb::app
