/*
 * Serialises a phone error as a JSON object with "code" and "error".
 */
#include "lib/phone_error.h"

namespace tovix::core {

json::Value PhoneError::to_json() const {
  json::Value out = json::Value::object();
  out["code"] = std::string(code);
  out["error"] = text.to_json();
  return out;
}

}  // namespace tovix::core
