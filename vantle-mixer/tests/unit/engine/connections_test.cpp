/*
 * Checks record_connections and restore_connections against a JACK server that the fixture starts
 * in this process. Each test opens real clients through Client, wires ports with jack_connect and
 * records one client's connections. It then opens a replacement client under the same name and
 * restores the connections onto it. Results are checked both through JACK's own view of each port
 * (connections_of) and through the lines on the captured log channel, which SetUp clears so that
 * each test sees only its own lines.
 */
#include "engine/connections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/jack_server.hpp"
#include "support/log_capture.hpp"

namespace vantle::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

test::LogCapture& captured() { return test::LogCapture::of("vantle_mixer::jack_io"); }

// A client with the given ports, active; closed at the end.
struct Client {
  Client(const std::string& name, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    jack_status_t status{};
    // JackNoStartServer makes the open fail instead of launching a server, so every client lands
    // on the fixture's server; a failed open throws rather than leaving a null handle.
    handle = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (handle == nullptr) throw std::runtime_error("cannot open " + name);
    for (const auto& port : inputs) jack_port_register(handle, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    for (const auto& port : outputs) {
      jack_port_register(handle, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    }
    // The client is activated before the constructor returns, so tests can connect its ports right
    // away.
    jack_activate(handle);
  }
  ~Client() { close(); }
  // Nulling the handle lets close run again, from the destructor after an explicit call, without
  // closing twice.
  void close() {
    if (handle != nullptr) jack_client_close(handle);
    handle = nullptr;
  }
  jack_client_t* handle = nullptr;
};

class ConnectionsOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    jack_.use_in_this_process();
    captured().clear();
  }

  // The connections of one port, as JACK lists them.
  std::vector<std::string> connections_of(jack_client_t* client, const std::string& port) {
    std::vector<std::string> names;
    // JACK gives a null-terminated array, or null when the port has no connections; both the loop
    // and the free allow for null.
    const char** list = jack_port_get_all_connections(client, jack_port_by_name(client, port.c_str()));
    for (const char** n = list; n != nullptr && *n != nullptr; ++n) names.emplace_back(*n);
    if (list != nullptr) jack_free(static_cast<void*>(list));
    return names;
  }

  test::JackServer jack_;
};

TEST_F(ConnectionsOnJack, ConnectionsMadeByHandComeBackOnTheNextClient) {
  Client daw("daw", {"rec_1", "rec_2"}, {"play_1"});
  std::vector<PortConnection> recorded;
  {
    // The scope makes desk close before the replacement opens under the same name, and makes the
    // recording happen while the connections still exist.
    Client desk("desk", {"mic_in", "loop_in"}, {"out_1", "out_2", "loop_out"});
    ASSERT_EQ(jack_connect(daw.handle, "daw:play_1", "desk:mic_in"), 0);
    ASSERT_EQ(jack_connect(daw.handle, "desk:out_1", "daw:rec_1"), 0);
    ASSERT_EQ(jack_connect(daw.handle, "desk:out_2", "daw:rec_2"), 0);
    ASSERT_EQ(jack_connect(daw.handle, "desk:out_1", "daw:rec_2"), 0);
    ASSERT_EQ(jack_connect(daw.handle, "desk:loop_out", "desk:loop_in"), 0);  // seen from both ends
    recorded = record_connections(desk.handle);
  }
  // Each entry holds desk's short port name, the far end's full name, a flag set where desk's port
  // is the source, and a flag set where both ends are desk's own, in which case the far end is
  // also short. The loopback appears once, though JACK reports it from both ports.
  EXPECT_THAT(recorded, UnorderedElementsAre(PortConnection{"mic_in", "daw:play_1", false, false},
                                             PortConnection{"out_1", "daw:rec_1", true, false},
                                             PortConnection{"out_1", "daw:rec_2", true, false},
                                             PortConnection{"out_2", "daw:rec_2", true, false},
                                             PortConnection{"loop_out", "loop_in", true, true}));

  // The next client lacks out_2; one connection is already there (autoconnect).
  Client next("desk", {"mic_in", "loop_in"}, {"out_1", "loop_out"});
  ASSERT_EQ(jack_connect(daw.handle, "desk:out_1", "daw:rec_1"), 0);
  // Five recorded minus the one on out_2 gives 4, so the connection that already existed counts as
  // restored.
  EXPECT_EQ(restore_connections(next.handle, recorded), 4u);
  EXPECT_THAT(connections_of(daw.handle, "daw:play_1"), ElementsAre("desk:mic_in"));
  EXPECT_THAT(connections_of(daw.handle, "daw:rec_1"), ElementsAre("desk:out_1"));
  EXPECT_THAT(connections_of(daw.handle, "daw:rec_2"), ElementsAre("desk:out_1"));
  EXPECT_THAT(connections_of(daw.handle, "desk:loop_in"), ElementsAre("desk:loop_out"));
  EXPECT_THAT(captured().lines(), ElementsAre("info jack connection desk:out_2 \u2192 daw:rec_2 dropped: desk:out_2 no longer exists",
                                              "info jack connections restored: 4"));
}

TEST_F(ConnectionsOnJack, AConnectionJackRefusesIsAWarningNamingBothPorts) {
  Client other("other", {"in"}, {"out"});
  // Recorded as if our input had been fed by "other:in", which JACK cannot connect
  // the wrong way round.
  const std::vector<PortConnection> recorded = {{"mic_in", "other:in", false, false},
                                                {"out_1", "other:in", true, false},
                                                {"out_1", "gone:port", true, false}};
  Client desk("desk", {"mic_in"}, {"out_1"});
  // Only out_1 → other:in is made. JACK refuses the first entry, which joins two inputs, and that
  // gives a warning; gone:port no longer exists, so its entry is dropped with an info line, logged
  // before the total.
  EXPECT_EQ(restore_connections(desk.handle, recorded), 1u);
  EXPECT_THAT(captured().lines(),
              ElementsAre(HasSubstr("warning jack connection other:in \u2192 desk:mic_in not restored: JACK error code"),
                          "info jack connection desk:out_1 \u2192 gone:port dropped: gone:port no longer exists",
                          "info jack connections restored: 1"));
}

TEST_F(ConnectionsOnJack, NothingRecordedNothingLogged) {
  Client desk("desk", {"mic_in"}, {"out_1"});
  EXPECT_TRUE(record_connections(desk.handle).empty());
  // Restoring an empty list counts zero and, like an empty recording, logs nothing, not even a
  // total.
  EXPECT_EQ(restore_connections(desk.handle, {}), 0u);
  EXPECT_TRUE(captured().lines().empty());
}

}  // namespace
}  // namespace vantle::engine
