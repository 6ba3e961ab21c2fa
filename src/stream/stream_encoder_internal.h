// What tests and the command line may ask of a stream encoder beyond its
// public header: stand-ins for the workers' encoder, the pipeline's counters
// and the thread count it settled on.
#pragma once

#include "stream/pipeline.h"
#include "tavol/stream_encoder.h"

namespace tavol {

// Takes effect when called before the first sample.
void stream_encoder_set_hooks(StreamEncoder* encoder, const PipelineHooks& hooks);

// The pipeline's counters; all zero on one thread or before the first block.
PipelineCounters stream_encoder_counters(StreamEncoder* encoder);

// The worker threads the encoder uses: 1 when it encodes on the calling
// thread.
int stream_encoder_threads(const StreamEncoder* encoder);

}  // namespace tavol
