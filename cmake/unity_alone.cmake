# Sources (from the project root) that a batched build compiles on their own:
# a file-local name of theirs clashes with one of another file of the target.
set(TILOMA_UNITY_ALONE
  # The funasr_nano sources beside its model.cpp, its tests and fixture:
  # alone, so that the other files keep their batches.
  engine/models/funasr_nano/graph.cpp
  engine/models/funasr_nano/run.cpp
  engine/models/gigaam/run.cpp
  engine/models/medasr/run.cpp
  engine/models/moonshine/model.cpp
  engine/models/moonshine/run.cpp
  engine/models/moonshine_streaming/model.cpp
  engine/models/moonshine_streaming/run.cpp
  # The voxtral_realtime sources and tests: alone, so that the files of
  # the other families keep their batches.
  engine/models/voxtral_realtime/graph.cpp
  engine/models/voxtral_realtime/run.cpp
  engine/models/voxtral_realtime/stream.cpp
  plugins/keyhook/block_rule.cpp
  program/desktop.cpp
  shell/x11_hotkeys.cpp
  src/audio/capture.cpp
  src/audio/frame_resampler.cpp
  src/audio/recognition_task.cpp
  src/audio/segmenter.cpp
  src/audio/streaming_decoder.cpp
  src/bridge/server.cpp
  src/bridge/single_instance.cpp
  src/correction_events/metrics.cpp
  src/downloads/extract.cpp
  src/performance/performance.cpp
  src/updater/download.cpp
  src/updater/install.cpp
  # The batched audio-LLM pieces' test: alone, so that the tests after it
  # keep their batches.
  tests/engine/audio_llm_batch_test.cpp
  tests/engine/blocks/attn_decoder_test.cpp
  tests/engine/blocks/causal_lm_step_loop_test.cpp
  tests/engine/blocks/causal_lm_test.cpp
  tests/engine/blocks/conformer_test.cpp
  # The cohere tests and fixtures: alone, so that the other files keep
  # their batches (several of those clash when regrouped).
  tests/engine/cohere/load_test.cpp
  tests/engine/cohere/mutation_test.cpp
  tests/engine/cohere/run_test.cpp
  tests/engine/cohere/taps_test.cpp
  tests/engine/device_seam_test.cpp
  tests/engine/funasr_nano/batch_test.cpp
  tests/engine/funasr_nano/load_test.cpp
  tests/engine/funasr_nano/prompt_test.cpp
  tests/engine/funasr_nano/reference_test.cpp
  tests/engine/funasr_nano/run_test.cpp

  # The non-autoregressive granite sources, tests and fixture: alone, so that
  # the other files keep their batches.
  engine/models/granite_nar/graph.cpp
  engine/models/granite_nar/model.cpp
  engine/models/granite_nar/run.cpp
  tests/engine/granite_nar/graph_test.cpp
  tests/engine/granite_nar/host_test.cpp
  tests/engine/granite_nar/load_test.cpp
  tests/engine/granite_nar/run_test.cpp
  tests/support/granite_nar_fixture.cpp
  tests/engine/granite/graph_test.cpp
  tests/engine/medasr/graph_test.cpp
  tests/engine/medasr/load_test.cpp
  tests/engine/moonshine/run_test.cpp
  tests/engine/moonshine_streaming/load_test.cpp
  tests/engine/moonshine_streaming/run_test.cpp
  tests/engine/moonshine_streaming/stream_test.cpp
  tests/engine/parakeet/decode_test.cpp
  tests/engine/parakeet/load_test.cpp
  tests/engine/parakeet/run_test.cpp
  tests/engine/medasr/run_test.cpp
  tests/engine/parakeet/stream_test.cpp
  tests/engine/parakeet/taps_test.cpp
  tests/engine/voxtral_realtime/graph_test.cpp
  tests/engine/voxtral_realtime/load_test.cpp
  tests/engine/voxtral_realtime/reference_test.cpp
  tests/engine/voxtral_realtime/run_test.cpp
  tests/engine/voxtral_realtime/stream_test.cpp
  tests/src/config/settings_test.cpp
  tests/src/downloads/extract_test.cpp
  tests/src/history/history_test.cpp
  tests/src/llm/providers/openai_compatible_test.cpp
  tests/support/cohere_fixture.cpp
  tests/support/cohere_mutants.cpp
  tests/support/funasr_nano_fixture.cpp
  # Its file-local bank and norm helpers share their names with gigaam's fixture.
  tests/support/medasr_fixture.cpp
  tests/support/moonshine_streaming_fixture.cpp
  tests/support/voxtral_realtime_fixture.cpp
)
