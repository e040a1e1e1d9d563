#pragma once
// What the networking room takes from the base runtime.
#include "h/result.h"
#include "msg_db.h"
#include "ref_count.h"
