// Scene JSON: the stored scene file read at a restoring start-up, and a bare scene
// value (as "set_scene" carries it); whatever reads must write and read back the same.
#include "config/scene.hpp"
#include "fuzz_support.hpp"
#include "main/scene_keeper.hpp"
#include "util/json.hpp"

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text({data, size});
  try {
    const auto stored = app::parse_stored_scene(text);
    const auto again = app::parse_stored_scene(app::stored_scene_text(stored));
    if (!(again.channel_ids == stored.channel_ids && again.scene == stored.scene)) __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const auto scene = config::scene_from_json(json::parse(text));
    if (!(config::scene_from_json(config::scene_to_json(scene)) == scene)) __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
