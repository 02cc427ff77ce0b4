#pragma once
// The base package in one include: errors, contexts, streams.
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
