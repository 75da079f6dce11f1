// The shared layer every module includes.
#pragma once

#include "args.h"
#include "classdef.h"
#include "coro.h"
#include "log.h"
#include "pyutil.h"
