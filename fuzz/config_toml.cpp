// The legacy TOML configuration as start-up migrates it: parsed by toml++ as the
// library ships (its assertions off, as in the packaged library), converted,
// validated, and then stored as JSON, which must read back as the same configuration.
#include "config/config_json.hpp"
#include "config/storage.hpp"
#include "config/validate.hpp"
#include "fuzz_support.hpp"

#if !defined(NDEBUG)
// With NDEBUG unset the library's header code asserts on inputs the shipped library
// reports as parse errors; those faults are the library's, not ours.
#error "fuzz the TOML path with NDEBUG, as the library ships"
#endif

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::Config config;
  try {
    config = config::config_from_toml_text(fuzz::text({data, size}));
  } catch (const std::exception&) {
    return 0;
  }
  if (config::validate_config(config)) return 0;
  fuzz::require_json_round_trip(config);
  return 0;
}
