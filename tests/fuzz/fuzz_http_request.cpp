// Raw bytes through request framing, the classifier and the browser parser.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  voxal::fuzzing::run_raw_request(data, size);
  return 0;
}
