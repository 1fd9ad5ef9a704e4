#pragma once
// Layer-1 shot annotation: batch shots, the batch request and its cache key, reply parsing,
// split-shot merge and degraded fallback, short-command context repair and the quality gate.
#include "velmora/pipeline/annotate_cache.hpp"
#include "velmora/pipeline/annotate_merge.hpp"
#include "velmora/pipeline/annotate_prompt.hpp"
#include "velmora/pipeline/annotate_quality.hpp"
#include "velmora/pipeline/annotate_records.hpp"
#include "velmora/pipeline/annotate_repair.hpp"
#include "velmora/pipeline/annotate_reply.hpp"
#include "velmora/pipeline/annotate_split.hpp"
