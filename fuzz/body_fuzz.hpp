// What every body parser must hold whatever the input: no more names,
// values and files than the limit, a refusal never with a partial read
// passed as whole, and the same answer for the same bytes.
#pragma once

#include <cstdlib>
#include <string_view>

#include "inspect/body.hpp"

namespace brivel::fuzz {

// Small limits, so the fuzzer reaches them.
inline inspect::BodyLimits SmallBodyLimits() {
  inspect::BodyLimits l;
  l.maxFields = 64;
  l.maxDepth = 8;
  return l;
}

template <typename Parse>
void CheckBodyParser(std::string_view body, Parse parse) {
  const inspect::BodyLimits limits = SmallBodyLimits();
  const inspect::ParsedBody whole = parse(body, limits, false);
  if (whole.fields.size() + whole.names.size() + whole.files.size() > limits.maxFields) std::abort();
  for (const inspect::UploadedFile& f : whole.files) {
    if (f.head.size() > inspect::kFileHeadBytes) std::abort();
  }
  const inspect::ParsedBody again = parse(body, limits, false);
  if (again.error != whole.error || again.fields.size() != whole.fields.size()) std::abort();
  // Any prefix, read as cut by the inspection limit, never counts as
  // unterminated; the prefix of a body that parses is never refused (a body
  // longer than the limit is forwarded in part when the operator says so).
  for (size_t at : {body.size() / 2, body.size() - body.size() / 8}) {
    const inspect::ParsedBody cut = parse(body.substr(0, at), limits, true);
    if (cut.error == inspect::BodyError::kUnterminated) std::abort();
    if (whole.error == inspect::BodyError::kNone && cut.error != inspect::BodyError::kNone) std::abort();
  }
}

}  // namespace brivel::fuzz
