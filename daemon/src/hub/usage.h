#pragma once
// Agents' usage windows (rate limits) as the phone shows them: one record,
// defined once in hub/usage_limit.h.
#include "hub/usage_limit.h"
