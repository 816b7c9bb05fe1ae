#include "app/core/local_server/model_downloader.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/local_server/model_check.h"
#include "base/atomic_file.h"
#include "base/byte_reader.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/xdg_folders.h"

namespace hb::app {
namespace {

// The transfer's own failures, told apart from the transport's.
// A file step or an answer that cannot become the model: "Install failed: ...".
constexpr ErrorCode kInstallFailure{"install failure"};
// The partial file cannot be continued from this answer: fetch it whole.
constexpr ErrorCode kStartOver{"the partial download cannot be continued"};

Error installError(std::string message) { return Error::wrapAs(std::move(message), Error(kInstallFailure)); }
Error startOver(std::string why) { return Error::wrapAs(std::move(why), Error(kStartOver)); }

// Figures go to the main loop at most once per this many bytes (and at the
// end of every answer): often enough for a smooth bar, rarely enough that a
// fast transfer does not keep waking the loop.
constexpr std::int64_t kReportBytes = 1 << 20;

// Small by design; anything bigger is not ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

struct ResumeRecord {
  std::string url;
  std::string validator;
  std::int64_t total = 0;
};

std::optional<ResumeRecord> readRecord(const std::string& path) {
  auto text = readFile(path, kMaxRecordBytes);
  if (!text.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto url = j.find("url"), validator = j.find("validator"), total = j.find("total");
  if (url == j.end() || !url->is_string() || validator == j.end() || !validator->is_string() || total == j.end() ||
      !total->is_number_integer()) {
    return std::nullopt;
  }
  ResumeRecord r{url->get<std::string>(), validator->get<std::string>(), total->get<std::int64_t>()};
  if (r.validator.empty() || r.total <= 0) return std::nullopt;
  return r;
}

std::string encodeRecord(const ResumeRecord& r) {
  return nlohmann::json{{"url", r.url}, {"validator", r.validator}, {"total", r.total}}.dump() + "\n";
}

bool isStrongETag(const std::string& v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

// What If-Range may carry: a strong entity tag, else the modification date.
// A weak tag cannot vouch for byte-identical content, so it is never used.
std::string validatorOf(const DownloadResponse& head) {
  if (const std::string* etag = head.header("etag"); etag != nullptr && isStrongETag(*etag)) return *etag;
  if (const std::string* lm = head.header("last-modified"); lm != nullptr && !lm->empty()) return *lm;
  return "";
}

// A validator of the answer that contradicts the record's.
bool validatorChanged(const DownloadResponse& head, const std::string& recorded) {
  const std::string* v = head.header(isStrongETag(recorded) ? "etag" : "last-modified");
  return v != nullptr && *v != recorded;
}

// Digits only, nothing else; absent beyond 2^63-1.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (const auto& item : split(list, ',')) {
    if (toLower(trimSpace(item)) == token) return true;
  }
  return false;
}

}  // namespace

struct ModelDownloader::Outcome {
  enum class Kind { installed, paused, failed };
  Kind kind = Kind::failed;
  std::string message;
};

// One download on the background thread: the files, the transfer and its
// progress. Everything it tells the downloader is posted to the main loop.
struct ModelDownloader::Job final : DownloadSink, std::enable_shared_from_this<Job> {
  Job(std::weak_ptr<ModelDownloader> owner, MainLoop& loop, Downloader& downloader, std::string url,
      const ModelDownloader& d, std::stop_token stop)
      : owner(std::move(owner)),
        loop(loop),
        downloader(downloader),
        url(std::move(url)),
        partial(d.partialPath()),
        resume(d.path("active.bin.resume")),
        active(d.activePath()),
        name(d.path("active.bin.name")),
        modelFile(d.modelFile_),
        maxBytes(d.maxBytes_),
        stop(std::move(stop)) {}

  Outcome run();
  Status onResponse(const DownloadResponse& head) override;
  Status onBody(std::span<const std::uint8_t> bytes) override;
  Outcome install();
  // Hands the figures to the main loop, at most one post in flight: a fast
  // transfer never floods the loop, and the loop always ends on the latest.
  void report();

  static Outcome failed(std::string message) { return {Outcome::Kind::failed, std::move(message)}; }

  std::weak_ptr<ModelDownloader> owner;
  MainLoop& loop;
  Downloader& downloader;
  const std::string url, partial, resume, active, name, modelFile;
  const std::int64_t maxBytes;
  std::stop_token stop;

  std::optional<FileWriter> writer;
  std::optional<ResumeRecord> record;  // what the partial file's bytes belong to
  std::int64_t offset = 0;             // where the current answer's body starts in the file
  std::int64_t received = 0;           // body bytes of the current answer
  std::int64_t reported = 0;           // `received` when the figures were last handed on
  std::optional<std::int64_t> total;   // the model's full size, once announced
  bool chunked = false;
  std::int64_t resumedFrom = 0;
  std::int64_t refetched = 0;

  struct Figures {
    std::int64_t written = 0, expected = -1, resumedFrom = 0, refetched = 0;
  };
  std::mutex mu;
  Figures latest;
  bool posted = false;
};

ModelDownloader::Outcome ModelDownloader::Job::run() {
  auto opened = FileWriter::openLocked(partial, 0644);
  if (!opened.ok()) {
    if (opened.error().is(kFileBusy)) return failed("Another download of the model is already running");
    return failed("Install failed: " + opened.error().message());
  }
  writer.emplace(std::move(opened.value()));
  auto size = writer->size();
  if (!size.ok()) return failed("Install failed: " + size.error().message());

  record = readRecord(resume);
  if (record && record->url == url && *size > 0) {
    // Ask again for at least the last byte: a complete partial file then
    // still gets an answer that proves it belongs to the same model.
    offset = std::min(*size, record->total - 1);
    total = record->total;
  } else {
    record.reset();
  }
  resumedFrom = offset;
  refetched = *size - offset;
  // The resume point is shown as it is, not merged into later figures: a
  // restart from the first byte must never look like progress going back.
  loop.post([owner = owner, f = Figures{offset, total ? *total : -1, resumedFrom, refetched}] {
    if (auto d = owner.lock()) d->onReport(f.written, f.expected, f.resumedFrom, f.refetched);
  });

  for (int attempt = 0;; ++attempt) {
    if (stop.stop_requested()) return {Outcome::Kind::paused, {}};
    DownloadRequest request;
    request.url = url;
    if (offset > 0) {
      request.headers = {{"Range", "bytes=" + std::to_string(offset) + "-"}, {"If-Range", record->validator}};
    }
    received = reported = 0;
    Status st = downloader.fetch(request, *this, stop);
    report();
    if (st.ok()) break;
    const Error& e = st.error();
    if (e.is(kStartOver) && attempt == 0) {
      // Nothing of this answer was written: drop the old bytes and ask for all.
      refetched += offset;
      offset = 0;
      record.reset();
      total.reset();
      (void)removeFile(resume);
      continue;
    }
    if (e.is(kCanceled) && stop.stop_requested()) return {Outcome::Kind::paused, {}};
    if (e.is(kInstallFailure) || e.is(kStartOver)) return failed("Install failed: " + e.message());
    return failed(e.message());
  }

  const std::int64_t end = offset + received;
  if (total && end != *total) {
    return failed(strformat("The download ended after %lld of %lld bytes", static_cast<long long>(end),
                            static_cast<long long>(*total)));
  }
  if (end == 0) return failed("Install failed: the server sent an empty file");
  if (!total && !chunked) {
    // Without a size, a connection that was cut looks just like a finished one.
    return failed("Install failed: the server did not announce the size of the model");
  }
  return install();
}

Status ModelDownloader::Job::onResponse(const DownloadResponse& head) {
  if (head.status == 200) {
    // The whole file (also the answer of a server that ignores Range or whose
    // file changed): it replaces whatever the partial file held. The old
    // record goes first, so an interruption in between never pairs the new
    // bytes with the old validator.
    refetched += offset;
    offset = 0;
    record.reset();
    if (Status s = removeFile(resume); !s.ok()) return installError(s.error().message());
    if (Status s = writer->truncate(0); !s.ok()) return installError(s.error().message());
    total.reset();
    if (const std::string* cl = head.header("content-length")) total = parseLength(*cl);
    if (total && *total > maxBytes) {
      return installError(
          strformat("the server announced %lld bytes, more than any model", static_cast<long long>(*total)));
    }
    if (std::string validator = validatorOf(head); !validator.empty() && total && *total > 0) {
      record = ResumeRecord{url, std::move(validator), *total};
      // Without the record a later attempt starts from the first byte again.
      (void)writeFileAtomic(resume, encodeRecord(*record), 0644);
    }
  } else if (head.status == 206 && offset > 0) {
    const std::string* cr = head.header("content-range");
    auto range = cr != nullptr ? parseContentRange(*cr) : std::nullopt;
    if (!range || range->first != offset || range->complete != record->total || range->last != record->total - 1) {
      return startOver("the server sent another part of the file (Content-Range " +
                       (cr != nullptr ? quote(*cr) : std::string("missing")) + ")");
    }
    if (validatorChanged(head, record->validator)) return startOver("the file changed on the server");
    if (Status s = writer->truncate(offset); !s.ok()) return installError(s.error().message());
    total = record->total;
  } else if (head.status == 416 && offset > 0) {
    return startOver("the server refused the range");
  } else {
    return installError(strformat("HTTP %d from %s", head.status, url.c_str()));
  }
  if (const std::string* coding = head.header("content-encoding");
      coding != nullptr && !coding->empty() && toLower(*coding) != "identity") {
    return installError("the server sent the model with the content coding " + *coding);
  }
  const std::string* te = head.header("transfer-encoding");
  chunked = te != nullptr && hasToken(*te, "chunked");
  report();
  return Ok();
}

Status ModelDownloader::Job::onBody(std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (total && offset + received + n > *total) {
    // The bytes that did arrive are suspect too: the next attempt starts over.
    record.reset();
    (void)removeFile(resume);
    return installError(
        strformat("the server sent more than the %lld bytes it announced", static_cast<long long>(*total)));
  }
  if (!total && offset + received + n > maxBytes) {
    // Without a size only this cap keeps an endless answer from filling the disk.
    return installError(
        strformat("the server sent more than %lld bytes without announcing a size", static_cast<long long>(maxBytes)));
  }
  if (Status s = writer->write(bytes); !s.ok()) return installError(s.error().message());
  received += n;
  if (received - reported >= kReportBytes) report();
  return Ok();
}

ModelDownloader::Outcome ModelDownloader::Job::install() {
  if (Status s = writer->sync(); !s.ok()) return failed("Install failed: " + s.error().message());
  if (Status s = writer->setMode(0644); !s.ok()) return failed("Install failed: " + s.error().message());
  // The right number of bytes is not yet a model: a proxy's or a captive
  // portal's page comes with a length too. Such a file is no start for a
  // later attempt either.
  auto reader = openFileReader(partial);
  Status model = reader.ok() ? checkWhisperModel(**reader) : Status(reader.error());
  if (!model.ok()) {
    writer.reset();
    (void)removeFile(partial);
    (void)removeFile(resume);
    return failed("Install failed: the download is not a whisper model: " + model.error().message());
  }
  // One rename replaces the old model, if any: the server sees either the old
  // file or the new one, never none.
  if (Status s = renameFile(partial, active); !s.ok()) return failed("Install failed: " + s.error().message());
  writer.reset();
  (void)writeFileAtomic(name, modelFile + "\n", 0644);
  (void)removeFile(resume);
  return {Outcome::Kind::installed, {}};
}

void ModelDownloader::Job::report() {
  reported = received;
  std::lock_guard lock(mu);
  latest = Figures{offset + received, total ? *total : -1, resumedFrom, refetched};
  if (posted) return;
  posted = true;
  loop.post([self = shared_from_this()] {
    Figures f;
    {
      std::lock_guard lock(self->mu);
      f = self->latest;
      self->posted = false;
    }
    if (auto d = self->owner.lock()) d->onReport(f.written, f.expected, f.resumedFrom, f.refetched);
  });
}

std::shared_ptr<ModelDownloader> ModelDownloader::create(Env env) {
  return std::shared_ptr<ModelDownloader>(new ModelDownloader(std::move(env)));
}

ModelDownloader::ModelDownloader(Env env)
    : loop_(env.loop),
      background_(env.background),
      downloader_(env.downloader),
      folder_(std::move(env.modelsFolder)),
      url_(env.url.empty() ? std::string(kDefaultURL) : std::move(env.url)),
      modelFile_(env.modelFile.empty() ? std::string(kModelName) : std::move(env.modelFile)),
      maxBytes_(env.maxBytes) {
  if (!folder_.empty() && isRegularFile(activePath())) snap_.state = State::ready();
}

ModelDownloader::~ModelDownloader() { stop_.request_stop(); }

std::string ModelDownloader::path(std::string_view name) const { return folder_ + "/" + std::string(name); }

void ModelDownloader::start() {
  using Case = State::Case;
  if (snap_.state.kase == Case::downloading || snap_.state.kase == Case::ready || running_) return;
  Status folder = folder_.empty() ? Status(Error("no folder for models (neither XDG_DATA_HOME nor HOME is set)"))
                                  : makeFolders(folder_, 0755);
  if (!folder.ok()) {
    Snapshot next = snap_;
    next.state = State::failed("Couldn't create models directory: " + folder.error().message());
    publish(std::move(next));
    return;
  }
  running_ = true;
  stop_ = std::stop_source();
  auto job = std::make_shared<Job>(weak_from_this(), loop_, downloader_, url_, *this, stop_.get_token());
  publish(Snapshot{State::downloading()});
  background_.submit([job, weak = weak_from_this()] {
    Outcome outcome = job->run();
    // An attempt that failed before its first byte leaves no empty file behind.
    if (outcome.kind == Outcome::Kind::failed && job->writer) {
      if (auto size = job->writer->size(); size.ok() && *size == 0) (void)removeFile(job->partial);
    }
    job->writer.reset();  // lets go of the lock before the main loop hears of it
    job->loop.post([weak, outcome = std::move(outcome)] {
      if (auto d = weak.lock()) d->finish(outcome);
    });
  });
}

bool ModelDownloader::retarget(std::string url, std::string modelFile) {
  if (running_) return false;
  url_ = std::move(url);
  modelFile_ = std::move(modelFile);
  return true;
}

bool ModelDownloader::replace(std::string url, std::string modelFile) {
  if (!retarget(std::move(url), std::move(modelFile))) return false;
  // The installed model no longer counts as the one wanted; a failure before
  // the transfer starts is published as usual by start().
  Snapshot next;
  next.state = State::idle();
  publish(std::move(next));
  start();
  return true;
}

std::optional<std::string> ModelDownloader::installedModelFile(const std::string& folder) {
  if (folder.empty() || !isRegularFile(folder + "/" + std::string(kActiveFile))) return std::nullopt;
  auto text = readFile(folder + "/active.bin.name", kMaxRecordBytes);
  if (!text.ok()) return std::nullopt;
  std::string name(trimSpace(*text));
  if (name.empty()) return std::nullopt;
  return name;
}

void ModelDownloader::pause() {
  if (running_) stop_.request_stop();
}

void ModelDownloader::onReport(std::int64_t written, std::int64_t expected, std::int64_t resumedFrom,
                               std::int64_t refetched) {
  if (!running_) return;
  Snapshot next = withReport(snap_, written, expected);
  next.resumedFrom = resumedFrom;
  next.refetchedBytes = refetched;
  publish(std::move(next));
}

void ModelDownloader::finish(const Outcome& outcome) {
  running_ = false;
  Snapshot next = snap_;
  switch (outcome.kind) {
    case Outcome::Kind::installed:
      next.progress = 1.0;
      next.state = State::ready();
      break;
    case Outcome::Kind::paused: next.state = State::paused(); break;
    case Outcome::Kind::failed: next.state = State::failed(outcome.message); break;
  }
  publish(std::move(next));
  if (outcome.kind != Outcome::Kind::installed) return;
  // Observers may unsubscribe themselves while being told.
  std::vector<std::function<void()>> ready;
  for (const auto& [id, o] : readyObservers_) ready.push_back(o);
  for (const auto& o : ready) o();
}

void ModelDownloader::publish(Snapshot next) {
  if (next == snap_) return;
  std::vector<Observer> observers;
  observers.reserve(observers_.size());
  for (const auto& [id, o] : observers_) observers.push_back(o);
  for (const auto& o : observers) o(next);
  snap_ = std::move(next);
}

ModelDownloader::ObserverId ModelDownloader::observe(Observer observer) {
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(observer);
  return id;
}

void ModelDownloader::removeObserver(ObserverId id) { observers_.erase(id); }

ModelDownloader::ObserverId ModelDownloader::observeModelReady(std::function<void()> observer) {
  ObserverId id = nextObserver_++;
  readyObservers_[id] = std::move(observer);
  return id;
}

void ModelDownloader::removeModelReadyObserver(ObserverId id) { readyObservers_.erase(id); }

ModelDownloader::Snapshot ModelDownloader::withReport(Snapshot s, std::int64_t written, std::int64_t expected) {
  if (written > s.bytesWritten) s.bytesWritten = written;
  if (expected > s.totalBytes) s.totalBytes = expected;
  if (s.totalBytes >= 1) {
    const double fraction = std::min(1.0, static_cast<double>(s.bytesWritten) / static_cast<double>(s.totalBytes));
    s.progress = std::max(fraction, s.progress.value_or(0.0));
  }
  return s;
}

std::optional<std::int64_t> ModelDownloader::parseLength(std::string_view text) { return decimal(trimSpace(text)); }

std::optional<ModelDownloader::ContentRange> ModelDownloader::parseContentRange(std::string_view text) {
  text = trimSpace(text);
  constexpr std::string_view unit = "bytes ";
  if (text.size() < unit.size() || toLower(text.substr(0, unit.size())) != unit) return std::nullopt;
  text = trimSpace(text.substr(unit.size()));
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = decimal(text.substr(0, dash));
  auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  if (std::string_view complete = text.substr(slash + 1); complete != "*") {
    r.complete = decimal(complete);
    if (!r.complete || r.last >= *r.complete) return std::nullopt;
  }
  return r;
}

std::optional<std::string> ModelDownloader::defaultModelsFolder(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::data);
  if (!base) return std::nullopt;
  return *base + "/HushBeacon/models";
}

std::string ModelDownloader::downloadURL(const std::function<const char*(const char*)>& getenv) {
  const char* v = getenv(kURLVariable);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(kDefaultURL);
}

std::string describe(const ModelDownloader::State& state) {
  using Case = ModelDownloader::State::Case;
  switch (state.kase) {
    case Case::idle: return "idle";
    case Case::downloading: return "downloading";
    case Case::paused: return "paused";
    case Case::ready: return "ready";
    case Case::failed: return "failed(" + state.message + ")";
  }
  return "?";
}

}  // namespace hb::app
