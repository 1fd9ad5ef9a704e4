#pragma once
// Layer-1 shot annotation: batch shots, the batch request and its cache key, reply parsing,
// split-shot merge and degraded fallback, short-command context repair and the quality gate.
#include "velmora/pipeline/annotate/cache.hpp"
#include "velmora/pipeline/annotate/merge.hpp"
#include "velmora/pipeline/annotate/prompt.hpp"
#include "velmora/pipeline/annotate/quality.hpp"
#include "velmora/pipeline/annotate/records.hpp"
#include "velmora/pipeline/annotate/repair.hpp"
#include "velmora/pipeline/annotate/reply.hpp"
#include "velmora/pipeline/annotate/split.hpp"
