// Damaged copies of the files the back end reads from outside: WAV files
// (the WAV reader and the FFmpeg piece decoder), config.json texts (the
// settings load, first and later in a process) and GGUF heads (the
// capability probe). Shared by the back end's mutation test and the soak
// program in bench/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/mutant_runner.h"
#include "support/mutator.h"

namespace test_support {

// decode_wav_bytes, then the file through the piece decoder: either reads
// the mutant or refuses it with a text; output never beyond what the data
// can hold at the lowest accepted rate.
MutantTarget wav_target();

// load_config on the mutant as config.json, as the first load of a process
// and as a later one: a refusal has a text and leaves the file as it was; an
// accepted file keeps the user's bytes (in config.json or its backup) or
// holds exactly what was returned, and what was returned writes and reads
// back unchanged.
MutantTarget config_target();

// The capability probe on the mutant's head (the parser over the bytes, then
// the file): never fails, never crashes, never asks for more than the limit.
MutantTarget gguf_head_target();

// Structure-aware damage to a JSON text: numbers, strings and values of the
// wrong type or size, deleted and repeated tokens, deep nesting, or plain
// byte damage; `mutation` says what was done.
std::vector<uint8_t> json_mutant(const std::vector<uint8_t>& text, uint64_t seed, std::string& mutation);

// The integer fields of a RIFF/WAVE file's chunk headers and format chunk.
std::vector<IntField> wav_int_fields(const std::vector<uint8_t>& bytes);

}  // namespace test_support
