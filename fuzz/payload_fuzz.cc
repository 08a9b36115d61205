// Payload records over arbitrary JSON. Whatever decodes must encode to a
// value that decodes again to the same record; decoding a copy by move
// must give the same outcome as decoding by reference.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/protocol.h"

namespace {

using tovra::json::Value;

template <class R>
void round_trip(const Value& v) {
  auto by_ref = tovra::record::decode<R>(v);
  auto by_move = tovra::record::decode<R>(Value(v));
  if (by_ref.has_value() != by_move.has_value()) __builtin_trap();
  if (!by_ref) {
    if (by_ref.error() != by_move.error()) __builtin_trap();
    return;
  }
  Value encoded = tovra::record::encode(*by_ref);
  if (tovra::record::encode(std::move(*by_move)) != encoded) __builtin_trap();
  auto again = tovra::record::decode<R>(encoded);
  if (!again || tovra::record::encode(*again) != encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  round_trip<ExecPayload>(*v);
  round_trip<ExecResult>(*v);
  round_trip<FilePayload>(*v);
  round_trip<FileResult>(*v);
  round_trip<ListFilesPayload>(*v);
  round_trip<FileInfoResult>(*v);
  round_trip<FindFilesPayload>(*v);
  round_trip<SearchPayload>(*v);
  round_trip<SearchMatchResult>(*v);
  round_trip<PtyCreatePayload>(*v);
  round_trip<PtyInputPayload>(*v);
  round_trip<PtyResizePayload>(*v);
  round_trip<PtyClosePayload>(*v);
  round_trip<ComputerActionPayload>(*v);
  round_trip<ComputerStatusPayload>(*v);
  round_trip<InfoPayload>(*v);
  return 0;
}
