// The configuration as JSON (the runtime file, and the "config" member of a reload):
// read, validated, and for a valid one written in the stored layout and read back,
// which must give the same configuration: a setting that does not survive its own
// file is lost at the next start.
#include "config/config_json.hpp"
#include "config/validate.hpp"
#include "fuzz_support.hpp"

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::Config config;
  try {
    config = config::config_from_json_text(fuzz::text({data, size}));
  } catch (const std::exception&) {
    return 0;
  }
  if (config::validate_config(config)) return 0;
  fuzz::require_json_round_trip(config);
  return 0;
}
