#pragma once
// The layer-1.6 speaker backfill and its character map document.
#include "velmora/pipeline/character_map/apply.hpp"
#include "velmora/pipeline/character_map/backfill_map.hpp"
#include "velmora/pipeline/character_map/dialogue_rows.hpp"
#include "velmora/pipeline/character_map/document.hpp"
#include "velmora/pipeline/character_map/inputs.hpp"
#include "velmora/pipeline/character_map/stage_messages.hpp"
