// A family's table of operations and the registry of families.
#pragma once

#include <cstdint>

#include "transcribe.h"

struct transcribe_model;
struct transcribe_session;

namespace transcribe {

class Loader;

// Absent (null) operations mean "not supported"; only `name` is required.
struct Arch {
    const char* name;
    transcribe_status (*load)(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
    transcribe_status (*init_context)(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
    transcribe_status (*run)(transcribe_session* session, const float* pcm, int n_samples,
                             const transcribe_run_params* params);
    transcribe_status (*run_batch)(transcribe_session* session, const float* const* pcm, const int* n_samples,
                                   int n_items, const transcribe_run_params* params);
    transcribe_status (*stream_validate)(const transcribe_session* session, const transcribe_run_params* run_params,
                                         const transcribe_stream_params* stream_params);
    transcribe_status (*stream_begin)(transcribe_session* session, const transcribe_run_params* run_params,
                                      const transcribe_stream_params* stream_params);
    transcribe_status (*stream_feed)(transcribe_session* session, const float* pcm, int n_samples,
                                     transcribe_stream_update* update);
    transcribe_status (*stream_finalize)(transcribe_session* session, transcribe_stream_update* update);
    void (*stream_reset)(transcribe_session* session);
    bool (*accepts_ext_kind)(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag);
    transcribe_status (*run_validate)(const transcribe_session* session, const transcribe_run_params* params);
};

// The record whose name equals `name` byte for byte; null for null or unknown.
const Arch* find_arch(const char* name);

// Adds a record after the built-in ones (test families); null removes them.
void register_extra_arch(const Arch* arch);

// Every family's record, in lookup order.
namespace parakeet { extern const Arch arch; }
namespace cohere { extern const Arch arch; }
namespace canary { extern const Arch arch; }
namespace qwen3_asr { extern const Arch arch; }
namespace voxtral { extern const Arch arch; }
namespace voxtral_realtime { extern const Arch arch; }
namespace canary_qwen { extern const Arch arch; }
namespace whisper { extern const Arch arch; }
namespace moonshine { extern const Arch arch; }
namespace moonshine_streaming { extern const Arch arch; }
namespace sensevoice { extern const Arch arch; }
namespace funasr_nano { extern const Arch arch; }
namespace gigaam { extern const Arch arch; }
namespace granite { extern const Arch arch; }
namespace granite_nar { extern const Arch arch; }
namespace medasr { extern const Arch arch; }

}  // namespace transcribe
