#pragma once
// Building messages in tests.
#include <string>

#include "model/model.h"

namespace tovix::model {

inline Message text_message(std::string id, std::string kind, std::string text) {
  Message m;
  m.id = std::move(id);
  m.kind = std::move(kind);
  m.text = std::move(text);
  return m;
}

}  // namespace tovix::model
