#pragma once
// The base package in one include: errors, contexts, streams and files, the process log, flags,
// quoting and time.
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
