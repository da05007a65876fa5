#pragma once
// The turn engine's side of the phone's streams: the headers of the watch
// streams (hub/watch_session.h, hub/watch_list.h), of the turn streams
// (send_message in hub/send.h, new_session in hub/new_chats.h) and of the
// live-session housekeeping (hub/housekeeping.h).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "hub/housekeeping.h"
#include "hub/live.h"
#include "hub/new_chats.h"
#include "hub/refusals.h"
#include "hub/send.h"
#include "hub/watch_list.h"
#include "hub/watch_session.h"
#include "json/value.h"
#include "lib/request_checks.h"
#include "lib/requested.h"
#include "model/model.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

