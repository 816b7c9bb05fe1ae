/*
 * Drives ModelDownloader through a FakeDownloader. start runs the transfer on a manual background
 * executor, the results reach the downloader through a fake main loop, and the fixture records
 * every Snapshot that observers receive. Arriving bytes go to active.bin.partial, and
 * active.bin.resume records what a later start needs to continue. Only a complete, well-formed
 * whisper model is renamed to active.bin, with its file name written beside it in active.bin.name.
 * The tests cover installing, replacing, resuming, restarting, pausing, refusing bad answers and
 * the size cap, then header parsing, folder and address choice from the environment, and the
 * downloader held by AppState.
 */
#include "app/core/local_server/model_downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/core/shell/app_state.h"
#include "app/testing/fake_downloader.h"
#include "app/testing/temp_dir.h"
#include "app/testing/tiny_model.h"
#include "base/atomic_file.h"
#include "base/files.h"
#include "client_fakes.h"

namespace hb::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeDownloader;
using testing::TempDir;
using State = ModelDownloader::State;
using Snapshot = ModelDownloader::Snapshot;

// The last segment of this address is the file name expected in active.bin.name.
constexpr const char* kURL = "https://models.example/ggml-large-v3-turbo.bin";

// Installing checks the content: every model served here is well formed.
std::string modelBytes(std::size_t n, unsigned seed = 1) { return testing::tinyWhisperModel(n, seed); }

// Returns only the permission bits, or 0 when the path cannot be stat'ed, so a missing file fails
// any mode comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class ModelDownloaderTest : public ::testing::Test {
 protected:
  // Every downloader built here appends each snapshot to seen_ and counts model-ready calls in
  // readyTold_. The url argument lets a test use another address.
  std::shared_ptr<ModelDownloader> make(std::string url = kURL) {
    auto d = ModelDownloader::create({loop_, background_, transfer_, folder_, std::move(url)});
    d->observe([this](const Snapshot& next) { seen_.push_back(next); });
    d->observeModelReady([this] { ++readyTold_; });
    return d;
  }
  // Runs the transfer and everything it hands to the main loop.
  void settle() {
    // The background executor runs the transfer, which posts its results to the main loop, and
    // those may queue more background work. Both are therefore drained until a round finds nothing
    // to run.
    while (background_.runAll() + loop_.runPending() > 0) {
    }
  }
  std::string file(const char* name) const { return folder_ + "/" + name; }
  bool exists(const char* name) const { return fs::exists(file(name)); }
  // A read failure comes back as its message in angle brackets, so a missing file compares unequal
  // instead of aborting the test.
  std::string contents(const char* name) const {
    auto r = readFile(file(name), 1 << 20);
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }
  // A first attempt that loses the connection after `cut` bytes of `content`.
  std::shared_ptr<ModelDownloader> interruptedAfter(std::size_t cut, FakeDownloader::File f) {
    f.cutAfter = cut;
    transfer_.serve(f);
    auto d = make();
    d->start();
    settle();
    EXPECT_EQ(d->state().kase, State::Case::failed);
    return d;
  }
  // The bytes figures seen by observers never went down.
  void expectMonotonic() const {
    for (std::size_t i = 1; i < seen_.size(); ++i) {
      if (seen_[i].state.kase != State::Case::downloading || seen_[i - 1].state.kase != State::Case::downloading) {
        continue;
      }
      EXPECT_GE(seen_[i].bytesWritten, seen_[i - 1].bytesWritten) << "report " << i;
      EXPECT_GE(seen_[i].totalBytes, seen_[i - 1].totalBytes) << "report " << i;
      EXPECT_GE(seen_[i].progress.value_or(0), seen_[i - 1].progress.value_or(0)) << "report " << i;
    }
  }

  TempDir dir_;
  // The parents of this folder do not exist yet, so creating it also tests that missing parents
  // are made.
  std::string folder_ = dir_.file("data/HushBeacon/models");
  hb::testing::FakeMainLoop loop_;
  hb::testing::ManualExecutor background_;
  FakeDownloader transfer_;
  std::vector<Snapshot> seen_;
  int readyTold_ = 0;
  // A well-formed 1000-byte model, which is the content most tests serve.
  const std::string model_ = modelBytes(1000);
};

// At creation the downloader only checks that active.bin exists; its five bytes are not validated.
// Such a downloader neither requests nor reports anything on start.
TEST_F(ModelDownloaderTest, AnInstalledModelIsReadyAndStartDoesNothing) {
  ASSERT_TRUE(makeFolders(folder_).ok());
  ASSERT_TRUE(writeFileAtomic(file("active.bin"), "model").ok());
  auto d = make();
  EXPECT_EQ(d->state(), State::ready());
  d->start();
  settle();
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_TRUE(transfer_.requests().empty());
  EXPECT_TRUE(seen_.empty());

  // Once the folder is gone, a new downloader starts idle.
  fs::remove_all(folder_);
  EXPECT_EQ(make()->state(), State::idle());
}

TEST_F(ModelDownloaderTest, InstallsTheWholeFileWithItsNameAndModes) {
  transfer_.serve({.content = model_});
  auto d = make();
  d->start();
  // start moves to downloading before it returns, so a second start in the same turn is refused
  // and only one request goes out.
  EXPECT_EQ(d->state(), State::downloading()) << "a second start in this turn must see it";
  d->start();
  settle();

  EXPECT_EQ(transfer_.requests().size(), 1u);
  EXPECT_EQ(transfer_.requests()[0].url, kURL);
  // A fresh download asks without Range or If-Range headers.
  EXPECT_TRUE(transfer_.requests()[0].headers.empty());
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(d->progress(), 1.0);
  EXPECT_EQ(d->bytesWritten(), 1000);
  EXPECT_EQ(d->totalBytes(), 1000);
  EXPECT_EQ(readyTold_, 1);
  EXPECT_EQ(contents("active.bin"), model_);
  // The name file holds the model's file name followed by a newline.
  EXPECT_EQ(contents("active.bin.name"), "ggml-large-v3-turbo.bin\n");
  EXPECT_EQ(modeOf(file("active.bin")), 0644u);
  EXPECT_EQ(modeOf(file("active.bin.name")), 0644u);
  EXPECT_EQ(modeOf(folder_), 0755u);
  EXPECT_EQ(modeOf(dir_.file("data/HushBeacon")), 0755u) << "missing parents are made too";
  EXPECT_FALSE(exists("active.bin.partial"));
  EXPECT_FALSE(exists("active.bin.resume"));
  ASSERT_GE(seen_.size(), 3u);
  // The first report is a bare downloading snapshot with default figures, sent before any byte
  // arrives.
  EXPECT_EQ(seen_.front(), Snapshot{State::downloading()});
  EXPECT_EQ(seen_.back().state, State::ready());
  expectMonotonic();

  d->start();
  settle();
  EXPECT_EQ(transfer_.requests().size(), 1u) << "ready stays ready";
}

// Replacing the model: the old one stays in place (and serving) through the
// download, a failure leaves it untouched, a success swaps file and name.
TEST_F(ModelDownloaderTest, ReplaceKeepsTheOldModelUntilTheNewOneIsInstalled) {
  transfer_.serve({.content = model_});
  auto d = make();
  d->start();
  settle();
  ASSERT_EQ(d->state(), State::ready());
  EXPECT_EQ(d->installedModelFile(), "ggml-large-v3-turbo.bin");

  const std::string next = modelBytes(2000, 7);
  constexpr const char* kNextURL = "https://models.example/ggml-base.en.bin";
  struct Case {
    const char* name;
    FakeDownloader::File file;
    bool installs;
    const char* failure;
  };
  // The cases run in order on one downloader. Each failure must leave the first model serving, and
  // only the last case installs.
  const Case cases[] = {
      {"not found", {.content = next, .status = 404}, false, "Install failed: HTTP 404 from "},
      {"cut halfway", {.content = next, .cutAfter = 900}, false, "lost"},
      {"not a model", {.content = std::string(2000, 'x'), .etag = "\"v2\""}, false, "not a whisper model"},
      {"whole", {.content = next}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool oldInPlaceDuringTransfer = false;
    // The served file is built per case so that betweenPieces can check active.bin while the
    // transfer is still running.
    transfer_.serve([&] {
      FakeDownloader::File f = c.file;
      f.betweenPieces = [&](std::size_t) { oldInPlaceDuringTransfer = contents("active.bin") == model_; };
      return f;
    }());
    const int readyBefore = readyTold_;
    // replace returns true when it starts a transfer and false while one is running. modelFile
    // switches at once, but installedModelFile changes only after a successful install.
    ASSERT_TRUE(d->replace(kNextURL, "ggml-base.en.bin"));
    EXPECT_FALSE(d->replace(kNextURL, "ggml-base.en.bin")) << "one transfer at a time";
    EXPECT_EQ(d->modelFile(), "ggml-base.en.bin");
    settle();
    EXPECT_EQ(transfer_.requests().back().url, kNextURL);
    if (!c.installs) {
      EXPECT_EQ(d->state().kase, State::Case::failed);
      EXPECT_THAT(d->state().message, HasSubstr(c.failure));
      EXPECT_EQ(contents("active.bin"), model_) << "the old model stays";
      EXPECT_EQ(d->installedModelFile(), "ggml-large-v3-turbo.bin");
      EXPECT_EQ(readyTold_, readyBefore);
      continue;
    }
    EXPECT_TRUE(oldInPlaceDuringTransfer);
    EXPECT_EQ(d->state(), State::ready());
    EXPECT_EQ(contents("active.bin"), next);
    EXPECT_EQ(contents("active.bin.name"), "ggml-base.en.bin\n");
    EXPECT_EQ(d->installedModelFile(), "ggml-base.en.bin");
    EXPECT_EQ(readyTold_, readyBefore + 1);
    EXPECT_FALSE(exists("active.bin.partial"));
  }
}

TEST_F(ModelDownloaderTest, AnHttpErrorFailsWithTheInstallTextAndInstallsNothing) {
  transfer_.serve({.content = model_, .status = 404});
  auto d = make();
  d->start();
  settle();
  // An HTTP error status fails before any body byte is written, so not even a partial file
  // remains.
  EXPECT_EQ(d->state(), State::failed(std::string("Install failed: HTTP 404 from ") + kURL));
  EXPECT_FALSE(exists("active.bin"));
  EXPECT_FALSE(exists("active.bin.name"));
  EXPECT_FALSE(exists("active.bin.partial")) << "nothing arrived, nothing is kept";
  EXPECT_EQ(readyTold_, 0);
}

// withReport keeps the largest written and total figures seen, and an expected size of -1 means
// unknown, leaving the total at 0. Progress is written over total once a total exists: 60 against
// a kept total of 200 gives 0.3. Without a total there is no progress value.
TEST(ModelDownloaderProgress, FiguresNeverGoDown) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;  // written, expected
    std::int64_t bytes, total;
    std::optional<double> progress;
  };
  const Case cases[] = {
      {"50 then 40 of 100", {{50, 100}, {40, 100}}, 50, 100, 0.5},
      {"unknown total", {{30, -1}}, 30, 0, std::nullopt},
      {"total announced later", {{30, -1}, {40, 200}}, 40, 200, 0.2},
      {"a smaller total later", {{50, 200}, {60, 100}}, 60, 200, 0.3},
      {"nothing yet", {{0, 0}}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Snapshot s{State::downloading()};
    for (auto [w, e] : c.reports) s = ModelDownloader::withReport(s, w, e);
    EXPECT_EQ(s.bytesWritten, c.bytes) << c.name;
    EXPECT_EQ(s.totalBytes, c.total) << c.name;
    EXPECT_EQ(s.progress, c.progress) << c.name;
  }
}

TEST_F(ModelDownloaderTest, ALostConnectionKeepsWhatArrivedAndTheNextStartResumes) {
  // After 400 of 1000 bytes, the partial file holds exactly those bytes and a resume record
  // exists.
  auto d = interruptedAfter(400, {.content = model_});
  EXPECT_THAT(d->state().message, HasSubstr("the network connection was lost"));
  EXPECT_FALSE(exists("active.bin"));
  EXPECT_EQ(contents("active.bin.partial"), model_.substr(0, 400));
  EXPECT_TRUE(exists("active.bin.resume"));

  transfer_.serve({.content = model_});
  d->start();
  settle();
  const auto requests = transfer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& again = requests[1];
  // The resume asks for the rest from byte 400 and makes the request conditional on the entity tag
  // of the first answer.
  EXPECT_EQ(FakeDownloader::header(again, "Range"), "bytes=400-");
  EXPECT_EQ(FakeDownloader::header(again, "If-Range"), "\"v1\"");
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(contents("active.bin"), model_);
  // resumedFrom records where the continued transfer began, and refetchedBytes counts bytes
  // fetched a second time, here none.
  EXPECT_EQ(d->snapshot().resumedFrom, 400);
  EXPECT_EQ(d->snapshot().refetchedBytes, 0);
  EXPECT_FALSE(exists("active.bin.resume"));
  EXPECT_FALSE(exists("active.bin.partial"));
  expectMonotonic();
}

TEST_F(ModelDownloaderTest, AServerThatIgnoresRangeRestartsFromTheFirstByteWithoutGoingBackwards) {
  auto d = interruptedAfter(500, {.content = model_});
  // The server answers the resumed request with the whole file from byte 0, in 100-byte pieces.
  FakeDownloader::File f{.content = model_, .honoursRange = false, .chunk = 100};
  std::vector<Snapshot> midway;
  f.betweenPieces = [&](std::size_t sent) {
    if (sent == 400) {
      // Flushes the posted reports so the snapshot reflects the 400 bytes received since the
      // restart.
      loop_.runPending();
      midway.push_back(d->snapshot());
    }
  };
  transfer_.serve(f);
  seen_.clear();
  d->start();
  settle();
  ASSERT_EQ(midway.size(), 1u);
  EXPECT_EQ(midway[0].bytesWritten, 500) << "400 of 1000 after a restart must not show less than before";
  EXPECT_EQ(midway[0].progress, 0.5);
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(contents("active.bin"), model_);
  // All 500 bytes kept from the first try had to be fetched again.
  EXPECT_EQ(d->snapshot().refetchedBytes, 500);
  expectMonotonic();
}

TEST_F(ModelDownloaderTest, AnAnswerThatCannotContinueThePartialFileStartsOver) {
  struct Case {
    const char* name;
    FakeDownloader::File second;
  };
  // In the first case the server sends a range of a changed file under a new tag. In the second,
  // the 300-byte file cannot supply byte 400. Either way, the final request carries no Range and
  // fetches the whole file.
  const Case cases[] = {
      {"file changed, If-Range ignored",
       {.content = modelBytes(model_.size(), 2), .etag = "\"v2\"", .checksIfRange = false}},
      {"range refused (416)", {.content = modelBytes(300, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    auto d = interruptedAfter(400, {.content = model_});
    const std::size_t before = transfer_.requests().size();
    transfer_.serve(c.second);
    d->start();
    settle();
    EXPECT_EQ(d->state(), State::ready());
    EXPECT_EQ(contents("active.bin"), c.second.content);
    const auto requests = transfer_.requests();
    EXPECT_EQ(FakeDownloader::header(requests[before], "Range"), "bytes=400-");
    EXPECT_EQ(FakeDownloader::header(requests.back(), "Range"), "");
  }
}

TEST_F(ModelDownloaderTest, AWrongPartIsNeverAppended) {
  auto d = interruptedAfter(400, {.content = model_});
  // A server that answers every range with the part from byte 100.
  transfer_.setHandler([&](const DownloadRequest& r, DownloadSink& sink, std::stop_token) -> Status {
    if (FakeDownloader::header(r, "Range").empty()) {
      return FakeDownloader::answer({.content = model_}, r, sink, {});
    }
    DownloadResponse head{206, r.url, {{"content-range", "bytes 100-999/1000"}, {"content-length", "900"}}};
    if (Status s = sink.onResponse(head); !s.ok()) return s;
    return sink.onBody(FakeDownloader::bytes(std::string_view(model_).substr(100)));
  });
  d->start();
  settle();
  // After the interrupted request and the ranged one, a third request must have gone without
  // Range, since only that answer yields the correct whole model.
  EXPECT_EQ(transfer_.requests().size(), 3u);
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(contents("active.bin"), model_);
}

TEST_F(ModelDownloaderTest, NothingButTheAnnouncedLengthIsInstalled) {
  struct Case {
    const char* name;
    FakeDownloader::Handler handler;
    const char* message;
  };
  // Builds a response head for kURL with the given status and headers.
  auto head = [](int status, HttpHeaderList h) { return DownloadResponse{status, kURL, std::move(h)}; };
  const Case cases[] = {
      {"body shorter than Content-Length",
       [&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
         if (Status s = sink.onResponse(head(200, {{"content-length", "1000"}, {"etag", "\"v1\""}})); !s.ok()) return s;
         return sink.onBody(FakeDownloader::bytes(std::string_view(model_).substr(0, 600)));
       },
       "The download ended after 600 of 1000 bytes"},
      {"body longer than Content-Length",
       [&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
         if (Status s = sink.onResponse(head(200, {{"content-length", "900"}})); !s.ok()) return s;
         return sink.onBody(FakeDownloader::bytes(model_));
       },
       "Install failed: the server sent more than the 900 bytes it announced"},
      {"no length and no chunked framing",
       [&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
         if (Status s = sink.onResponse(head(200, {})); !s.ok()) return s;
         return sink.onBody(FakeDownloader::bytes(model_));
       },
       "Install failed: the server did not announce the size of the model"},
      {"compressed body",
       [&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
         if (Status s = sink.onResponse(head(200, {{"content-length", "1000"}, {"content-encoding", "gzip"}}));
             !s.ok()) {
           return s;
         }
         return sink.onBody(FakeDownloader::bytes(model_));
       },
       "Install failed: the server sent the model with the content coding gzip"},
      {"empty file",
       [&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
         // A zero Content-Length with no body is refused as an empty file.
         return sink.onResponse(head(200, {{"content-length", "0"}}));
       },
       "Install failed: the server sent an empty file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    transfer_.setHandler(c.handler);
    auto d = make();
    d->start();
    settle();
    EXPECT_EQ(d->state(), State::failed(c.message));
    EXPECT_FALSE(exists("active.bin"));
  }
}

// Regression: any answer of the announced length was installed as the model
// and reported ready, a captive portal's page among them. Each of these
// leaves no model, no partial file and no resume record behind.
TEST_F(ModelDownloaderTest, AnAnswerThatIsNoModelIsNeverInstalled) {
  const std::string page = "<html><body>Sign in to use this network</body></html>";
  struct Case {
    const char* name;
    std::string content;
    const char* fault;
  };
  // Each answer carries a matching length, so only the content check can reject it. The page fails
  // on its first bytes, the cut model on its tensor sizes, and the model with the page appended
  // fails at tensor 1.
  const Case cases[] = {
      {"captive portal page with a length", page, "no ggml magic number (the file starts with \"<html><body>Sign\")"},
      {"model cut short, the cut length announced", model_.substr(0, 900), "do not add up to the file's size"},
      {"model with trailing garbage", model_ + page, "tensor 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    transfer_.serve({.content = c.content});
    auto d = make();
    d->start();
    settle();
    EXPECT_EQ(d->state().kase, State::Case::failed);
    EXPECT_THAT(d->state().message, StartsWith("Install failed: the download is not a whisper model: "));
    EXPECT_THAT(d->state().message, HasSubstr(c.fault));
    EXPECT_EQ(readyTold_, 0);
    EXPECT_FALSE(exists("active.bin"));
    EXPECT_FALSE(exists("active.bin.partial")) << "a later start fetches it anew";
    EXPECT_FALSE(exists("active.bin.resume"));
  }
}

// Regression: a body without a length had no ceiling and could fill the
// disk; an announced size beyond any model is refused before a byte lands.
TEST_F(ModelDownloaderTest, NoTransferWritesMoreThanTheCap) {
  // Passed as the sixth create argument, in place of the downloader's usual cap.
  constexpr std::int64_t kCap = 4096;
  struct Case {
    const char* name;
    HttpHeaderList headers;
    const char* message;
    std::int64_t maxKept;
  };
  // Without a length, up to 4096 bytes may be kept before the transfer fails. A length above the
  // cap is refused from the head alone, so nothing is kept.
  const Case cases[] = {
      {"endless chunked body",
       {{"transfer-encoding", "chunked"}},
       "Install failed: the server sent more than 4096 bytes without announcing a size",
       kCap},
      {"announced beyond the cap",
       {{"content-length", "4097"}},
       "Install failed: the server announced 4097 bytes, more than any model",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    std::int64_t offered = 0;
    transfer_.setHandler([&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
      if (Status s = sink.onResponse({200, kURL, c.headers}); !s.ok()) return s;
      const std::string piece(1000, 'x');
      for (int i = 0; i < 1000; ++i) {  // far more than the cap
        offered += static_cast<std::int64_t>(piece.size());
        if (Status s = sink.onBody(FakeDownloader::bytes(piece)); !s.ok()) return s;
      }
      return Ok();
    });
    auto d = ModelDownloader::create({loop_, background_, transfer_, folder_, kURL, kCap});
    d->start();
    settle();
    EXPECT_EQ(d->state(), State::failed(c.message));
    // The piece that crosses the cap is offered before it is refused, so at most one extra
    // 1000-byte piece goes past 4096.
    EXPECT_LE(offered, kCap + 1000) << "the transfer stopped at the cap";
    const auto kept = fs::exists(file("active.bin.partial")) ? fs::file_size(file("active.bin.partial")) : 0;
    EXPECT_LE(static_cast<std::int64_t>(kept), c.maxKept);
    EXPECT_FALSE(exists("active.bin"));
  }
}

// Chunked framing is accepted in place of a length: the model installs and progress ends at 1.0,
// while totalBytes stays 0.
TEST_F(ModelDownloaderTest, ChunkedFramingWithoutALengthIsAccepted) {
  transfer_.setHandler([&](const DownloadRequest&, DownloadSink& sink, std::stop_token) -> Status {
    if (Status s = sink.onResponse({200, kURL, {{"transfer-encoding", "chunked"}}}); !s.ok()) return s;
    return sink.onBody(FakeDownloader::bytes(model_));
  });
  auto d = make();
  d->start();
  settle();
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(d->progress(), 1.0);
  EXPECT_EQ(d->totalBytes(), 0) << "never announced";
  EXPECT_EQ(contents("active.bin"), model_);
}

TEST_F(ModelDownloaderTest, PauseKeepsWhatArrivedAndStartResumes) {
  std::shared_ptr<ModelDownloader> d;
  FakeDownloader::File f{.content = model_, .chunk = 100};
  // d is captured by reference and assigned before start, so the callback can pause the running
  // transfer after 300 bytes.
  f.betweenPieces = [&](std::size_t sent) {
    if (sent == 300) d->pause();
  };
  transfer_.serve(f);
  d = make();
  d->start();
  settle();
  EXPECT_EQ(d->state(), State::paused());
  EXPECT_EQ(d->bytesWritten(), 300);
  EXPECT_EQ(contents("active.bin.partial"), model_.substr(0, 300));

  // The next start continues from byte 300 instead of starting over.
  transfer_.serve({.content = model_});
  d->start();
  settle();
  EXPECT_EQ(FakeDownloader::header(transfer_.requests().back(), "Range"), "bytes=300-");
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(contents("active.bin"), model_);
}

TEST_F(ModelDownloaderTest, AResumeRecordOfAnotherAddressIsNotUsed) {
  auto d = interruptedAfter(400, {.content = model_});
  // Destroying the first downloader leaves its partial file and resume record for the next one.
  d.reset();
  transfer_.serve({.content = model_});
  auto other = make("https://mirror.example/model.bin");
  other->start();
  settle();
  EXPECT_EQ(FakeDownloader::header(transfer_.requests().back(), "Range"), "");
  // The record belongs to the first address, so the other address fetches from byte 0, and the 400
  // kept bytes count as refetched.
  EXPECT_EQ(other->snapshot().refetchedBytes, 400);
  EXPECT_EQ(contents("active.bin"), model_);
}

TEST_F(ModelDownloaderTest, AWeakEntityTagFallsBackToTheDateOrToNoResume) {
  // Without a strong validator the partial file cannot be proven to match.
  auto d = interruptedAfter(400, {.content = model_, .etag = "W/\"v1\""});
  EXPECT_FALSE(exists("active.bin.resume"));
  fs::remove_all(folder_);
  // When a Last-Modified date is present, the date becomes the If-Range value.
  d = interruptedAfter(400, {.content = model_, .etag = "W/\"v1\"", .lastModified = "Tue, 15 Dec 2026 10:00:00 GMT"});
  transfer_.serve({.content = model_, .etag = "W/\"v1\"", .lastModified = "Tue, 15 Dec 2026 10:00:00 GMT"});
  d->start();
  settle();
  EXPECT_EQ(FakeDownloader::header(transfer_.requests().back(), "If-Range"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(contents("active.bin"), model_);
}

TEST_F(ModelDownloaderTest, AFailedRenameKeepsTheDownloadForTheNextStart) {
  // A folder in the way of active.bin makes the final rename fail.
  ASSERT_TRUE(makeFolders(file("active.bin") + std::string("/keep")).ok());
  transfer_.serve({.content = model_});
  auto d = make();
  d->start();
  settle();
  EXPECT_THAT(d->state().message, StartsWith("Install failed: rename "));
  EXPECT_EQ(contents("active.bin.partial"), model_);

  fs::remove_all(file("active.bin"));
  d->start();
  settle();
  EXPECT_EQ(FakeDownloader::header(transfer_.requests().back(), "Range"), "bytes=999-")
      << "a complete partial file is confirmed by its last byte";
  EXPECT_EQ(d->state(), State::ready());
  EXPECT_EQ(contents("active.bin"), model_);
  // refetchedBytes counts that single confirming byte.
  EXPECT_EQ(d->snapshot().refetchedBytes, 1);
}

TEST_F(ModelDownloaderTest, FolderAndLockFailures) {
  // A file where the models folder should be.
  ASSERT_TRUE(makeFolders(dir_.file("data/HushBeacon")).ok());
  // A regular file at the models folder path makes start fail at once, before any request and
  // without settle.
  ASSERT_TRUE(writeFileAtomic(folder_, "not a folder").ok());
  auto d = make();
  d->start();
  EXPECT_THAT(d->state().message, StartsWith("Couldn't create models directory: create folder " + folder_));
  EXPECT_TRUE(transfer_.requests().empty());

  fs::remove(folder_);
  ASSERT_TRUE(makeFolders(folder_).ok());
  // While this writer holds the lock on active.bin.partial, the downloader refuses to start a
  // second transfer into it.
  auto other = FileWriter::openLocked(file("active.bin.partial"));
  ASSERT_TRUE(other.ok());
  transfer_.serve({.content = model_});
  d->start();
  settle();
  EXPECT_EQ(d->state(), State::failed("Another download of the model is already running"));
  EXPECT_TRUE(transfer_.requests().empty());

  auto nowhere = ModelDownloader::create({loop_, background_, transfer_, "", kURL});
  nowhere->start();
  EXPECT_THAT(nowhere->state().message, StartsWith("Couldn't create models directory: "));
}

// Dropping the last reference right after start must stop the queued transfer, so settle installs
// nothing and reports no ready model.
TEST_F(ModelDownloaderTest, WorkThatEndsAfterTheDownloaderIsGoneChangesNothing) {
  transfer_.serve({.content = model_});
  auto d = make();
  d->start();
  d.reset();
  settle();
  EXPECT_EQ(readyTold_, 0);
  EXPECT_FALSE(exists("active.bin")) << "the stop reached the transfer before its first byte";
}

// A valid range needs the bytes unit in any letter case, start ≤ end < total, and a total that is
// either "*" or a number within int64. The largest int64 total passes and one above it fails. A
// space inside the range or text after the total is refused.
TEST(ModelDownloaderParse, ContentRange) {
  using CR = ModelDownloader::ContentRange;
  struct Case {
    const char* text;
    std::optional<CR> want;
  };
  const Case cases[] = {
      {"bytes 0-99/100", CR{0, 99, 100}},
      {"bytes 400-999/1000", CR{400, 999, 1000}},
      {"Bytes  5-5/*", CR{5, 5, std::nullopt}},
      {"bytes 0-9223372036854775806/9223372036854775807", CR{0, 9223372036854775806, 9223372036854775807}},
      {"bytes */1000", std::nullopt},
      {"bytes 5-4/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes -1-5/10", std::nullopt},
      {"bytes 0-9/9223372036854775808", std::nullopt},
      {"bytes 0 -9/10", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes 0-9/10x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelDownloader::parseContentRange(c.text), c.want) << c.text;
  // parseLength trims surrounding whitespace but refuses a sign or inner spaces.
  EXPECT_EQ(ModelDownloader::parseLength(" 1000 "), 1000);
  EXPECT_EQ(ModelDownloader::parseLength("+1000"), std::nullopt);
  EXPECT_EQ(ModelDownloader::parseLength("10 00"), std::nullopt);
}

// XDG_DATA_HOME is used only when it is absolute, with any trailing slash dropped. Otherwise
// HOME/.local/share is used, and without an absolute HOME there is no folder.
TEST(ModelDownloaderPaths, FolderAndAddressFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/HushBeacon/models"},
      {"/x/data/", "/home/u", "/x/data/HushBeacon/models"},
      {nullptr, "/home/u", "/home/u/.local/share/HushBeacon/models"},
      {"", "/home/u", "/home/u/.local/share/HushBeacon/models"},
      {"relative", "/home/u", "/home/u/.local/share/HushBeacon/models"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* n) -> const char* {
      return std::string_view(n) == "XDG_DATA_HOME" ? c.xdg : std::string_view(n) == "HOME" ? c.home : nullptr;
    };
    EXPECT_EQ(ModelDownloader::defaultModelsFolder(getenv), c.want) << (c.xdg ? c.xdg : "-");
  }
  // HUSHBEACON_MODEL_URL overrides the address; when it is unset or blank, kDefaultURL is used.
  EXPECT_EQ(ModelDownloader::downloadURL([](const char*) -> const char* { return nullptr; }),
            ModelDownloader::kDefaultURL);
  EXPECT_EQ(ModelDownloader::downloadURL([](const char*) -> const char* { return ""; }), ModelDownloader::kDefaultURL);
  EXPECT_EQ(ModelDownloader::downloadURL([](const char* n) -> const char* {
              return std::string_view(n) == "HUSHBEACON_MODEL_URL" ? "http://127.0.0.1:9/m.bin" : nullptr;
            }),
            "http://127.0.0.1:9/m.bin");
}

// The client fakes supply the services, the main loop and the background executor. Only the
// downloader, folder and address are set here.
class AppStateModelTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  std::unique_ptr<AppState> make() {
    AppState::Services s = services("");
    s.downloader = &transfer_;
    s.modelsFolder = dir_.file("models");
    s.modelURL = "http://127.0.0.1:9/m.bin";
    return std::make_unique<AppState>(std::move(s));
  }
  TempDir dir_;
  FakeDownloader transfer_;
};

TEST_F(AppStateModelTest, HoldsTheDownloaderForItsFolderAndAddress) {
  auto app = make();
  EXPECT_EQ(app->modelDownloader().state(), State::idle());
  EXPECT_EQ(app->modelDownloader().url(), "http://127.0.0.1:9/m.bin");
  transfer_.serve({.content = testing::tinyWhisperModel(200)});
  app->modelDownloader().start();
  while (background_.runAll() + loop_.runPending() > 0) {
  }
  EXPECT_EQ(transfer_.requests().at(0).url, "http://127.0.0.1:9/m.bin");
  EXPECT_EQ(app->modelDownloader().state(), State::ready());
  // A second AppState over the same folder finds the installed model at creation.
  EXPECT_EQ(make()->modelDownloader().state(), State::ready()) << "found installed at creation";
}

}  // namespace
}  // namespace hb::app
