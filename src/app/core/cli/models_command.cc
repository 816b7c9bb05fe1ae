/*
 * Builds the models table and prints it as JSON or as aligned text. The table combines the
 * measured speeds and the model last noted as served (both from the state store), the model file
 * installed in the models folder, and the configured language. currentModelRows is the shared step
 * that gathers these; modelsCommand only parses --json and formats the rows.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/cli/commands.h"
#include "app/core/local_server/model_catalog.h"
#include "app/core/local_server/model_downloader.h"
#include "app/core/settings/config.h"
#include "base/strings.h"

namespace hb::app::cli {

std::vector<ModelRow> currentModelRows(CommandLineEnv& env) {
  StateStore scratch("");
  // When env.state is null, the reads go to a StateStore built on an empty path, so the calls
  // below need no null checks.
  StateStore& state = env.state != nullptr ? *env.state : scratch;
  const std::optional<std::string> served = noteServedModel(state, env.endpointFilePath);
  const std::optional<std::string> installed = ModelDownloader::installedModelFile(env.modelsFolder);
  // An empty config path yields default settings instead of a load.
  const Config config = env.configPath.empty() ? Config{} : Config::load(env.configPath);
  return modelRows(loadMeasuredSpeeds(state), config.language, installed, served);
}

int modelsCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  bool json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else {
      return usage(env, "models: unknown argument " + quote(args[i]));
    }
  }
  const auto rows = currentModelRows(env);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    std::string recommended;
    for (const ModelRow& r : rows) {
      // Holds the name of the last row marked recommended; it stays empty when no row is.
      if (r.recommended) recommended = r.model->name;
      list.push_back({{"name", r.model->name},
                      {"file", r.model->file},
                      {"bytes", r.model->bytes},
                      {"languages", r.model->languages()},
                      {"expectedSeconds", r.seconds ? nlohmann::json(*r.seconds) : nlohmann::json(nullptr)},
                      {"measured", r.measured},
                      {"recommended", r.recommended},
                      {"installed", r.installed},
                      {"serving", r.serving}});
    }
    env.out << nlohmann::json{{"models", list}, {"recommended", recommended}}.dump(2) << "\n";
    return 0;
  }
  // Width starts at 4, the length of the NAME header, so the header's padding of width - 4 + 2 is
  // never negative.
  std::size_t width = 4;
  for (const ModelRow& r : rows) width = std::max(width, r.model->name.size());
  env.out << "  "
          << "NAME" << std::string(width - 4 + 2, ' ') << "SIZE      LANGUAGES     5 s DICTATION\n";
  for (const ModelRow& r : rows) {
    std::vector<std::string> notes;
    if (r.recommended) notes.emplace_back("recommended");
    if (r.installed) notes.emplace_back("installed");
    if (r.serving) notes.emplace_back("serving");
    std::string line =
        (r.recommended ? "* " : "  ") + std::string(r.model->name) +
        std::string(width - r.model->name.size() + 2, ' ') +
        strformat("%-10s%-14s%-20s", humanBytes(r.model->bytes).c_str(), std::string(r.model->languages()).c_str(),
                  (expectedTimeText(r.seconds) + (r.seconds && r.measured ? " (measured)" : "")).c_str());
    if (!notes.empty()) line += join(notes, ", ");
    // Rows without notes end in blank column padding, which is trimmed here.
    line.erase(line.find_last_not_of(' ') + 1);
    env.out << line << "\n";
  }
  // The hint appears only when no row has any expected time.
  if (std::none_of(rows.begin(), rows.end(), [](const ModelRow& r) { return r.seconds.has_value(); })) {
    env.out << "No speed measured yet: the local server measures it once it serves a model.\n";
  }
  return 0;
}

}  // namespace hb::app::cli
