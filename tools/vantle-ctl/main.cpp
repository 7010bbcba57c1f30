// vantle-ctl: the operator's command line for a running mixer's control plane. One
// command per control request; it waits only where the mixer answers.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common/program.hpp"
#include "confirm.hpp"
#include "config/config.hpp"
#include "link.hpp"
#include "meters.hpp"
#include "protocol/token.hpp"
#include "render.hpp"
#include "senders.hpp"
#include "util/error.hpp"
#include "util/udp.hpp"

namespace {

using vantle::Error;
using vantle::ctl::Answer;
using vantle::ctl::Clock;
using vantle::ctl::Command;
using vantle::ctl::Confirmation;
using vantle::ctl::Link;
using vantle::ctl::Reply;
using vantle::ctl::UsageError;
using vantle::json::Json;
using vantle::tools::failure;
using vantle::tools::usage_error;

// Shown above the commands in the help.
constexpr const char* kDescription =
    "vantle-ctl: operate a running vantle-mixer through its control port (JSON over UDP).\n"
    "\n"
    "Each command sends one control request, named after its operation with dashes\n"
    "(set-fader sends \"set_fader\"; loudness sends \"get_loudness\"). Arguments are\n"
    "checked before anything is sent.\n";

// Attached last in main, so it appears only in the main help and not in each command's help.
constexpr const char* kFooter =
    "Gains: decibels with \"dB\" (-6dB, \"-6 dB\", +3dB), -inf or -infdB for silence,\n"
    "or a linear factor of 0 or more (0.5). A negative number without dB is refused:\n"
    "-6 as a linear factor would turn the polarity over at +15.6 dB. --linear sends a\n"
    "linear factor as it stands, negative included; --invert turns any gain over.\n"
    "\n"
    "Changes are confirmed: after set-fader, set-pan, set-mute, set-master,\n"
    "set-relay-on, set-bus-dsp and set-scene vantle-ctl reads the live state back and\n"
    "checks the value it changed; an unknown channel, a change that did not take or a\n"
    "mixer that does not answer ends with status 1. Relay assignments, session delays,\n"
    "loudness resets and the JACK wiring do not show in the state: for them vantle-ctl\n"
    "checks that the mixer handled the request (it sends get-config behind it on the\n"
    "same socket; the mixer answers in order, so a refusal arrives first and silence\n"
    "means the request was not handled). --no-confirm sends a change and ends\n"
    "(set-bus-dsp, set-session-delay, reset-loudness and the JACK wiring still wait for\n"
    "a refusal). relay-heartbeat and relay-bye are sent and done, unless --confirm asks\n"
    "for the get-config check.\n"
    "\n"
    "Queries, reload-config and register-relay wait for the mixer's reply (2 s; the JACK\n"
    "queries 6 s; reload-config 15 s, the mixer answering a reload within 10 s).\n"
    "\n"
    "loudness shows each bus's loudness as the mixer measures it (EBU R 128):\n"
    "momentary, short-term and integrated in LUFS, loudness range in LU, the\n"
    "highest true peak in dBTP, and the frames its meters could not take;\n"
    "reset-loudness [BUS] starts a new programme on one bus or on all three.\n"
    "\n"
    "meters shows the meters file the mixer rewrites ten times a second (--file, by\n"
    "default the configuration's default meters_file) as dBFS bars with peak hold,\n"
    "until Ctrl-C; --json prints each reading as one line, --once one reading only.\n"
    "\n"
    "senders shows the remote senders from the diag.json the mixer keeps in its\n"
    "sidecar directory (--file, by default in $VANTLE_SIDECAR_DIR or\n"
    "/home/vantle/mixer-state): per sender its jitter buffer's fill against the target,\n"
    "clock drift, underruns, overruns, lost, late and concealed frames, resets,\n"
    "packets and the age of the last one; \"-\" where the mixer does not report a\n"
    "value. It refreshes once a second until Ctrl-C; --once shows one reading, --json\n"
    "prints the \"broadcasters\" list as one line and ends.\n"
    "\n"
    "Token: with --token-file (or CONTROL_TOKEN_FILE) every request, the checks\n"
    "included, carries the file's first line as its \"token\". A mixer that\n"
    "requires a token ignores a request without the right one: no reply comes.\n"
    "\n"
    "Output: tables and lists by default; with --json the reply exactly as received\n"
    "(--pretty indents it). get-state also asks for get-config to name the channels.\n"
    "get-full-config prints JSON that reload-config takes back.\n"
    "\n"
    "Exit status: 0 done; 1 the mixer refused the request, a change did not take\n"
    "effect, a reload failed, or no reply came in time; 2 a command-line error\n"
    "(unknown command, wrong arguments, an unreadable file, invalid JSON).\n"
    "\n"
    "Examples:\n"
    "  vantle-ctl get-state\n"
    "  vantle-ctl set-fader mic main -6dB\n"
    "  vantle-ctl set-fader mic main -inf\n"
    "  vantle-ctl set-master cue --linear -0.5\n"
    "  vantle-ctl set-mute mic monitor on\n"
    "  vantle-ctl set-bus-dsp cue '[{\"type\":\"echo\",\"delay_ms\":250,\"feedback\":0.4}]'\n"
    "  vantle-ctl jack-connect system:capture_1 vantle-mixer:mic_in\n"
    "  vantle-ctl get-full-config > mixer.json && vantle-ctl reload-config mixer.json\n"
    "  vantle-ctl --to 10.0.0.5:19997 --json get-jack-graph\n"
    "  vantle-ctl raw '{\"op\":\"get_state\"}'\n"
    "  vantle-ctl loudness\n"
    "  vantle-ctl reset-loudness main\n"
    "  vantle-ctl meters\n"
    "  vantle-ctl senders --once\n"
    "  vantle-ctl --token-file /etc/vantle/control-token set-master main 0.8\n";

// Used only when neither --timeout nor the command's own timeout applies.
constexpr int kDefaultWaitMs = 2000;
// Answered by every mixer after the requests before it: the proof that those were handled.
constexpr const char* kFence = R"({"op":"get_config"})";
// In confirm_change this is sent right behind the fence.
constexpr const char* kGetState = R"({"op":"get_state"})";

// "vantle-ctl set-fader CHANNEL BUS GAIN", for errors about a command's arguments.
std::string usage_of(const CLI::App& sub) {
  // Built from the positional options: required ones bare and optional ones in brackets, for
  // example "usage: vantle-ctl reset-loudness [BUS]".
  std::string usage = "usage: vantle-ctl " + sub.get_name();
  for (const auto* opt : sub.get_options()) {
    if (opt->get_positional()) usage += opt->get_required() ? " " + opt->get_name() : " [" + opt->get_name() + "]";
  }
  return usage;
}

// With a subcommand parsed, the message is prefixed with its name and followed by its usage; with
// none, only the message is shown.
int command_usage_error(const CLI::App& app, const std::string& message) {
  const auto subs = app.get_subcommands();
  if (subs.empty()) return usage_error(message);
  return usage_error(subs.front()->get_name() + ": " + message + "\n" + usage_of(*subs.front()));
}

// Output and waiting choices shared by show, confirm and confirm_change.
struct Settings {
  bool json = false;
  bool pretty = false;
  int wait_ms = kDefaultWaitMs;
};

// Gives the exit status of failure, with the wait in milliseconds named in the message.
int no_reply(const Link& link, const Settings& settings) {
  return failure("no reply from " + link.mixer().to_string() + " within " + std::to_string(settings.wait_ms) + " ms");
}

// Computed from the current time at each call, so each wait gets the full time again.
Clock::time_point deadline(const Settings& settings) { return Clock::now() + std::chrono::milliseconds(settings.wait_ms); }

// The channel ids in configuration order, which the scene's rows follow; none when
// the mixer does not say.
std::vector<std::string> channel_ids(Link& link, const Settings& settings) {
  // Any Error from sending or waiting leaves the list empty, so the state is still shown, only
  // without names. An id that is not a string becomes "?" so later ids keep their positions.
  std::vector<std::string> ids;
  try {
    link.send(kFence);
    if (auto config = link.await({"config"}, deadline(settings))) {
      auto channels = config->value.find("channels");
      if (channels != config->value.end() && channels->is_array()) {
        for (const auto& c : *channels) {
          ids.push_back(c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : "?");
        }
      }
    }
  } catch (const Error&) {
    ids.clear();
  }
  return ids;
}

// Prints a reply and gives the exit status it stands for.
int show(const Reply& reply, Link& link, const Settings& settings) {
  // The text is printed as it was received unless --pretty asks for indentation. An empty reply
  // prints nothing here.
  if (settings.json && !reply.text.empty()) {
    std::cout << (settings.pretty ? reply.value.dump(2) : reply.text) << "\n";
  }
  // An empty datagram comes back only because await was called with accept_empty.
  if (reply.text.empty()) return failure("the mixer's reply was empty: it could not write its answer as an object");
  const Json& v = reply.value;
  if (reply.kind == "error") {
    auto message = v.find("message");
    return failure("the mixer refused: " +
                   (message != v.end() && message->is_string() ? message->get<std::string>() : v.dump()));
  }
  // Success must be exactly true; a missing "success" also counts as a failed reload.
  if (reply.kind == "reload_result" && v.value("success", Json()) != Json(true)) {
    auto error = v.find("error");
    return failure("reload failed: " + (error != v.end() && error->is_string() ? error->get<std::string>() : v.dump()));
  }
  // A full_config object with just one member is taken to mean the configuration could not be
  // converted.
  if (reply.kind == "full_config" && v.size() == 1) {
    return failure("the mixer could not convert its configuration to JSON");
  }
  // With --json the reply has already been printed, so rendering is skipped; refusals above still
  // give status 1.
  if (settings.json) return 0;
  if (reply.kind == "state") {
    // Rendering a state costs one more round trip on the same link, to fetch the channel names.
    std::cout << vantle::ctl::render_state(v, channel_ids(link, settings));
  } else {
    std::cout << vantle::ctl::render_reply(v);
  }
  return 0;
}

// Sends the fence and waits for it (or for an earlier refusal).
int confirm(Link& link, const Settings& settings) {
  // Waits for both kinds because a refusal of the earlier request comes before the config reply;
  // whichever arrives first decides the outcome.
  link.send(kFence);
  auto reply = link.await({"error", "config"}, deadline(settings));
  if (!reply) return no_reply(link, settings);
  if (reply->kind == "error") return show(*reply, link, settings);
  return 0;
}

// Sends the fence and a get_state, waits for both (or for an earlier refusal) and
// compares the value `request` changed with what the state shows.
int confirm_change(Link& link, const Settings& settings, const Json& request) {
  // Both requests go out before any wait, and one deadline covers both replies. They may arrive in
  // either order, and a second reply of the same kind replaces the first.
  link.send(kFence);
  link.send(kGetState);
  std::optional<Reply> config;
  std::optional<Reply> state;
  const auto until = deadline(settings);
  while (!config || !state) {
    auto reply = link.await({"error", "config", "state"}, until);
    if (!reply) return no_reply(link, settings);
    if (reply->kind == "error") return show(*reply, link, settings);
    (reply->kind == "config" ? config : state) = std::move(reply);
  }
  if (auto problem = vantle::ctl::unconfirmed(request, config->value, state->value)) {
    return failure("the change did not take effect: " + *problem);
  }
  return 0;
}

// The command line with each silence word ("-inf dB") marked as a value, in the
// reversed order CLI11 takes a vector in.
std::vector<std::string> marked_arguments(int argc, char** argv) {
  // argv[0] is skipped; only words that is_silence_word accepts are changed.
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    args.push_back(vantle::ctl::is_silence_word(argv[i]) ? vantle::ctl::marked_value(argv[i]) : argv[i]);
  }
  return args;
}

}  // namespace

// Parses the command line, runs meters or senders without contacting the mixer, builds and
// size-checks the request, sends it, then waits for a reply or a confirmation as the command
// requires.
int main(int argc, char** argv) {
  vantle::tools::set_program_name("vantle-ctl");
  CLI::App app{kDescription, "vantle-ctl"};
  app.set_version_flag("-V,--version", "vantle-ctl " VANTLE_VERSION);
  // Zero subcommands are allowed, so a missing or unknown command is reported in this program's
  // own words below.
  app.require_subcommand(0, 1);
  // Extras are kept so that an unknown command is named in our own words.
  app.allow_extras();

  // The default address; --to or VANTLE_CTL_TO replaces it.
  std::string to = "127.0.0.1:19997";
  Settings settings;
  bool confirm_wanted = false;
  bool no_confirm = false;
  app.add_option("--to", to, "The mixer's control address (default 127.0.0.1:19997)")
      ->envname("VANTLE_CTL_TO")
      ->type_name("HOST:PORT");
  auto* timeout_opt = app.add_option("--timeout", settings.wait_ms, "How long to wait for the mixer's answer")
                          ->type_name("MS")
                          ->check(CLI::Range(1, 3'600'000).description(""));
  app.add_flag("--json", settings.json, "Print the mixer's reply as received");
  app.add_flag("--pretty", settings.pretty, "With --json: indent the reply");
  app.add_flag("--confirm", confirm_wanted,
               "relay-heartbeat, relay-bye, raw: check that the mixer handled them (changes are checked anyway)");
  app.add_flag("--no-confirm", no_confirm, "Send a change and end, without checking that it took effect");
  std::string token_file;
  auto* token_file_opt =
      app.add_option("--token-file", token_file,
                     "Send the first line of this file as the \"token\" of every request (for a mixer started with "
                     "--control-token-file)")
          ->envname("CONTROL_TOKEN_FILE")
          ->type_name("PATH");

  // The three vectors run parallel to commands(). They are sized before any option binds to their
  // elements, so the references CLI11 holds never move; values[i] is resized before the options
  // bind to values[i][a].
  const auto& all = vantle::ctl::commands();
  std::vector<std::vector<std::string>> values(all.size());
  std::vector<std::vector<CLI::Option*>> value_options(all.size());
  std::vector<vantle::ctl::GainForm> gain_forms(all.size());
  std::vector<CLI::App*> subcommands;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto* sub = app.add_subcommand(all[i].name, all[i].summary);
    sub->allow_extras(false);
    // fallthrough lets the main options, such as --json, follow the command word.
    sub->fallthrough();
    values[i].resize(all[i].args.size());
    for (std::size_t a = 0; a < all[i].args.size(); ++a) {
      auto* option = sub->add_option(all[i].args[a].name, values[i][a], all[i].args[a].help);
      option->required(!all[i].args[a].optional);
      value_options[i].push_back(option);
    }
    // Only commands that take a GAIN get --linear and --invert, so these flags are refused
    // elsewhere.
    if (vantle::ctl::takes_gain(all[i])) {
      sub->add_flag("--linear", gain_forms[i].linear, "GAIN is a linear factor, negative allowed (a polarity flip)");
      sub->add_flag("--invert", gain_forms[i].invert, "Turn the gain's polarity over (times -1)");
    }
    subcommands.push_back(sub);
  }
  std::string raw_text;
  bool raw_wait = false;
  auto* raw = app.add_subcommand("raw", "Send a JSON request as it stands; waits when its op has a reply");
  raw->allow_extras(false);
  raw->fallthrough();
  raw->add_option("JSON", raw_text, "The request, e.g. '{\"op\":\"get_state\"}'")->required();
  raw->add_flag("--wait", raw_wait, "Wait for a reply whatever the op");

  vantle::ctl::MetersOptions meters_options;
  // The default is the meters_file of a default-built configuration and also appears in the
  // option's help.
  meters_options.file = vantle::config::Config{}.meters_file;
  auto* meters = app.add_subcommand("meters", "Show the live meters of every channel and bus (dBFS bars, peak hold)");
  meters->allow_extras(false);
  meters->fallthrough();
  meters->add_option("--file", meters_options.file, "The mixer's meters file (default " + meters_options.file + ")")
      ->type_name("PATH");
  meters->add_flag("--once", meters_options.once, "Show one reading and end");

  vantle::ctl::SendersOptions senders_options;
  senders_options.file = vantle::ctl::default_diag_file();
  auto* senders =
      app.add_subcommand("senders", "Show the remote senders and their jitter buffers (fill, drift, losses)");
  senders->allow_extras(false);
  senders->fallthrough();
  senders
      ->add_option("--file", senders_options.file,
                   "The mixer's diag.json (default: in $VANTLE_SIDECAR_DIR, or /home/vantle/mixer-state)")
      ->type_name("PATH");
  senders->add_flag("--once", senders_options.once, "Show one reading and end");

  // Set last, so the commands' own help stays short.
  app.footer(kFooter);

  try {
    // The marked words get past CLI11's option parsing; they are unmarked later, when each
    // argument is read.
    auto args = marked_arguments(argc, argv);
    app.parse(args);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Parse errors are reported with the parsed command's usage line when there is one.
    return command_usage_error(app, e.what());
  }

  if (!app.remaining().empty()) {
    // The marked form still shows which word was typed, while `first` is the form used in
    // messages.
    const std::string given = app.remaining().front();  // a silence word still marked: no option
    const std::string first = vantle::ctl::unmarked_value(given);
    if (app.get_subcommands().empty() && !given.empty() && given.front() != '-') {
      std::string hint;
      std::string dashed = first;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      // For example, "set_fader" gets the hint "did you mean set-fader?", but only when the dashed
      // form is a known command.
      if (dashed != first && vantle::ctl::find_command(dashed)) hint = " (did you mean " + dashed + "?)";
      return usage_error("unknown command '" + first + "'" + hint);
    }
    if (!given.empty() && given.front() == '-') return command_usage_error(app, "unknown option '" + first + "'");
    return command_usage_error(app, "unexpected argument '" + first + "'");
  }
  if (app.get_subcommands().empty()) return usage_error("no command given");
  // meters and senders only read files, so they run before the token is read or any request is
  // built.
  if (meters->parsed()) {
    meters_options.json = settings.json;
    return vantle::ctl::run_meters(meters_options);
  }
  if (senders->parsed()) {
    senders_options.json = settings.json;
    return vantle::ctl::run_senders(senders_options);
  }

  std::optional<std::string> token;
  // The token file is read only when the option was given.
  if (token_file_opt->count() > 0) {
    try {
      token = vantle::protocol::read_token_file(token_file);
    } catch (const Error& e) {
      return usage_error("--token-file: " + e.joined());
    }
  }

  const Command* command = nullptr;
  Json request;
  std::string bytes;
  // A raw request that names its own token (a test of the mixer's check) keeps it.
  bool as_is = !token;
  try {
    if (raw->parsed()) {
      // A text that is not JSON throws UsageError, caught below. JSON that the strict reader
      // refuses gives no value, so command stays null and nothing is awaited unless --wait is
      // given.
      auto value = vantle::ctl::parse_raw(raw_text);
      // The raw text is sent exactly as given, not re-encoded.
      bytes = raw_text;
      if (!as_is) as_is = vantle::ctl::names_token(raw_text);
      if (value && value->is_object()) {
        auto op = value->find("op");
        // A raw request with a known op waits and confirms like that command's answer.
        if (op != value->end() && op->is_string()) command = vantle::ctl::find_op(op->get<std::string>());
      }
    } else {
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (subcommands[i]->parsed()) {
          command = &all[i];
          // Optional arguments come last: those left out are cut off.
          std::vector<std::string> given = values[i];
          while (!given.empty() && value_options[i][given.size() - 1]->count() == 0) given.pop_back();
          // build_request throws UsageError for a bad argument; the error is reported with this
          // command's usage.
          request = vantle::ctl::build_request(all[i], given, gain_forms[i]);
          bytes = vantle::ctl::encode_request(request);
        }
      }
    }
    // What goes out, the token included, must fit in what the mixer reads.
    vantle::ctl::check_request_size(as_is ? bytes : vantle::ctl::with_token(bytes, *token));
  } catch (const UsageError& e) {
    return command_usage_error(app, e.what());
  }
  // A command's own timeout applies only when --timeout was not given: reload-config, for example,
  // gets its 15 s.
  if (timeout_opt->count() == 0 && command != nullptr && command->timeout_ms > 0) settings.wait_ms = command->timeout_ms;

  // An address that cannot be split into host and port is a usage error, status 2.
  auto host_port = vantle::net::split_host_port(to);
  if (!host_port) return usage_error(vantle::tools::host_port_expected("--to", to));

  try {
    // Resolving, creating the socket and connecting can each throw Error, which the catch below
    // turns into status 1.
    Link link(vantle::net::resolve(host_port->first, host_port->second), token);
    if (as_is) {
      link.send_as_is(bytes);
    } else {
      link.send(bytes);
    }
    const Answer answer = command != nullptr ? command->answer : Answer::kNone;
    // A raw request with --wait waits whatever its op is.
    if (answer == Answer::kReply || (raw->parsed() && raw_wait)) {
      std::vector<std::string> kinds;
      // A refusal is shown whatever was asked: the mixer has said no.
      if (answer == Answer::kReply && !raw_wait) kinds = {command->reply_kind, "error"};
      // With --wait, `kinds` is empty, so a reply of any kind ends the wait. Empty datagrams are
      // accepted so that show can report them.
      auto reply = link.await(kinds, deadline(settings), true);
      if (!reply) return no_reply(link, settings);
      return show(*reply, link, settings);
    }
    // No check applies to raw requests or with --no-confirm.
    const Confirmation check =
        command != nullptr && !raw->parsed() && !no_confirm ? vantle::ctl::confirmation_of(command->op) : Confirmation::kNone;
    if (check == Confirmation::kState) return confirm_change(link, settings, request);
    // An op that answers only with errors is still checked through the fence under --no-confirm,
    // so a refusal is not missed; --confirm forces the same check on anything else.
    if (check == Confirmation::kHandled || answer == Answer::kErrorOnly || confirm_wanted) return confirm(link, settings);
    return 0;
  } catch (const Error& e) {
    // Errors from the socket or the network end with status 1, and their context is joined into
    // one message.
    return failure(e.joined());
  }
}
