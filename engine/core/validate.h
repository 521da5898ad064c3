// Checks of run parameters shared by one-shot runs and streams.
#pragma once

#include "transcribe.h"

struct transcribe_model;

namespace transcribe {

// Enumeration ranges, timestamp level, language and translation rules.
transcribe_status validate_run_params(const transcribe_model& model, const transcribe_run_params& params);

// Warns (never fails) when pnc or itn is requested from a model that lacks
// the matching feature bit.
void warn_unsupported_options(const transcribe_model& model, const transcribe_run_params& params);

// Copies the caller's record over the defaults, reading at most its
// struct_size bytes; `Record` must have an _init function passed as `init`.
template <typename Record>
Record read_record(const Record* caller, void (*init)(Record*)) {
    Record record;
    init(&record);
    if (caller != nullptr) {
        const uint64_t n = caller->struct_size < sizeof(Record) ? caller->struct_size : sizeof(Record);
        __builtin_memcpy(&record, caller, n);
    }
    return record;
}

}  // namespace transcribe
