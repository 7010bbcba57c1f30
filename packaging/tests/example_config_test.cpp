// The example configuration that is installed beside the service: it must start the
// mixer as written, and it must document every member the configuration has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "config/storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace vantle::config {
namespace {

namespace fs = std::filesystem;

fs::path example_path() {
  const char* path = std::getenv("VANTLE_EXAMPLE_CONFIG");
  return path != nullptr ? path : "";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every member name at any depth of `value`.
void collect_members(const json::Json& value, std::set<std::string>& names) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      names.insert(name);
      collect_members(member, names);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_members(element, names);
  }
}

// A configuration with every optional record present and one element in each list,
// so that its JSON form shows every member the reader knows.
Config every_member() {
  Config c;
  ChannelConfig channel;
  channel.id = "mic";
  channel.ingest_slot = 0;
  c.channels = {channel};
  for (auto kind : {PluginKind::kEcho, PluginKind::kReverb, PluginKind::kHighPass, PluginKind::kDelay}) {
    PluginConfig plugin;
    plugin.kind = kind;
    c.buses.main_dsp.plugins.push_back(plugin);
  }
  c.autoconnect = {{"system:capture_1", "vantle-mixer:mic_in"}};
  c.ingest.slot_count = 2;
  c.ingest.sender = {{"studio", 2, 0}};
  c.local_relay_sink = {{"booth", "", {"booth_l", "booth_r"}, "cue"}};
  c.midi = MidiConfig{};
  c.midi->osc_feedback_port = 8000;
  c.midi->jack_input = true;  // written only when on
  return c;
}

class ExampleConfig : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(example_path().empty()) << "VANTLE_EXAMPLE_CONFIG names the example (set by ctest)";
    ASSERT_TRUE(fs::exists(example_path())) << example_path();
  }
};

TEST_F(ExampleConfig, StartsTheMixerWithoutAWarningAndIsKeptAsTheRuntimeFile) {
  test::TempDir dir("vantle-example");
  const fs::path state = dir.path() / "state";
  auto& log = test::LogCapture::of("vantle_mixer::config");
  log.clear();

  // What the service's first start does with --config and --state-dir.
  const ResolvedConfig first = resolve_config(state, example_path());
  EXPECT_EQ(first.source, "toml");
  EXPECT_FALSE(first.config.channels.empty());
  EXPECT_TRUE(log.matching("warning").empty()) << "a value of the example is out of range: " << log.matching("warning")[0];

  // Every later start reads the JSON it was migrated to, and finds the same.
  const ResolvedConfig later = resolve_config(state, "");
  EXPECT_EQ(later.source, "json");
  EXPECT_EQ(later.config, first.config);
}

TEST_F(ExampleConfig, NamesEveryMemberOfTheConfiguration) {
  const std::string text = read_file(example_path());
  std::set<std::string> names;
  collect_members(config_to_json(every_member()), names);
  ASSERT_GT(names.size(), 60u);  // the sample above did bring out the records

  for (const auto& name : names) {
    // "name = ..." or a table header through the name, set or commented out.
    const std::regex documented("(^|\n)[ \t#]*(\\[{1,2}([a-z_]+\\.)*" + name + "[.\\]]|" + name + "[ \t]*=)");
    EXPECT_TRUE(std::regex_search(text, documented)) << "the example does not show `" << name << "`";
  }
}

}  // namespace
}  // namespace vantle::config
