#pragma once
// What the networking room takes from the base runtime.
#include "channel_slots.h"
#include "events.h"
#include "h/result.h"
#include "msg.h"
#include "msg_db.h"
#include "ref_count.h"
#include "thread_mgr.h"
#include "thread_wrapper.h"
#include "timer.h"
#include "wdn.h"
