// cirrad_util.h - the common header every program includes: log statement,
// locks and thread pools, settings, the progress record of a transfer,
// naming rules and file hashing.
#ifndef CIRRAD_UTIL_H_
#define CIRRAD_UTIL_H_

#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "file_rules.h"
#include "progress_status.h"

#endif  // CIRRAD_UTIL_H_
