// The two answers of the app-usage endpoints. The first byte picks the reader: the settings
// envelope (refused with a reader message or read) or the upload's acknowledgement (which
// reads anything, as zeros when it cannot).
#include "core/error.h"
#include "fuzz_support.h"
#include "sync/app_usage.h"

namespace usage = agent::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body = agent::fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    usage::AppUsageAck ack = usage::parse_app_usage_ack(body);
    (void)ack;
    return 0;
  }
  try {
    usage::AppUsageSettingsDto dto = usage::parse_app_usage_settings_envelope(body);
    (void)usage::switches_from(dto);
  } catch (const agent::Error& e) {
    FUZZ_CHECK(*e.what() != '\0');
  }
  return 0;
}
