/*
 * Stores finished dictations as JSON Lines. encodeEntry and encodeLine turn an entry into one
 * object, and decodeLine reads one back or rejects it. readAll loads every readable line, oldest
 * first. The public methods filter entries through retained() and then either append a single line
 * or rewrite the whole file atomically. Only the path is kept between calls, so every call reads
 * the file afresh.
 */
#include "app/core/history/history_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "base/xdg_folders.h"

namespace hb::app {
namespace {

using nlohmann::json;
using Micros = std::chrono::microseconds;

constexpr unsigned kFileMode = 0600;

// Pairs each optional stage duration with its JSON key, so that encodeEntry and decodeLine walk
// the same table and stay in step.
struct StageField {
  const char* name;
  std::optional<Micros> DictationRecord::Stages::*member;
};
constexpr StageField kStageFields[] = {
    {"heldMs", &DictationRecord::Stages::held},       {"firstFrameMs", &DictationRecord::Stages::firstFrame},
    {"captureMs", &DictationRecord::Stages::capture}, {"encodeMs", &DictationRecord::Stages::encode},
    {"resolveMs", &DictationRecord::Stages::resolve}, {"exchangeMs", &DictationRecord::Stages::exchange},
    {"pasteMs", &DictationRecord::Stages::paste},
};

// Durations are stored as fractional milliseconds; 1500 µs is written as 1.5.
double toMs(Micros d) { return static_cast<double>(d.count()) / 1000.0; }

std::optional<Micros> fromMs(const json& v) {
  if (!v.is_number()) return std::nullopt;
  const double ms = v.get<double>();
  // Rejects NaN (the negated comparison is false for it), negative values and values above 1e12
  // ms. A value of 1.5 reads back as 1500 µs, rounded to the nearest microsecond.
  if (!(ms >= 0) || ms > 1e12) return std::nullopt;
  return Micros(std::llround(ms * 1000.0));
}

// "2026-12-17T09:44:57.123Z"
std::string isoTime(std::int64_t timeMs) {
  // The time is split into whole seconds for gmtime_r and a remainder for the millisecond part.
  // When gmtime_r fails, the "time" field is written as an empty string.
  const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return strformat("%s.%03dZ", text, static_cast<int>(timeMs % 1000));
}

json encodeEntry(const HistoryEntry& e) {
  const DictationRecord& r = e.record;
  json stages = json::object();
  for (const StageField& f : kStageFields) {
    // Stages that were never set are left out of the object rather than written as null; totalMs
    // is always written.
    if (const auto& d = r.stages.*f.member) stages[f.name] = toMs(*d);
  }
  stages["totalMs"] = toMs(r.stages.total);
  return {
      {"id", e.id},
      {"timeMs", r.timeMs},
      {"timeUs", r.timeUs},
      {"time", isoTime(r.timeMs)},
      {"outcome", outcomeName(r.outcome)},
      {"pasted", r.outcome == DictationRecord::Outcome::pasted},
      {"text", r.text},
      {"server", {{"name", r.serverName}, {"address", r.serverAddress}}},
      {"error", r.error},
      {"audioSeconds", r.audioSeconds},
      {"stages", stages},
  };
}

// The id is the finish time followed by 32 random bits in hex, such as "1700000000000-0a1b2c3d".
// Each thread has one generator, seeded once.
std::string newId(std::int64_t timeMs) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return strformat("%lld-%08x", static_cast<long long>(timeMs), static_cast<unsigned>(rng()));
}

}  // namespace

bool retained(HistoryRetention retention, std::int64_t timeMs, std::int64_t nowMs) {
  switch (retention) {
    case HistoryRetention::keep: return true;
    // "day" keeps only entries strictly younger than 24 h, so an entry exactly kDayMs old is
    // dropped. A time ahead of nowMs gives a negative difference and is kept.
    case HistoryRetention::day: return nowMs - timeMs < HistoryFile::kDayMs;
    case HistoryRetention::none: return false;
  }
  // Reached only for a value outside the enum.
  return false;
}

HistoryFile::HistoryFile(std::string path) : path_(std::move(path)) {}

std::string HistoryFile::encodeLine(const HistoryEntry& entry) {
  // Text that is not valid UTF-8 is written with replacement characters.
  return encodeEntry(entry).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string HistoryFile::toJson(const HistoryEntry& entry) { return encodeLine(entry); }

std::optional<HistoryEntry> HistoryFile::decodeLine(std::string_view line) {
  // Parses without exceptions. Malformed text yields a discarded value, which fails is_object, so
  // the line is rejected.
  json j = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  HistoryEntry e;
  DictationRecord& r = e.record;
  auto text = [&](const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string outcome;
  auto time = j.find("timeMs");
  // The required fields are a non-empty id, an integer timeMs, an outcome and the text. error,
  // server, timeUs, audioSeconds and stages are optional and keep their defaults when missing or
  // of the wrong type.
  if (!text(j, "id", e.id) || e.id.empty() || time == j.end() || !time->is_number_integer() ||
      !text(j, "outcome", outcome) || !text(j, "text", r.text)) {
    return std::nullopt;
  }
  r.timeMs = time->get<std::int64_t>();
  if (auto us = j.find("timeUs"); us != j.end() && us->is_number_integer()) r.timeUs = us->get<std::int64_t>();
  // An outcome name that parseOutcome does not know rejects the whole line.
  auto parsed = parseOutcome(outcome);
  if (!parsed) return std::nullopt;
  r.outcome = *parsed;
  text(j, "error", r.error);
  if (auto server = j.find("server"); server != j.end() && server->is_object()) {
    text(*server, "name", r.serverName);
    text(*server, "address", r.serverAddress);
  }
  if (auto audio = j.find("audioSeconds"); audio != j.end() && audio->is_number())
    r.audioSeconds = audio->get<double>();
  if (auto stages = j.find("stages"); stages != j.end() && stages->is_object()) {
    for (const StageField& f : kStageFields) {
      // A stage key that is present but invalid leaves that stage absent, and an invalid totalMs
      // falls back to zero.
      if (auto it = stages->find(f.name); it != stages->end()) r.stages.*f.member = fromMs(*it);
    }
    if (auto it = stages->find("totalMs"); it != stages->end()) r.stages.total = fromMs(*it).value_or(Micros{0});
  }
  return e;
}

Result<std::vector<HistoryEntry>> HistoryFile::readAll() const {
  std::vector<HistoryEntry> out;
  // An empty path or a missing file reads as no entries rather than as an error.
  if (path_.empty()) return out;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return out;
  auto bytes = readFile(path_, kMaxFileBytes);
  if (!bytes.ok()) return Error::wrap("read history", bytes.error());
  // Each line is decoded on its own, so one torn or edited line is skipped without losing the
  // lines around it.
  for (const std::string& line : split(*bytes, '\n')) {
    if (auto entry = decodeLine(line)) out.push_back(std::move(*entry));
  }
  return out;
}

Status HistoryFile::rewrite(const std::vector<HistoryEntry>& oldestFirst) const {
  std::string text;
  for (const HistoryEntry& e : oldestFirst) text += encodeLine(e) + "\n";
  // writeFileAtomic replaces the file as a whole, so a reader in another process sees either the
  // old content or the new.
  return withContext("write history", writeFileAtomic(path_, text, kFileMode));
}

Result<HistoryEntry> HistoryFile::append(const DictationRecord& record, HistoryRetention retention,
                                         std::int64_t nowMs) {
  HistoryEntry entry{newId(record.timeMs), record};
  // With no path, the entry is still built and returned, but nothing is written.
  if (path_.empty()) return entry;
  // Under "none", the file is deleted instead of written, and the new entry is still returned to
  // the caller.
  if (retention == HistoryRetention::none) {
    Status cleared = clear();
    if (!cleared.ok()) return cleared.error();
    return entry;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  if (ec) return Error(strformat("create folder for %s: %s", path_.c_str(), ec.message().c_str()));
  auto all = readAll();
  if (!all.ok()) return all.error();
  std::vector<HistoryEntry> kept;
  for (HistoryEntry& e : *all) {
    if (retained(retention, e.record.timeMs, nowMs)) kept.push_back(std::move(e));
  }
  // The single-line append is used only when no stored entry has expired and the file stays within
  // kMaxEntries. Otherwise the whole file is rewritten; with 500 kept entries, 500 + 1 > 500, so
  // the rewrite drops the oldest one.
  const bool dropsSome = kept.size() != all->size() || kept.size() + 1 > kMaxEntries;
  if (!dropsSome) {
    Status appended = appendToFile(path_, encodeLine(entry) + "\n", kFileMode);
    if (!appended.ok()) return Error::wrap("append to history", appended.error());
    return entry;
  }
  kept.push_back(entry);
  // Erases from the front, because kept is in oldest-first order.
  if (kept.size() > kMaxEntries) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  Status written = rewrite(kept);
  if (!written.ok()) return written.error();
  return entry;
}

Result<std::vector<HistoryEntry>> HistoryFile::entries(HistoryRetention retention, std::int64_t nowMs) const {
  auto all = readAll();
  if (!all.ok()) return all.error();
  std::vector<HistoryEntry> out;
  // Walks from the newest end and stops at kMaxEntries, so the result is newest first and capped
  // even when the file holds more lines.
  for (auto it = all->rbegin(); it != all->rend() && out.size() < kMaxEntries; ++it) {
    if (retained(retention, it->record.timeMs, nowMs)) out.push_back(std::move(*it));
  }
  return out;
}

std::optional<HistoryEntry> HistoryFile::newestText(HistoryRetention retention, std::int64_t nowMs) const {
  auto all = entries(retention, nowMs);
  if (!all.ok()) return std::nullopt;
  for (HistoryEntry& e : *all) {
    // The list is newest first, so the first entry with non-empty text is the newest such entry;
    // entries with empty text are skipped.
    if (!e.record.text.empty()) return std::move(e);
  }
  return std::nullopt;
}

Status HistoryFile::remove(const std::string& id) {
  auto all = readAll();
  if (!all.ok()) return all.error();
  const auto before = all->size();
  std::erase_if(*all, [&](const HistoryEntry& e) { return e.id == id; });
  // An unknown id leaves the file untouched, with no rewrite.
  if (all->size() == before) return Ok();
  return rewrite(*all);
}

Status HistoryFile::clear() {
  if (path_.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // std::filesystem::remove with an error_code reports no error for a missing file, so clearing an
  // absent history succeeds.
  if (ec) return Error(strformat("delete history %s: %s", path_.c_str(), ec.message().c_str()));
  return Ok();
}

Status HistoryFile::applyRetention(HistoryRetention retention, std::int64_t nowMs) {
  if (retention == HistoryRetention::none) return clear();
  auto all = readAll();
  if (!all.ok()) return all.error();
  const auto before = all->size();
  std::erase_if(*all, [&](const HistoryEntry& e) { return !retained(retention, e.record.timeMs, nowMs); });
  // The file is rewritten only when the retention actually dropped something.
  if (all->size() == before) return Ok();
  return rewrite(*all);
}

std::optional<std::string> HistoryFile::defaultPath(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::state);
  if (!base) return std::nullopt;
  return *base + "/HushBeacon/history.jsonl";
}

}  // namespace hb::app
