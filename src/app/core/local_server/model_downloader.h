// ModelDownloader: fetches the speech model for the local server, once, with
// progress, and installs it where the server reads it.
//
// The models folder holds:
//   active.bin          the installed model (0644), replaced by one rename
//   active.bin.name     the installed model's file name and a newline, e.g.
//                       "ggml-large-v3-turbo.bin\n" (0644), written right after
//   active.bin.partial  the download on its way (0644), kept between attempts
//   active.bin.resume   our resume record: the address, the server's validator
//                       (strong ETag or Last-Modified) and the full size
// A later start() carries on from the partial file with Range and If-Range
// when the record matches; a server that ignores the range (or changed the
// file) answers with the whole file, which then replaces the partial from its
// first byte. Nothing becomes active.bin unless it holds exactly the number
// of bytes the server announced (Content-Length, or the complete length of
// Content-Range), or a chunked body that ended properly, and unless it is a
// well-formed whisper model (model_check.h): anything else is removed, so the
// next start() fetches it anew. No transfer writes more than Env::maxBytes. The partial file is held under a lock while
// a transfer writes it, so two programs never download into the same folder at once.
//
// Published figures (Snapshot) never go down during one download: bytes and
// the expected total only grow, and the fraction stays absent while the size
// is unknown. Observers are told before every change, with the new snapshot;
// modelReady observers are told once the model is installed.
//
// Another model (replace()) is fetched the same way into the partial file
// while the installed one stays in place and keeps serving; the rename that
// installs the new model is what removes the old one, and a failed download
// leaves the old one as it was.
//
// Threading: every member function runs on the main loop. The transfer and
// the file steps run on the background executor; every change they cause is
// posted to the main loop. Ownership: create() hands out the one shared
// owner; work that finishes after the object is gone changes nothing. The
// ports must outlive it and any transfer it started (destroying it asks the
// transfer to stop, keeping what was received for the next start()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/ports/downloader.h"
#include "base/main_loop.h"

namespace hb::app {

class ModelDownloader : public std::enable_shared_from_this<ModelDownloader> {
 public:
  struct State {
    enum class Case { idle, downloading, paused, ready, failed };
    Case kase = Case::idle;
    std::string message;  // failed only

    static State idle() { return {}; }
    static State downloading() { return {Case::downloading, {}}; }
    static State paused() { return {Case::paused, {}}; }
    static State ready() { return {Case::ready, {}}; }
    static State failed(std::string message) { return {Case::failed, std::move(message)}; }
    bool operator==(const State&) const = default;
  };

  struct Snapshot {
    State state;
    std::optional<double> progress;  // 0 to 1; absent while the size is unknown
    std::int64_t bytesWritten = 0;   // bytes of the model on disk so far
    std::int64_t totalBytes = 0;     // the model's full size; 0 while unknown
    // Of the current download: the bytes a previous attempt left that were
    // kept, and the bytes a previous attempt left that are fetched again.
    std::int64_t resumedFrom = 0;
    std::int64_t refetchedBytes = 0;
    bool operator==(const Snapshot&) const = default;
  };

  // Far above the largest whisper model (about 3 GB), far below filling a disk.
  static constexpr std::int64_t kMaxModelBytes = std::int64_t{8} << 30;

  struct Env {
    MainLoop& loop;
    Executor& background;
    Downloader& downloader;
    std::string modelsFolder;  // empty: no folder could be worked out
    std::string url;           // empty: kDefaultURL
    // The most a transfer may bring: an answer that announces more, or one
    // without a size that goes on past it, fails (tests lower it).
    std::int64_t maxBytes = kMaxModelBytes;
    std::string modelFile;  // the model's published file name; empty: kModelName
  };

  using ObserverId = std::uint64_t;
  using Observer = std::function<void(const Snapshot& next)>;

  static constexpr std::string_view kDefaultURL =
      "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  static constexpr std::string_view kModelName = "ggml-large-v3-turbo.bin";
  // Overrides the address (tests, mirrors).
  static constexpr const char* kURLVariable = "HUSHBEACON_MODEL_URL";
  static constexpr std::string_view kActiveFile = "active.bin";

  static std::shared_ptr<ModelDownloader> create(Env env);
  ~ModelDownloader();
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;

  // Begins or resumes the download unless one runs or the model is in place.
  // Failures end in `failed`, never in an error here.
  void start();
  // Fetches the model `modelFile` from `url` and installs it in place of the
  // installed one (as start() does, resumable); the installed model stays
  // until the new one is in place. Refused (false) while a transfer runs.
  bool replace(std::string url, std::string modelFile);
  // Makes `modelFile` from `url` the model the next start() fetches, without
  // starting anything. Refused (false) while a transfer runs.
  bool retarget(std::string url, std::string modelFile);
  // Stops a running transfer, keeping what arrived; the state becomes
  // `paused` once the transfer has let go of the files. start() resumes.
  void pause();

  const Snapshot& snapshot() const { return snap_; }
  const State& state() const { return snap_.state; }
  std::optional<double> progress() const { return snap_.progress; }
  std::int64_t bytesWritten() const { return snap_.bytesWritten; }
  std::int64_t totalBytes() const { return snap_.totalBytes; }
  const std::string& url() const { return url_; }
  const std::string& modelsFolder() const { return folder_; }
  // The file name of the model being fetched (or last fetched).
  const std::string& modelFile() const { return modelFile_; }
  // The installed model's file name, from the name record; absent without
  // an installed model or record.
  std::optional<std::string> installedModelFile() const { return installedModelFile(folder_); }
  // The same for the models folder `folder`.
  static std::optional<std::string> installedModelFile(const std::string& folder);
  // Paths inside the models folder.
  std::string activePath() const { return path(kActiveFile); }
  std::string partialPath() const { return path("active.bin.partial"); }

  ObserverId observe(Observer observer);
  void removeObserver(ObserverId id);
  // Told (after `ready` is published) each time a model was installed.
  ObserverId observeModelReady(std::function<void()> observer);
  void removeModelReadyObserver(ObserverId id);

  // "$XDG_DATA_HOME/HushBeacon/models", or "$HOME/.local/share/..." when
  // XDG_DATA_HOME is unset, empty or relative; absent when neither gives a
  // folder. `getenv` looks up one variable (nullptr when unset).
  static std::optional<std::string> defaultModelsFolder(const std::function<const char*(const char*)>& getenv);
  // The value of kURLVariable when set and not empty, else kDefaultURL.
  static std::string downloadURL(const std::function<const char*(const char*)>& getenv);

  // The monotonic progress rule: `next` is `current` after a report of
  // `written` bytes of `expected` (negative: unknown).
  static Snapshot withReport(Snapshot current, std::int64_t written, std::int64_t expected);

  // "bytes FIRST-LAST/COMPLETE" (COMPLETE may be "*"). Absent unless well
  // formed with FIRST <= LAST < COMPLETE.
  struct ContentRange {
    std::int64_t first = 0, last = 0;
    std::optional<std::int64_t> complete;
    bool operator==(const ContentRange&) const = default;
  };
  static std::optional<ContentRange> parseContentRange(std::string_view text);
  // A decimal length without sign or other characters (surrounding blanks
  // allowed); absent when malformed or beyond 2^63-1.
  static std::optional<std::int64_t> parseLength(std::string_view text);

 private:
  struct Job;
  struct Outcome;
  explicit ModelDownloader(Env env);
  std::string path(std::string_view name) const;
  void publish(Snapshot next);
  void onReport(std::int64_t written, std::int64_t expected, std::int64_t resumedFrom, std::int64_t refetched);
  void finish(const Outcome& outcome);

  MainLoop& loop_;
  Executor& background_;
  Downloader& downloader_;
  std::string folder_;
  std::string url_;
  std::string modelFile_;
  std::int64_t maxBytes_;
  Snapshot snap_;
  bool running_ = false;  // a transfer was handed to the executor and has not finished
  std::stop_source stop_;
  std::map<ObserverId, Observer> observers_;
  std::map<ObserverId, std::function<void()>> readyObservers_;
  ObserverId nextObserver_ = 1;
};

// "idle", "downloading", "paused", "ready", "failed(message)".
std::string describe(const ModelDownloader::State& state);

}  // namespace hb::app
