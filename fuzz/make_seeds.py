#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/): small valid
messages of each kind, a few exchanges, and known hard cases. Run it again after
changing it; the files are checked in."""
import json
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
SEP = b"\xff\xf0\xff"  # fuzz::kSeparator


def write(target, seeds):
    directory = ROOT / target
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name, data in seeds.items():
        (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# --- relay and sender datagrams --------------------------------------------------------
def register(version, name):
    n = name.encode()
    return bytes([1, version, len(n)]) + n


def register_tx(version, channels, name):
    n = name.encode()
    return bytes([16, version, channels, len(n)]) + n


def session(tag, sid):
    return bytes([tag]) + struct.pack("<I", sid)


def audio_tx(sid, seq, channels, frames):
    samples = [int(8000 * ((i % 7) - 3) / 3) for i in range(frames * channels)]
    return bytes([19]) + struct.pack("<IIB", sid, seq, channels) + struct.pack(f"<{len(samples)}h", *samples)


def exchange(*steps):
    """Steps of (peer, advance in 50 ms units, datagram)."""
    return SEP.join(bytes([(advance << 1) | peer]) + datagram for peer, advance, datagram in steps)


RELAY, SENDER = 0, 1
FIRST_RELAY, FIRST_SENDER = 1, 0x80000000
write("broadcast_datagrams", {
    "register": exchange((RELAY, 0, register(2, "studio-a"))),
    "register-v1": exchange((RELAY, 0, register(1, "booth"))),
    "register-bad-version": exchange((RELAY, 0, register(9, "x"))),
    "relay-life": exchange((RELAY, 0, register(2, "studio-a")), (RELAY, 20, session(5, FIRST_RELAY)),
                           (RELAY, 20, session(5, FIRST_RELAY)), (RELAY, 1, session(7, FIRST_RELAY))),
    "relay-timeout": exchange((RELAY, 0, register(2, "studio-a")), (RELAY, 120, session(5, FIRST_RELAY))),
    "ping-from-elsewhere": exchange((RELAY, 0, register(2, "r")), (SENDER, 10, session(5, FIRST_RELAY)),
                                    (SENDER, 1, session(7, FIRST_RELAY))),
    "sender-life": exchange((SENDER, 0, register_tx(2, 2, "studio")),
                            (SENDER, 0, audio_tx(FIRST_SENDER, 0, 2, 32)),
                            (SENDER, 0, audio_tx(FIRST_SENDER, 1, 2, 32)),
                            (SENDER, 0, audio_tx(FIRST_SENDER, 1, 2, 32)),
                            (SENDER, 1, audio_tx(FIRST_SENDER, 2, 2, 17)),
                            (SENDER, 1, session(7, FIRST_SENDER))),
    "sender-mono": exchange((SENDER, 0, register_tx(2, 1, "phone")), (SENDER, 0, audio_tx(FIRST_SENDER, 5, 1, 32)),
                            (SENDER, 70, audio_tx(FIRST_SENDER, 6, 1, 32))),
    "sender-unknown": exchange((SENDER, 0, register_tx(2, 2, "nobody")), (SENDER, 0, register_tx(2, 1, "studio"))),
    "both": exchange((RELAY, 0, register(2, "studio-a")), (SENDER, 0, register_tx(1, 2, "studio")),
                     (SENDER, 0, audio_tx(FIRST_SENDER, 0, 2, 32)), (RELAY, 10, session(5, FIRST_RELAY))),
    "short": exchange((RELAY, 0, bytes([1])), (RELAY, 0, bytes([1, 2, 9, 0x61])), (RELAY, 0, bytes([5, 1])),
                      (SENDER, 0, bytes([19, 0, 0, 0])), (SENDER, 0, bytes([16, 2, 2]))),
    # The mixer's own datagrams, as relays and senders decode them.
    "replies": exchange((RELAY, 0, bytes([2, 2]) + struct.pack("<IIBH", 1, 48000, 2, 160)),
                        (RELAY, 0, bytes([17, 2]) + struct.pack("<IIBHH", FIRST_SENDER, 48000, 2, 160, 0)),
                        (RELAY, 0, bytes([3, 2])), (RELAY, 0, session(6, 1)),
                        (RELAY, 0, bytes([4]) + struct.pack("<II", 1, 7) + bytes(64)),
                        (RELAY, 0, bytes([8, 1]) + struct.pack("<I", 7) + bytes(64))),
})

# --- control requests ---------------------------------------------------------------------
def requests(*objects):
    return b"\0".join(json.dumps(o, separators=(",", ":")).encode() for o in objects)


SCENE = {"name": "s", "channels": [
    {"main": 1.0, "monitor": 0.5, "cue": 0.0, "main_muted": 0.0, "monitor_muted": 1.0, "cue_muted": 0.0, "pan": -0.5},
    {"main": 0.7, "monitor": 0.0, "cue": 1.0, "main_muted": 0.0, "monitor_muted": 0.0, "cue_muted": 0.0}],
    "main_gain": 1.0, "monitor_gain": 0.8, "cue_gain": 1.0, "main_relay_gain": 1.0, "main_relay_on": True,
    "monitor_relay_gain": 1.0, "monitor_relay_on": False, "cue_relay_gain": 0.5, "cue_relay_on": True,
    "main_dsp_plugins": [{"type": "low_pass", "freq_hz": 9000.0, "q": 0.7}],
    "monitor_dsp_plugins": [], "cue_dsp_plugins": [{"type": "delay", "delay_ms": 20.0, "feedback": 0.3, "mix": 0.5}]}
PLUGINS = [{"type": "echo", "delay_ms": 120.0, "feedback": 0.4, "mix": 0.3},
           {"type": "reverb", "wet_mix": 0.2, "decay": 0.5}, {"type": "high_pass", "freq_hz": 80.0}]
CONFIG = {"channels": [{"id": "mic", "label": "Host", "kind": "mono", "main_gain": 0.8}, {"id": "tape"}],
          "buses": {"main_dsp": {"plugins": [{"type": "delay", "delay_ms": 12.5}]}},
          "ingest": {"slot_count": 2, "sender": [{"name": "remote", "channels": 2, "start_slot": 0}]}}
write("control_requests", {
    "queries": requests({"op": "get_config"}, {"op": "get_full_config"}, {"op": "get_state"},
                        {"op": "get_midi_state"}, {"op": "get_jack_graph"}),
    "faders": requests({"op": "set_fader", "channel": "mic", "bus": "monitor", "gain": 0.5},
                       {"op": "set_pan", "channel": "tape", "pan": -2},
                       {"op": "set_mute", "channel": "mic", "bus": "cue", "muted": True},
                       {"op": "set_master", "bus": "main", "gain": 0.9},
                       {"op": "set_relay_on", "feed": "cue", "on": False}, {"op": "get_state"}),
    "scene": requests({"op": "set_scene", "scene": SCENE}, {"op": "get_state"}),
    "bus-dsp": requests({"op": "set_bus_dsp", "bus": "monitor", "plugins": PLUGINS},
                        {"op": "set_bus_dsp", "bus": "main", "plugins": [{"type": "delay", "delay_ms": 9000}]}),
    "relays": requests({"op": "register_relay", "name": "far"}, {"op": "set_relay_assignment", "name": "far", "feed": "cue"},
                       {"op": "set_relay_assignment_default", "name": "near", "feed": "monitor"},
                       {"op": "set_session_delay", "name": "far", "delay_ms": 250},
                       {"op": "relay_heartbeat", "name": "far"}, {"op": "relay_bye", "name": "far"}),
    "reload": requests({"op": "reload_config", "config": CONFIG}),
    "loudness": requests({"op": "get_loudness"}, {"op": "reset_loudness", "bus": "main"},
                         {"op": "reset_loudness", "bus": "booth"}, {"op": "reset_loudness"}, {"op": "get_loudness"}),
    "jack": requests({"op": "jack_connect", "src": "system:capture_1", "dst": "vantle-mixer:in_mic_L"},
                     {"op": "get_available_ports"}),
    "wrong": b'{"op":"set_fader","channel":"mic","channel":"tape"}\0{"op":1}\0[{"op":"get_state"}]\0{"op":"get_state"} x',
})

# --- OSC packets -------------------------------------------------------------------------
def osc_string(s):
    b = s.encode() + b"\0"
    return b + b"\0" * (-len(b) % 4)


def osc_message(address, *args):
    tags = "," + "".join("i" if isinstance(a, int) else "f" for a in args)
    body = b"".join(struct.pack(">i", a) if isinstance(a, int) else struct.pack(">f", a) for a in args)
    return osc_string(address) + osc_string(tags) + body


def osc_bundle(*elements):
    return osc_string("#bundle") + struct.pack(">Q", 1) + b"".join(struct.pack(">i", len(e)) + e for e in elements)


write("osc_packets", {
    "fader": osc_message("/strip/fader", 1, 0.5),
    "gain": osc_message("/strip/gain", 2, -6.0) + SEP + osc_message("/strip/gain", 1, float("-inf")),
    "mute": osc_message("/strip/mute", 1, 1) + SEP + osc_message("/master/gain", 0.8),
    "bundle": osc_bundle(osc_message("/strip/fader", 1, 0.3), osc_bundle(osc_message("/strip/mute", 2, 0)),
                         osc_message("/master/fader", 0.9)),
    "nested": osc_bundle(osc_bundle(osc_bundle(osc_message("/master/gain", 0.25)))),
    "nan": osc_message("/strip/fader", 1, float("nan")),
    "cut-bundle": osc_bundle(osc_message("/strip/fader", 1, 0.3))[:-3],
    "target": b"127.0.0.1:3819",
})

# --- MIDI datagrams -----------------------------------------------------------------------
def note(n, velocity=100, advance=0):
    return bytes([advance, 0x90, n, velocity])


C = {"C4": 60, "D4": 62, "E4": 64, "C5": 72, "D5": 74, "C6": 84, "D6": 86, "E6": 88, "F6": 89, "G6": 91,
     "C7": 96, "D7": 98, "C8": 108, "D8": 110}
write("midi_datagrams", {
    "select-and-nudge": SEP.join([note(C["C4"]), note(C["D5"]), note(C["C6"]), note(C["C6"]), note(C["E6"]),
                                  note(C["F6"]), note(C["D6"])]),
    "transport": SEP.join([note(C["D4"]), note(C["C7"]), note(C["D7"], advance=70), note(C["C7"])]),
    "navigation": SEP.join([note(C["E4"]), note(C["D8"]), note(C["C8"], velocity=0), bytes([0, 0x80, 108, 64])]),
    "running": SEP.join([bytes([0, 0x90, 60, 100, 72, 100]), bytes([0, 0xF8]), bytes([0, 0x91, 60])]),
    "note-name": b"C#4",
})

# --- configuration JSON and TOML -----------------------------------------------------------
DEMO = (pathlib.Path(__file__).resolve().parent.parent / "scripts" / "demo-config.json").read_bytes()
FULL_JSON = json.dumps({
    "jack_name": "studio-b", "control_port": 20001, "ramp_ms": 40,
    "channels": [{"id": "mic", "label": "Host", "kind": "mono", "main_gain": 0.8, "main_muted": True, "pan": -1.0,
                  "ingest_slot": 2}, {"id": "phone"}],
    "buses": {"main": ["pgm_l", "pgm_r"], "cue_relay_on": False,
              "main_dsp": {"plugins": [{"type": "low_pass", "freq_hz": 12000.0}, {"type": "echo", "mix": 0.5}]},
              "cue_dsp": {"plugins": [{"type": "delay", "delay_ms": 12.5}]}},
    "autoconnect": [{"src": "system:capture_1", "dst": "studio-b:mic_in"}],
    "ingest": {"slot_count": 4, "sender": [{"name": "remote", "channels": 2, "start_slot": 0}]},
    "local_relay_sink": [{"name": "booth", "ports": ["booth_l", "booth_r"], "default_bus": "cue"}],
    "midi": {"listen_port": 20999, "osc_feedback_port": 8000, "mode_keys": {"C4": "fader", "C#4": "mute"}},
    "multicast": {"enabled": True, "ttl": 3}}, indent=1)
write("config_json", {
    "demo": DEMO,
    "full": FULL_JSON,
    "minimal": '{"channels": []}',
    "duplicate": '{"channels": [], "channels": []}',
    "deep": "[" * 70 + "]" * 70,
})
FULL_TOML = """# studio B desk
jack_name = "studio-b"
control_port = 20001
ramp_ms = 40

[[channels]]
id = "mic"
label = "Host"
kind = "mono"
main_gain = 0.8
main_muted = true
pan = -1
ingest_slot = 2

[[channels]]
id = "phone"

[buses]
main = ["pgm_l", "pgm_r"]
cue_relay_on = false

[[buses.main_dsp.plugins]]
type = "low_pass"
freq_hz = 12000

[[buses.cue_dsp.plugins]]
type = "delay"
delay_ms = 12.5

[[autoconnect]]
src = "system:capture_1"
dst = "studio-b:mic_in"

[ingest]
slot_count = 4

[[ingest.sender]]
name = "remote"
channels = 2
start_slot = 0

[[local_relay_sink]]
name = "booth"
ports = ["booth_l", "booth_r"]
default_bus = "cue"

[midi]
listen_port = 20999
osc_feedback_port = 8000

[midi.mode_keys]
C4 = "fader"
"C#4" = "mute"

[multicast]
enabled = true
ttl = 3
"""
write("config_toml", {
    "full": FULL_TOML,
    "minimal": "channels = []\n",
    "bom-and-date": "\ufeffchannels = []\nupdated = 2024-05-01T10:00:00Z\n",
    "nan": '[[channels]]\nid = "a"\npan = nan\n',
    "deep": "a = " + "[" * 70 + "]" * 70 + "\n",
    # Inputs that reach an assertion or an unreachable point inside toml++ 3.3.0 when
    # it is compiled with its assertions on; the shipped library reports parse errors.
    "toml-known-fault-1": "\u0173",
    "toml-known-fault-2": "d=2024-05-01T:",
    "toml-known-fault-3": b"[\x01",
})

# --- scene JSON ----------------------------------------------------------------------------
write("scene_json", {
    "stored": json.dumps({"channel_ids": ["mic", "tape"], "scene": SCENE}, indent=2) + "\n",
    "bare": json.dumps(SCENE),
    "ids-mismatch": json.dumps({"channel_ids": ["mic"], "scene": SCENE}),
    "huge-number": json.dumps(dict(SCENE, main_gain=1e39)),
})

# --- JACK tool output ------------------------------------------------------------------------
CONNECTIONS = """system:capture_1
   vantle-mixer:in_mic_L
   Ardour:Audio 1/audio_in 1
system:capture_2
system:playback_1
   vantle-mixer-wire:out_1
vantle-mixer:in_mic_L
   system:capture_1
vantle-mixer-wire:out_1
   system:playback_1
"""
PROPERTIES = """system:capture_1
\tproperties: output,physical,terminal,
system:capture_2
\tproperties: output,physical,terminal,
system:playback_1
\tproperties: input,physical,terminal,
vantle-mixer:in_mic_L
\tproperties: input,
vantle-mixer-wire:out_1
\tproperties: output,
Ardour:Master/audio_out 1
\tproperties: output,
"""
write("jack_tool_output", {
    "both": CONNECTIONS + "\0" + PROPERTIES,
    "connections-only": CONNECTIONS,
    "properties-only": "\0" + PROPERTIES,
    "odd": b"no-colon\n   :x\n\xff\xfe:port\n\tproperties: \n:\n",
})
