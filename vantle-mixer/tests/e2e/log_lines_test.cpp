// The mixer's log as a service manager's journal and an operator read it: the syslog
// priority in front of each line when standard error is the journal, and a flood of
// xruns kept to a line a second with a count that adds up to diag.json's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;

class LogLines : public MixerTest {
 protected:
  // Starts the mixer as systemd would hand it the journal: standard error into a file
  // and JOURNAL_STREAM naming that file by device and inode.
  void start_on_journal(const MixerConfig& initial) {
    write_file(runtime_file(), initial.text());
    mixer_ = std::make_unique<Process>(on_journal());
    ASSERT_TRUE(eventually([&] { return journal().find("control plane listening") != std::string::npos; }, 20s))
        << journal();
    client_ = std::make_unique<ControlClient>(control_port_);
  }

  ProcessOptions on_journal() {
    write_file(err_file(), "");
    struct stat st {};
    EXPECT_EQ(::stat(err_file().c_str(), &st), 0);
    auto options = this->options();
    options.err_file = err_file().string();
    options.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return options;
  }

  std::filesystem::path err_file() const { return home_.path() / "stderr"; }
  std::string journal() const { return read_file(err_file()); }

  // Keeps a client of the mixer's JACK server from finishing its cycles while it
  // lives: the server reports an xrun for every cycle it misses.
  class StuckClient {
   public:
    explicit StuckClient(const JackServer& jack) {
      ProcessOptions metro;
      metro.argv = {"jack_metro", "-b", "120"};
      metro.env = jack.client_env();
      client_ = std::make_unique<Process>(std::move(metro));
      // Stopped only once it is in the graph: it registers its port before it activates,
      // and JACK connects only the ports of active clients.
      ready_ = eventually([&] {
        for (const auto& port : jack.ports()) {
          if (port.rfind("metro:", 0) != 0) continue;
          ProcessOptions connect;
          connect.argv = {"jack_connect", port, "system:playback_1"};
          connect.env = jack.client_env();
          return Process::run(std::move(connect), 5s).status == 0;
        }
        return false;
      });
      client_->signal(SIGSTOP);
    }
    ~StuckClient() { client_->signal(SIGCONT); }
    bool ready() const { return ready_; }

   private:
    std::unique_ptr<Process> client_;
    bool ready_ = false;
  };
};

TEST_F(LogLines, UnderTheJournalEachLineStartsWithItsPriority) {
  start_on_journal(config().channel(mono("mic")));
  client_->send(std::string("{not json"));
  ASSERT_TRUE(eventually([&] { return journal().find("control json parse") != std::string::npos; })) << journal();
  stop();

  const auto lines = lines_of(journal());
  const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"the start-up line", "<6>" + stamp + R"(INFO  vantle_mixer\] config \(json\): 1 channels, .*)"},
      {"a warning", "<4>" + stamp + R"(WARN  vantle_mixer::control\] control json parse: .*)"},
      {"the last line", "<6>" + stamp + R"(INFO  vantle_mixer\] bye)"},
  };
  for (const auto& [what, pattern] : expected) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_match(line, std::regex(pattern));
    })) << what << "\n" << journal();
  }
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::MatchesRegex("<[3467]>.*")) << journal();
}

TEST_F(LogLines, UnderTheJournalTheFatalReportIsFiledAsErrors) {
  write_file(runtime_file(), "{not json");
  Process mixer(on_journal());
  ASSERT_EQ(mixer.wait(20s), 1) << journal();
  const auto lines = lines_of(journal());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("<3>Error: ", 0) == 0; }))
      << journal();
  for (const auto& line : lines) {
    if (!line.empty()) {
      EXPECT_THAT(line, ::testing::MatchesRegex("<[3467]>.*")) << journal();
    }
  }
}

TEST_F(LogLines, AFloodOfXrunsIsALineASecondWithACountThatAddsUp) {
  start(config().channel(mono("mic")));
  {
    StuckClient stuck(jack_);
    ASSERT_TRUE(stuck.ready());
    // Xruns keep coming: the first line at once, then counts.
    EXPECT_TRUE(mixer_->wait_for_err("xruns in the last second", 10s)) << mixer_->err();
    std::this_thread::sleep_for(1500ms);
  }

  // Every xrun counted is in the log, one by one or in a count, once the flood is over.
  const std::regex count_line(R"(\[(\S+) WARN  vantle_mixer::jack_io\] (\d+) xruns in the last second)");
  const std::regex first_line(R"(\[(\S+) WARN  vantle_mixer::jack_io\] JACK xrun)");
  long long logged = 0;
  std::vector<std::string> stamps;
  auto read_log = [&] {
    logged = 0;
    stamps.clear();
    for (const auto& line : lines_of(mixer_->err())) {
      std::smatch match;
      if (std::regex_match(line, match, first_line)) {
        logged += 1;
      } else if (std::regex_match(line, match, count_line)) {
        logged += std::stoll(match[2]);
      } else {
        continue;
      }
      stamps.push_back(match[1]);
    }
    return logged;
  };
  EXPECT_TRUE(eventually([&] {
    const auto diag = status("diag.json");
    return diag.is_object() && diag["jack"]["xrun_count"].get<long long>() == read_log();
  }, 10s)) << logged << " logged\n" << status("diag.json").dump() << "\n" << mixer_->err();

  // Fewer lines than xruns (the dummy server reports a few a second for a stuck
  // client), and never two lines in one second.
  EXPECT_GE(stamps.size(), 2u);
  EXPECT_LT(static_cast<long long>(stamps.size()), logged) << mixer_->err();
  EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()).size(), stamps.size()) << mixer_->err();
}

}  // namespace
}  // namespace vantle::test
