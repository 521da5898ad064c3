// The cohere family's mutants: a small model with every optional key the
// reader knows and a decoder planted to read one word.
#include "support/cohere_fixture.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"

namespace test_support {

MutantTarget cohere_target() {
    CohereShape shape;
    GgufWriter w;
    add_cohere_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "cohere-test");
    w.set_bool("stt.cohere.encoder.use_bias", true);
    w.set_bool("stt.cohere.head.tied_weights", true);
    w.set_string("stt.frontend.pad_mode", "constant");
    w.set_strings("general.languages", {"en", "de"});
    // Position 9, the prompt's last, predicts "the".
    add_cohere_tensors(w, shape, 3, cohere_planted_fill(shape, {{k_cohere_prompt - 1, k_cohere_the}}));
    return gguf_model_target("cohere model", w.bytes());
}

}  // namespace test_support
