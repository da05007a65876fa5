#pragma once
// Readable failure messages for the custom-agent tests.
#include <ostream>

#include "custom/draft.h"

namespace tovix::custom {

inline void PrintTo(const ControlErrorBody& body, std::ostream* out) {
  *out << "{" << body.step << ", " << body.code << ", " << body.detail.value_or("(none)") << "}";
}

}  // namespace tovix::custom
